#!/usr/bin/python3
"""Checks that the C++ engine runs a model as this tool's network does.

    /usr/bin/python3 tools/vexilor-train/check_engine.py --denoise-wav BUILD/vorn-denoise/vorn-denoise-wav
        [--size small|builtin] [--weights MODEL.vexilor --sidecar MODEL.json] [--seconds 3]

Without --weights it exports a randomly initialised network (seeded) of the
given size; with them it checks that model. Either way the weight file's own
(quantized) values are loaded back into the torch network, a fixed input
(speech-like tones in noise, seeded) goes through vorn-denoise-wav and through
the torch network, and the two outputs are compared sample by sample. The
engine's int8 kernel quantizes activations to 7 bits per block, so the check
allows what the kernel tests allow a layer: 2 % of the output's peak plus
1e-3; it also prints the SNR of the difference and, for a trained model, how
far the float network is from its quantized export.
Exit status 0 when the outputs agree.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile

import numpy as np
import torch

import vexilor_model as vm

SMALL = vm.Config(d=96, channels=16, hidden=64, layers=2, head=32, aux=32, lookahead=2)
TINY = vm.Config(d=48, channels=8, hidden=32, layers=2, head=32, aux=16, lookahead=1)


def fixed_input(seconds, seed=1):
    rng = np.random.default_rng(seed)
    n = int(seconds * vm.RATE) // vm.HOP * vm.HOP
    t = np.arange(n) / vm.RATE
    f0 = 140 + 40 * np.sin(2 * np.pi * 0.7 * t)
    phase = 2 * np.pi * np.cumsum(f0) / vm.RATE
    voiced = sum(np.sin(k * phase) / k for k in range(1, 30))
    envelope = 0.5 + 0.5 * np.sin(2 * np.pi * 2.3 * t) ** 2
    x = 0.08 * voiced * envelope + 0.02 * rng.standard_normal(n)
    return x.astype(np.float32)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--denoise-wav", required=True)
    parser.add_argument("--size", choices=["tiny", "small", "builtin"], default="small")
    parser.add_argument("--weights")
    parser.add_argument("--sidecar")
    parser.add_argument("--seconds", type=float, default=3.0)
    parser.add_argument("--seed", type=int, default=65)
    parser.add_argument("--keep", help="directory to keep the exported model and the input in")
    parser.add_argument("--write-fixture", metavar="DIR",
                        help="also write the torch network's output there (expected.wav) beside the "
                             "model and input, for the engine's own test of this match")
    args = parser.parse_args()
    torch.manual_seed(args.seed)
    tmp = tempfile.TemporaryDirectory()
    work = args.write_fixture or args.keep or tmp.name
    os.makedirs(work, exist_ok=True)
    float_net = None
    if args.weights:
        weights, side = args.weights, args.sidecar
    else:
        cfg = {"tiny": TINY, "small": SMALL, "builtin": vm.BUILTIN}[args.size]
        float_net = vm.VexilorNet(cfg)
        with torch.no_grad():
            # Random heads so gains and taps vary frame by frame.
            for p in (float_net.erb2.bias, float_net.df2.bias):
                p.add_(torch.randn_like(p) * 0.5)
        weights, side = os.path.join(work, "model.vexilor"), os.path.join(work, "model.json")
        vm.export(float_net, weights, side, f"check-{args.size}")
    with open(weights, "rb") as f:
        blob = f.read()
    with open(side) as f:
        spec = json.load(f)
    table = vm.vx.decode_weight_file(blob)
    net = vm.load_weight_file(vm.VexilorNet(vm.config_of_sidecar(spec, table)), blob).eval()

    x = fixed_input(args.seconds)
    src, dst = os.path.join(work, "input.wav"), os.path.join(work, "engine.wav")
    vm.write_wav(src, x, float32=True)
    subprocess.run([args.denoise_wav, "--weights", weights, "--sidecar", side, src, dst], check=True)
    engine = vm.read_wav(dst)
    with torch.no_grad():
        ours, _ = vm.run_offline(net, torch.from_numpy(x)[None])
    ours = ours[0].numpy()
    diff = np.abs(engine - ours)
    peak = float(np.abs(ours).max())
    allowed = 0.02 * peak + 1e-3
    snr = 10 * np.log10((ours ** 2).sum() / max(float(((engine - ours) ** 2).sum()), 1e-30))
    print(f"{len(table)} tensors, {len(blob)} bytes; output peak {peak:.4f}, "
          f"largest difference {diff.max():.2e} (allowed {allowed:.2e}), difference SNR {snr:.1f} dB, "
          f"input SI-SDR of engine output {vm.si_sdr(engine, x):.2f} dB vs torch {vm.si_sdr(ours, x):.2f} dB")
    if float_net is not None:
        with torch.no_grad():
            unq, _ = vm.run_offline(float_net.eval(), torch.from_numpy(x)[None])
        q = 10 * np.log10((ours ** 2).sum() / max(float(((unq[0].numpy() - ours) ** 2).sum()), 1e-30))
        print(f"float network vs its quantized export: SNR {q:.1f} dB")
    if args.write_fixture:
        vm.write_wav(os.path.join(work, "expected.wav"), ours, float32=True)
        os.remove(dst)
    ok = bool(diff.max() <= allowed) and len(engine) == len(ours)
    print("match" if ok else "MISMATCH")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
