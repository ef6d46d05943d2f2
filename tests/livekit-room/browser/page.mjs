// The browser peer's page: LiveKit's browser SDK in a room of our service,
// reporting through window.vornSay (the driver's) and taking commands
// through window.vornCommand. See driver.mjs for the protocol.
import {
  ExternalE2EEKeyProvider,
  Room,
  RoomEvent,
  Track,
  VideoPresets,
  VideoQuality,
} from '/livekit-client.esm.mjs';

const say = (event) => window.vornSay(event);
const kToneHz = 660;
const kAmplitude = 8000;  // of full scale 32768, as our tone
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

let room;
let audioContext;
const timers = [];

function context() {
  audioContext ??= new AudioContext({ sampleRate: 48000 });
  return audioContext;
}

// Hears a subscribed audio track after 3 s of settling, over about 0.7 s.
async function measureTrack(track, identity, sid) {
  // Chromium feeds a remote track to Web Audio only while a media element plays it.
  const element = track.attach();
  element.muted = true;
  document.body.appendChild(element);
  const ctx = context();
  await ctx.resume();
  const source = ctx.createMediaStreamSource(new MediaStream([track.mediaStreamTrack]));
  const analyser = new AnalyserNode(ctx, { fftSize: 32768 });
  const silent = new GainNode(ctx, { gain: 0 });
  source.connect(analyser).connect(silent).connect(ctx.destination);
  await sleep(3000);
  const buffer = new Float32Array(analyser.fftSize);
  analyser.getFloatTimeDomainData(buffer);
  // The stretch itself, in 16-bit sample units: the tests measure it.
  const samples = Array.from(buffer, (x) => Math.round(x * 32768));
  say({ event: 'tone', identity, sid, rate: ctx.sampleRate, samples });
}

// Reports each picture size a subscribed video track shows, once. With
// adaptive streaming the element is a 160×90 tile, whose size the SDK asks for.
let tile = false;
function watchVideo(track, identity, sid) {
  const element = track.attach();
  element.muted = true;
  if (tile) {
    element.style.width = '160px';
    element.style.height = '90px';
  }
  document.body.appendChild(element);
  const seen = new Set();
  timers.push(
    setInterval(() => {
      if (!element.videoWidth) return;
      const size = `${element.videoWidth}x${element.videoHeight}`;
      if (seen.has(size)) return;
      seen.add(size);
      say({ event: 'video_size', identity, sid, width: element.videoWidth, height: element.videoHeight });
    }, 100),
  );
}

async function publishTone() {
  const ctx = context();
  await ctx.resume();
  const oscillator = new OscillatorNode(ctx, { frequency: kToneHz });
  const gain = new GainNode(ctx, { gain: kAmplitude / 32768 });
  const destination = ctx.createMediaStreamDestination();
  oscillator.connect(gain).connect(destination);
  oscillator.start();
  const publication = await room.localParticipant.publishTrack(destination.stream.getAudioTracks()[0], {
    name: 'browser-tone',
    source: Track.Source.Microphone,
  });
  say({ event: 'tone_published', sid: publication.trackSid });
}

// A 640×360 canvas, light grey with a moving bar so every frame differs.
async function publishVideo(command) {
  const canvas = document.createElement('canvas');
  canvas.width = 640;
  canvas.height = 360;
  document.body.appendChild(canvas);
  const g = canvas.getContext('2d');
  let frame = 0;
  const draw = () => {
    g.fillStyle = 'rgb(200, 200, 200)';
    g.fillRect(0, 0, 640, 360);
    g.fillStyle = 'rgb(40, 40, 40)';
    g.fillRect((frame++ * 4) % 640, 0, 8, 40);
  };
  draw();
  timers.push(setInterval(draw, 33));
  const track = canvas.captureStream(30).getVideoTracks()[0];
  const publication = await room.localParticipant.publishTrack(track, {
    name: 'canvas',
    source: Track.Source.Camera,
    videoCodec: 'vp8',
    simulcast: command.simulcast ?? true,
    videoEncoding: VideoPresets.h360.encoding,
  });
  say({ event: 'video_published', sid: publication.trackSid });
}

