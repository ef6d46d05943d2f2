// LiveKit's own Node SDK as an independent peer of our room client. Joins the
// room named by the environment and prints one JSON line per room event on
// standard output; reads commands, one JSON line each, on standard input.
//   VORN_LK_URL, VORN_LK_KEY, VORN_LK_SECRET, VORN_LK_ROOM, VORN_LK_IDENTITY
// Commands: {"op":"data","text":"..."}, {"op":"metadata","text":"..."}, {"op":"leave"}
import { createInterface } from 'node:readline';
import { Room, RoomEvent, dispose } from '@livekit/rtc-node';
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
  .on(RoomEvent.DataReceived, (payload, p, _kind, topic) =>
    say({ event: 'data', identity: p?.identity, topic, text: Buffer.from(payload).toString() }))
  .on(RoomEvent.Disconnected, (reason) => say({ event: 'disconnected', reason }));

const started = Date.now();
try {
  await room.connect(env.VORN_LK_URL, await token.toJwt(), { autoSubscribe: true, dynacast: false });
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
  } else if (command.op === 'leave') {
    break;
  }
}
await room.disconnect();
await dispose();
say({ event: 'left' });
process.exit(0);
