"""An independent WebRTC peer (aiortc) for the bindings' tests.

Reads our offer as one JSON line on stdin, answers with one JSON line on
stdout, echoes every data channel message, sends a 660 Hz Opus tone and
reports the frequency and level of the audio it hears as a JSON line.
ICE stays on 127.0.0.1 and no STUN server is asked.
"""

import asyncio
import fractions
import json
import sys
import time

import aioice.ice
import numpy as np
from aiortc import (MediaStreamTrack, RTCConfiguration, RTCPeerConnection,
                    RTCSessionDescription)
from av import AudioFrame

aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]

RATE = 48000
TONE_HZ = 660.0
AMPLITUDE = 8000.0
SKIP_SECONDS = 1.0
MEASURE_SECONDS = 1.0
RECV_TIMEOUT_SECONDS = 5.0


def emit(message):
    sys.stdout.write(json.dumps(message) + "\n")
    sys.stdout.flush()


class Tone(MediaStreamTrack):
    kind = "audio"

    def __init__(self):
        super().__init__()
        self._sent = 0
        self._start = None

    async def recv(self):
        samples = RATE // 50
        if self._start is None:
            self._start = time.monotonic()
        wait = self._start + self._sent / RATE - time.monotonic()
        if wait > 0:
            await asyncio.sleep(wait)
        t = np.arange(self._sent, self._sent + samples) / RATE
        pcm = (AMPLITUDE * np.sin(2 * np.pi * TONE_HZ * t)).astype(np.int16)
        frame = AudioFrame.from_ndarray(pcm.reshape(1, -1), format="s16", layout="mono")
        frame.sample_rate = RATE
        frame.pts = self._sent
        frame.time_base = fractions.Fraction(1, RATE)
        self._sent += samples
        return frame


def measure(samples, rate):
    rising = np.where((samples[:-1] < 0) & (samples[1:] >= 0))[0]
    if len(rising) < 2:
        return 0.0, 0.0
    def at(i):
        return i + (-samples[i]) / (samples[i + 1] - samples[i])
    first, last = at(rising[0]), at(rising[-1])
    hz = (len(rising) - 1) / ((last - first) / rate)
    rms = float(np.sqrt(np.mean(samples.astype(np.float64) ** 2)))
    return hz, rms


async def listen(track):
    collected = []
    seconds = 0.0
    rate = RATE
    while seconds < SKIP_SECONDS + MEASURE_SECONDS:
        # Frames it cannot decode stop its decoder: report what was heard so far.
        try:
            frame = await asyncio.wait_for(track.recv(), RECV_TIMEOUT_SECONDS)
        except (asyncio.TimeoutError, Exception):
            break
        rate = frame.sample_rate
        channels = len(frame.layout.channels)
        pcm = frame.to_ndarray().reshape(-1)[::channels].astype(np.float64)
        if seconds >= SKIP_SECONDS:
            collected.append(pcm)
        seconds += frame.samples / rate
    hz, rms = measure(np.concatenate(collected), rate) if collected else (0.0, 0.0)
    emit({"type": "heard", "hz": hz, "rms": rms, "seconds": seconds})


async def main():
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))

    @pc.on("datachannel")
    def on_datachannel(channel):
        @channel.on("message")
        def on_message(message):
            channel.send(message)

    @pc.on("track")
    def on_track(track):
        if track.kind == "audio":
            asyncio.ensure_future(listen(track))

    offer = json.loads(await reader.readline())
    await pc.setRemoteDescription(RTCSessionDescription(sdp=offer["sdp"], type="offer"))
    # Takes the offered audio transceiver and makes it send as well.
    pc.addTrack(Tone())
    await pc.setLocalDescription(await pc.createAnswer())
    emit({"type": "answer", "sdp": pc.localDescription.sdp})
    # Runs until our side closes stdin.
    await reader.read()
    await pc.close()


asyncio.run(main())
