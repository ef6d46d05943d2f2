// werift as the other side of a direct link: one negotiated data channel
// (label and protocol "vorn/peerweave/1", stream id 0, ordered, reliable),
// speaking the link's framing itself (a 4-byte big-endian length, then at
// most 16,380 payload bytes; further messages of at most 16,384 bytes).
// Driven by JSON lines on stdin; reports JSON lines on stdout:
//   in  {"offer": sdp}                       out {"answer": sdp} (gathering complete)
//   in  {"candidate": {sdp, sdpMid, sdpMLineIndex}}
//   in  {"send": base64}                     the payload, framed
//   in  {"close": true}
//   out {"open": true} | {"frame": base64} | {"closed": true} | {"error": text}
import { RTCPeerConnection } from "werift";
import readline from "node:readline";

const kLabel = "vorn/peerweave/1";
const kFirstPayload = 16380;
const kMessage = 16384;

const out = (record) => process.stdout.write(JSON.stringify(record) + "\n");

const pc = new RTCPeerConnection({ iceServers: [] });
const channel = pc.createDataChannel(kLabel, { negotiated: true, id: 0, protocol: kLabel, ordered: true });

let expected = null;
let parts = [];
let got = 0;
channel.stateChanged.subscribe((state) => {
  if (state === "open") out({ open: true });
  if (state === "closed") out({ closed: true });
});
channel.onMessage.subscribe((data) => {
  if (typeof data === "string") return out({ error: "text message" });
  if (expected === null) {
    if (data.length < 4) return out({ error: "short first message" });
    expected = data.readUInt32BE(0);
    parts = [data.subarray(4)];
    got = data.length - 4;
  } else {
    parts.push(data);
    got += data.length;
  }
  if (got >= expected) {
    const payload = Buffer.concat(parts).subarray(0, expected);
    if (got !== expected) out({ error: "frame overran its length" });
    expected = null;
    parts = [];
    got = 0;
    out({ frame: payload.toString("base64") });
  }
});

function send(payload) {
  const first = Buffer.alloc(4 + Math.min(payload.length, kFirstPayload));
  first.writeUInt32BE(payload.length, 0);
  payload.copy(first, 4, 0, Math.min(payload.length, kFirstPayload));
  channel.send(first);
  for (let offset = kFirstPayload; offset < payload.length; offset += kMessage) {
    channel.send(payload.subarray(offset, Math.min(payload.length, offset + kMessage)));
  }
}

function gathered() {
  return new Promise((resolve) => {
    if (pc.iceGatheringState === "complete") return resolve();
    pc.iceGatheringStateChange.subscribe((state) => {
      if (state === "complete") resolve();
    });
  });
}

const lines = readline.createInterface({ input: process.stdin });
lines.on("line", async (line) => {
  try {
    const request = JSON.parse(line);
    if (request.offer) {
      await pc.setRemoteDescription({ type: "offer", sdp: request.offer });
      const answer = await pc.createAnswer();
      const done = gathered();
      await pc.setLocalDescription(answer);
      await done;
      out({ answer: pc.localDescription.sdp });
    } else if (request.candidate) {
      await pc.addIceCandidate({
        candidate: request.candidate.sdp,
        sdpMid: request.candidate.sdpMid,
        sdpMLineIndex: request.candidate.sdpMLineIndex,
      });
    } else if (request.send) {
      send(Buffer.from(request.send, "base64"));
    } else if (request.close) {
      await pc.close();
      process.exit(0);
    }
  } catch (error) {
    out({ error: String(error && error.stack || error) });
  }
});
lines.on("close", () => process.exit(0));
