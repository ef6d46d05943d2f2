#!/usr/bin/python3
"""Plays the second device of a voice call with aiortc, a WebRTC stack of
another maker, for the call media tests.

Reads one JSON line on stdin, {"offer": sdp}; answers with a silent track of
its own and prints "answer {"sdp": ...}" (only the sha-256 fingerprint kept,
the one algorithm the call's signals carry). Once the call's audio arrives it
decodes three seconds of it and prints
"audio {"frames", "rms", "crossings_per_second"}", then waits for stdin to
close. Messages go to stdout one per line.
"""
import asyncio
import json
import math
import sys

from aiortc import RTCPeerConnection, RTCSessionDescription
from aiortc.mediastreams import AudioStreamTrack


def say(key, value):
    sys.stdout.write(key + " " + json.dumps(value) + "\n")
    sys.stdout.flush()


def sha256_only(sdp):
    lines = sdp.replace("\r\n", "\n").split("\n")
    kept = [line for line in lines
            if not line.startswith("a=fingerprint:") or line.startswith("a=fingerprint:sha-256 ")]
    return "\r\n".join(kept)


async def listen(track):
    frames = 0
    total = 0.0
    count = 0
    crossings = 0
    previous = 0
    seconds = 0.0
    while seconds < 3.0:
        try:
            frame = await asyncio.wait_for(track.recv(), 5)
        except Exception:
            break
        frames += 1
        seconds += frame.samples / frame.sample_rate
        samples = frame.to_ndarray().reshape(-1)[:: len(frame.layout.channels)]
        for s in samples.tolist():
            total += s * s
            count += 1
            if (s < 0) != (previous < 0):
                crossings += 1
            previous = s
    rms = math.sqrt(total / count) if count else 0.0
    say("audio", {"frames": frames, "rms": rms, "crossings_per_second": crossings / seconds if seconds else 0})


async def main():
    request = json.loads(await asyncio.get_running_loop().run_in_executor(None, sys.stdin.readline))
    pc = RTCPeerConnection()
    listening = []

    @pc.on("track")
    def on_track(track):
        if track.kind == "audio":
            listening.append(asyncio.ensure_future(listen(track)))

    await pc.setRemoteDescription(RTCSessionDescription(sdp=request["offer"], type="offer"))
    pc.addTrack(AudioStreamTrack())
    await pc.setLocalDescription(await pc.createAnswer())
    say("answer", {"sdp": sha256_only(pc.localDescription.sdp)})
    await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)
    for task in listening:
        task.cancel()
    await pc.close()


asyncio.run(main())
