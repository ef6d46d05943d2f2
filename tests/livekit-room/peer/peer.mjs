// LiveKit's own Node SDK as an independent peer of our room client. Joins the
// room named by the environment and prints one JSON line per room event on
// standard output; reads commands, one JSON line each, on standard input.
//   VORN_LK_URL, VORN_LK_KEY, VORN_LK_SECRET, VORN_LK_ROOM, VORN_LK_IDENTITY,
//   and VORN_LK_E2EE_KEY for end-to-end encryption with that shared key (GCM).
// Commands: {"op":"data","text":"..."}, {"op":"metadata","text":"..."},
// {"op":"publish_tone"} (a microphone, or the screen's sound with "source":"screen_audio"),
// {"op":"publish_video"} (VP8, 320×240, light grey; or "width", "height", "rgb", "source":"screen"),
// {"op":"unpublish","sid":"..."}, {"op":"leave"}. Every subscribed audio track is heard for 1 s after 2 s
// of settling: {"event":"tone","rate":48000,"samples":[…]}; every subscribed video track
// reports each picture size it shows, once: {"event":"video_size",…}.
import { createInterface } from 'node:readline';
import {
  AudioFrame,
  AudioSource,
  AudioStream,
  EncryptionType,
  LocalAudioTrack,
  LocalVideoTrack,
  Room,
  RoomEvent,
  TrackKind,
  TrackSource,
  VideoBufferType,
  VideoCodec,
  VideoFrame,
  VideoSource,
  VideoStream,
  dispose,
} from '@livekit/rtc-node';
import { AccessToken } from 'livekit-server-sdk';

const env = process.env;
const say = (event) => process.stdout.write(JSON.stringify(event) + '\n');

const token = new AccessToken(env.VORN_LK_KEY, env.VORN_LK_SECRET, {
  identity: env.VORN_LK_IDENTITY,
  name: `${env.VORN_LK_IDENTITY} from node`,
  ttl: '10m',
});
token.addGrant({ roomJoin: true, room: env.VORN_LK_ROOM, canPublish: true, canSubscribe: true, canPublishData: true, canUpdateOwnMetadata: true });

const room = new Room();
room
  .on(RoomEvent.ParticipantConnected, (p) => say({ event: 'participant_connected', identity: p.identity, name: p.name }))
  .on(RoomEvent.ParticipantDisconnected, (p) => say({ event: 'participant_disconnected', identity: p.identity }))
  .on(RoomEvent.ParticipantMetadataChanged, (_old, p) =>
    say({ event: 'metadata_changed', identity: p.identity, metadata: p.metadata }))
  .on(RoomEvent.ParticipantNameChanged, (name, p) => say({ event: 'name_changed', identity: p.identity, name }))
  .on(RoomEvent.TrackPublished, (pub, p) => say({ event: 'track_published', identity: p.identity, sid: pub.sid }))
  .on(RoomEvent.TrackUnpublished, (pub, p) => say({ event: 'track_unpublished', identity: p.identity, sid: pub.sid }))
  .on(RoomEvent.ActiveSpeakersChanged, (speakers) =>
    say({ event: 'active_speakers', identities: speakers.map((p) => p.identity) }))
  .on(RoomEvent.TrackMuted, (pub, p) => say({ event: 'track_muted', identity: p.identity, sid: pub.sid }))
  .on(RoomEvent.TrackUnmuted, (pub, p) => say({ event: 'track_unmuted', identity: p.identity, sid: pub.sid }))
  .on(RoomEvent.DataReceived, (payload, p, _kind, topic) =>
    say({ event: 'data', identity: p?.identity, topic, text: Buffer.from(payload).toString() }))
  .on(RoomEvent.Disconnected, (reason) => say({ event: 'disconnected', reason }));

const kRate = 48000;
const kToneHz = 440;
const kAmplitude = 8000;

// What a tone event carries: the heard stretch itself, which the tests
// measure (frequency, level) with their one shared measure.
const heard = (samples) => ({ rate: kRate, samples: Array.from(samples, Math.round) });

// With VORN_LK_HEAR_ALL=1 (the crowd benchmark) a track is read to its end
// once measured, as a listener hears a room for as long as it stays, so the
// peer's cost is that of hearing every track all along. Tests leave it off:
// the peer's own tone then never waits on decoding that nobody measures.
const hearAll = env.VORN_LK_HEAR_ALL === '1';

// Frames 201 to 300 are measured and told as a tone event.
async function measureTrack(track, identity, sid, name) {
  const stream = new AudioStream(track, kRate, 1);
  const samples = [];
  let frames = 0;
  for await (const frame of stream) {
    frames++;
    if (frames <= 200 || frames > 300) continue;
    for (let i = 0; i < frame.samplesPerChannel; i++) samples.push(frame.data[i * frame.channels]);
    if (frames === 300) {
      say({ event: 'tone', identity, sid, name, ...heard(samples) });
      if (!hearAll) break;
    }
  }
  // A track that ended sooner tells what it had.
  if (frames < 300) say({ event: 'tone', identity, sid, name, ...heard(samples) });
}