window.vornStart = async ({ url, token, key, dynacast, adaptive }) => {
  // Dynacast: the publisher stops the layers nobody receives, as the server says.
  // Adaptive streaming: the subscriber asks for the layer its element shows.
  const options = { dynacast, adaptiveStream: adaptive ? { pixelDensity: 1 } : false };
  tile = adaptive;
  let keyProvider;
  if (key) {
    keyProvider = new ExternalE2EEKeyProvider();
    const worker = new Worker('/livekit-client.e2ee.worker.mjs', { type: 'module' });
    options.encryption = { keyProvider, worker };
  }
  room = new Room(options);
  room
    .on(RoomEvent.ParticipantConnected, (p) => say({ event: 'participant_connected', identity: p.identity }))
    .on(RoomEvent.ParticipantDisconnected, (p) => say({ event: 'participant_disconnected', identity: p.identity }))
    .on(RoomEvent.TrackSubscribed, (track, publication, p) => {
      say({ event: 'track_subscribed', identity: p.identity, sid: publication.trackSid, kind: track.kind });
      const failed = (e) => say({ event: 'error', error: String(e) });
      if (track.kind === Track.Kind.Audio) measureTrack(track, p.identity, publication.trackSid).catch(failed);
      if (track.kind === Track.Kind.Video) watchVideo(track, p.identity, publication.trackSid);
    })
    .on(RoomEvent.DataReceived, (payload, p, _kind, topic, encryptionType) =>
      say({ event: 'data', identity: p?.identity, topic, text: new TextDecoder().decode(payload), encryptionType }))
    .on(RoomEvent.Reconnecting, () => say({ event: 'reconnecting' }))
    .on(RoomEvent.SignalReconnecting, () => say({ event: 'signal_reconnecting' }))
    .on(RoomEvent.Reconnected, () => say({ event: 'reconnected' }))
    .on(RoomEvent.Disconnected, (reason) => say({ event: 'disconnected', reason }))
    .on(RoomEvent.EncryptionError, (error) => say({ event: 'encryption_error', error: String(error) }));
  if (key) {
    await keyProvider.setKey(key);
    await room.setE2EEEnabled(true);
  }
  const started = performance.now();
  try {
    // Default connect options: the SDK's own choice of signal path and fallbacks.
    await room.connect(url, token);
  } catch (error) {
    say({ event: 'connect_failed', error: String(error?.message ?? error) });
    return false;
  }
  const ms = performance.now() - started;
  if (key) {
    // The SDK marks the room encrypted once its worker has taken the key,
    // which on a loaded machine can come after the connect.
    await new Promise((resolve) => {
      const check = () => {
        if (!room.isE2EEEnabled) return;
        clearTimeout(timer);
        room.off(RoomEvent.ParticipantEncryptionStatusChanged, check);
        resolve();
      };
      const timer = setTimeout(() => {
        room.off(RoomEvent.ParticipantEncryptionStatusChanged, check);
        resolve();
      }, 20000);
      room.on(RoomEvent.ParticipantEncryptionStatusChanged, check);
      check();
    });
  }
  say({
    event: 'connected',
    ms,
    remotes: [...room.remoteParticipants.values()].map((p) => p.identity),
    encrypted: room.isE2EEEnabled,
  });
  return true;
};

window.vornCommand = async (command) => {
  try {
    if (command.op === 'data') {
      await room.localParticipant.publishData(new TextEncoder().encode(command.text), {
        reliable: true,
        topic: 'browser',
      });
      say({ event: 'data_sent' });
    } else if (command.op === 'publish_tone') {
      await publishTone();
    } else if (command.op === 'publish_video') {
      await publishVideo(command);
    } else if (command.op === 'set_quality') {
      // Asks for another layer of every remote video track.
      const quality = { low: VideoQuality.LOW, medium: VideoQuality.MEDIUM, high: VideoQuality.HIGH }[command.quality];
      for (const participant of room.remoteParticipants.values()) {
        for (const publication of participant.videoTrackPublications.values()) publication.setVideoQuality(quality);
      }
      say({ event: 'quality_set' });
    }
  } catch (error) {
    say({ event: 'error', error: String(error?.message ?? error) });
  }
};

window.vornLeave = async () => {
  timers.splice(0).forEach(clearInterval);
  await room?.disconnect();
};
