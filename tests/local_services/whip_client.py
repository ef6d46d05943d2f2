#!/usr/bin/python3
"""A WHIP publisher as OBS is one: aiortc sends an H.264 offer with a
synthetic picture and a 440 Hz tone, posts it with a bearer token and plays
the answer. Prints "status <code>" and, when accepted, "location <path>";
then streams until stdin closes, and with --delete ends the stream with a
DELETE first. ICE stays on 127.0.0.1.

whip_client.py URL TOKEN [--delete] [--no-video] [--still]
"""

import argparse
import asyncio
import fractions
import http.client
import math
import sys
import urllib.parse

import aioice.ice
import numpy
from aiortc import RTCPeerConnection, RTCSessionDescription, RTCRtpSender
from aiortc.mediastreams import AudioStreamTrack, VideoStreamTrack
from av import AudioFrame, VideoFrame

# The endpoint offers loopback candidates only; offer the same.
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]

WIDTH, HEIGHT = 320, 240


class Picture(VideoStreamTrack):
    async def recv(self):
        pts, time_base = await self.next_timestamp()
        image = numpy.zeros((HEIGHT, WIDTH, 3), numpy.uint8)
        image[:, :, 1] = (pts // 3000) % 255
        frame = VideoFrame.from_ndarray(image, format="bgr24")
        frame.pts, frame.time_base = pts, time_base
        return frame


class Still(VideoStreamTrack):
    """A video track that never sends a picture."""

    async def recv(self):
        await asyncio.Future()


class Tone(AudioStreamTrack):
    def __init__(self):
        super().__init__()
        self.sent = 0

    async def recv(self):
        frame = await super().recv()  # paces 20 ms frames of 48 kHz
        samples = frame.samples
        tone = numpy.array(
            [int(8000 * math.sin(2 * math.pi * 440 * (self.sent + i) / 48000)) for i in range(samples)],
            numpy.int16)
        self.sent += samples
        out = AudioFrame.from_ndarray(tone.reshape(1, -1), format="s16", layout="mono")
        out.sample_rate = 48000
        out.pts = frame.pts
        out.time_base = fractions.Fraction(1, 48000)
        return out


def request(url, method, token, body=b"", content_type=None):
    parts = urllib.parse.urlsplit(url)
    connection = http.client.HTTPConnection(parts.hostname, parts.port, timeout=20)
    headers = {"Authorization": "Bearer " + token}
    if content_type:
        headers["Content-Type"] = content_type
    connection.request(method, parts.path, body=body, headers=headers)
    answer = connection.getresponse()
    data = answer.read()
    connection.close()
    return answer.status, answer.getheader("Location"), data


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("url")
    parser.add_argument("token")
    parser.add_argument("--delete", action="store_true")
    parser.add_argument("--no-video", action="store_true")
    parser.add_argument("--still", action="store_true")
    args = parser.parse_args()

    pc = RTCPeerConnection()
    if not args.no_video:
        video = pc.addTransceiver(Still() if args.still else Picture(), direction="sendonly")
        codecs = [c for c in RTCRtpSender.getCapabilities("video").codecs if c.mimeType == "video/H264"]
        video.setCodecPreferences(codecs)
    pc.addTransceiver(Tone(), direction="sendonly")
    await pc.setLocalDescription(await pc.createOffer())
    loop = asyncio.get_running_loop()
    status, location, body = await loop.run_in_executor(
        None, request, args.url, "POST", args.token, pc.localDescription.sdp.encode(), "application/sdp")
    print("status", status, flush=True)
    if status != 201:
        print("body", body.decode(errors="replace"), flush=True)
        return
    print("location", location, flush=True)
    for line in body.decode().splitlines():
        if line.startswith("a=candidate:"):
            print("candidate", line.split()[4], flush=True)
    print("candidate end", flush=True)
    await pc.setRemoteDescription(RTCSessionDescription(sdp=body.decode(), type="answer"))

    # Stream until the test closes our stdin.
    await loop.run_in_executor(None, sys.stdin.read)
    if args.delete:
        base = urllib.parse.urlsplit(args.url)
        status, _, _ = await loop.run_in_executor(
            None, request, f"http://{base.hostname}:{base.port}{location}", "DELETE", args.token)
        print("deleted", status, flush=True)
    await pc.close()


asyncio.run(main())