async function watchVideo(track, identity, sid) {
  const seen = new Set();
  for await (const { frame } of new VideoStream(track)) {
    const size = `${frame.width}x${frame.height}`;
    if (seen.has(size)) continue;
    seen.add(size);
    say({ event: 'video_size', identity, sid, width: frame.width, height: frame.height });
  }
}

room.on(RoomEvent.TrackSubscribed, (track, pub, p) => {
  say({ event: 'track_subscribed', identity: p.identity, sid: pub.sid, source: pub.source, mime: pub.mimeType });
  const failed = (e) => say({ event: 'error', error: String(e) });
  if (track.kind === TrackKind.KIND_AUDIO) measureTrack(track, p.identity, pub.sid, pub.name).catch(failed);
  if (track.kind === TrackKind.KIND_VIDEO) watchVideo(track, p.identity, pub.sid).catch(failed);
});

const videoTimers = [];
// Optional: width, height, rgb [r, g, b], source "screen" (else camera), name.
async function publishVideo(command) {
  const width = command.width ?? 320;
  const height = command.height ?? 240;
  const [r, g, b] = command.rgb ?? [200, 200, 200];
  const source = new VideoSource(width, height);
  const track = LocalVideoTrack.createVideoTrack(command.name ?? 'node-camera', source);
  const publication = await room.localParticipant.publishTrack(track, {
    source: command.source === 'screen' ? TrackSource.SOURCE_SCREENSHARE : TrackSource.SOURCE_CAMERA,
    videoCodec: VideoCodec.VP8,
    simulcast: false,
  });
  say({ event: 'video_published', sid: publication.sid, source: command.source ?? 'camera' });
  const rgba = new Uint8Array(width * height * 4);
  for (let i = 0; i < rgba.length; i += 4) {
    rgba[i] = r;
    rgba[i + 1] = g;
    rgba[i + 2] = b;
    rgba[i + 3] = 255;
  }
  videoTimers.push(setInterval(() => source.captureFrame(new VideoFrame(rgba, width, height, VideoBufferType.RGBA)), 33));
}

let toneSource;
// Optional: source "screen_audio" (else microphone).
async function publishTone(command) {
  const source = new AudioSource(kRate, 1, 100);
  toneSource = source;
  const track = LocalAudioTrack.createAudioTrack('node-tone', source);
  const publication = await room.localParticipant.publishTrack(track, {
    source: command.source === 'screen_audio' ? TrackSource.SOURCE_SCREENSHARE_AUDIO : TrackSource.SOURCE_MICROPHONE,
  });
  say({ event: 'tone_published', sid: publication.sid });
  let index = 0;
  (async () => {
    while (toneSource) {
      const data = new Int16Array(kRate / 100);
      for (let i = 0; i < data.length; i++, index++) {
        data[i] = Math.round(kAmplitude * Math.sin((2 * Math.PI * kToneHz * index) / kRate));
      }
      await source.captureFrame(new AudioFrame(data, kRate, 1, data.length));
    }
  })().catch(() => {});
}

const started = Date.now();
try {
  const e2ee = env.VORN_LK_E2EE_KEY
    ? {
        e2ee: {
          keyProviderOptions: { sharedKey: new TextEncoder().encode(env.VORN_LK_E2EE_KEY) },
          encryptionType: EncryptionType.GCM,
        },
      }
    : {};
  await room.connect(env.VORN_LK_URL, await token.toJwt(), { autoSubscribe: true, dynacast: false, ...e2ee });
} catch (error) {
  say({ event: 'connect_failed', error: String(error?.message ?? error) });
  await dispose();
  process.exit(1);
}
say({
  event: 'connected',
  ms: Date.now() - started,
  remotes: [...room.remoteParticipants.values()].map((p) => p.identity),
});

const lines = createInterface({ input: process.stdin });
for await (const line of lines) {
  const command = JSON.parse(line);
  if (command.op === 'data') {
    await room.localParticipant.publishData(new TextEncoder().encode(command.text), { reliable: true, topic: 'node' });
    say({ event: 'data_sent' });
  } else if (command.op === 'metadata') {
    await room.localParticipant.updateMetadata(command.text);
    say({ event: 'metadata_sent' });
  } else if (command.op === 'publish_tone') {
    await publishTone(command);
  } else if (command.op === 'publish_video') {
    await publishVideo(command);
  } else if (command.op === 'unpublish') {
    videoTimers.splice(0).forEach(clearInterval);
    await room.localParticipant.unpublishTrack(command.sid);
    say({ event: 'unpublished', sid: command.sid });
  } else if (command.op === 'leave') {
    break;
  }
}
toneSource = undefined;
videoTimers.splice(0).forEach(clearInterval);
await room.disconnect();
await dispose();
say({ event: 'left' });
process.exit(0);
