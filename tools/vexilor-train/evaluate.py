#!/usr/bin/python3
"""SI-SDR of a model on the held-out set, in the torch network (no engine).

    /usr/bin/python3 tools/vexilor-train/evaluate.py --heldout HELDOUT_DIR
        (--checkpoint RUN_DIR/checkpoint.pt | --weights MODEL.vexilor --sidecar MODEL.json)

A quick look during training; the gate itself is bench_vexilor_quality,
which runs the engine and the kit's suppressor. Prints, per SNR, the median
SI-SDR improvement and the share of files improved, and the clean-speech
SI-SDR (output against input).
"""

import argparse
import glob
import json
import os
import sys

import fastblas

fastblas.use_openblas(threads=4)

import numpy as np  # noqa: E402
import torch  # noqa: E402

import vexilor_model as vm  # noqa: E402


def load(args):
    if args.checkpoint:
        ckpt = torch.load(args.checkpoint)
        net = vm.VexilorNet(vm.Config(**ckpt["config"]))
        net.load_state_dict({k: v.float() for k, v in ckpt["model"].items()})
        return net, f"checkpoint step {ckpt['step']}"
    with open(args.weights, "rb") as f:
        blob = f.read()
    with open(args.sidecar) as f:
        spec = json.load(f)
    table = vm.vx.decode_weight_file(blob)
    return vm.load_weight_file(vm.VexilorNet(vm.config_of_sidecar(spec, table)), blob), args.weights


def where_it_errs(name, x, y, rate=48000):
    """Where in a clean file the model's output departs from it: the 100 ms
    holding most of the SI-SDR residual, its share, and the model's gain there
    beside its median gain over the file."""
    frame = rate // 50
    count = len(x) // frame
    scale = np.dot(y, x) / np.dot(x, x)
    residual = y - scale * x
    energy = lambda s: np.array([np.sum(s[i * frame:(i + 1) * frame] ** 2) for i in range(count)])  # noqa: E731
    ex, ey, er = energy(x), energy(y), energy(residual)
    window = np.convolve(er, np.ones(5), mode="valid")
    start = int(np.argmax(window))
    part = slice(start, start + 5)
    gain = 10 * np.log10((ey + 1e-15) / (ex + 1e-15))
    level = 10 * np.log10(ex[part].sum() / (5 * frame) + 1e-15)
    return (f"{name}: {100 * window[start] / er.sum():.0f} % of the residual in {start * 20}..{start * 20 + 100} ms, "
            f"gain there {10 * np.log10(ey[part].sum() / ex[part].sum()):+.1f} dB (median {np.median(gain[ex > 0]):+.1f}), "
            f"level {level:.0f} dBFS")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--heldout", required=True)
    parser.add_argument("--checkpoint")
    parser.add_argument("--weights")
    parser.add_argument("--sidecar")
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--lowest", type=int, default=5, help="how many of the lowest clean files to name")
    args = parser.parse_args()
    torch.set_num_threads(args.threads)
    net, what = load(args)
    net.eval()
    print(what)
    with torch.no_grad():
        for snr in (0, 5, 10):
            gains = []
            for noisy_path in sorted(glob.glob(os.path.join(args.heldout, f"snr{snr}_*_noisy.wav"))):
                noisy = vm.read_wav(noisy_path)
                clean = vm.read_wav(noisy_path.replace("_noisy", "_clean"))
                out, _ = vm.run_offline(net, torch.from_numpy(noisy)[None])
                gains.append(vm.si_sdr(out[0].numpy(), clean) - vm.si_sdr(noisy, clean))
            gains = np.array(gains)
            print(f"{snr:2d} dB: median improvement {np.median(gains):6.2f} dB, improved {np.mean(gains > 0) * 100:5.1f} %")
        kept, names = [], []
        for path in sorted(glob.glob(os.path.join(args.heldout, "clean_*.wav"))):
            x = vm.read_wav(path)
            out, _ = vm.run_offline(net, torch.from_numpy(x)[None])
            kept.append(vm.si_sdr(out[0].numpy(), x))
            names.append(os.path.basename(path))
        print(f"clean: median SI-SDR of output against input {np.median(kept):.2f} dB, lowest {np.min(kept):.2f} dB")
        # The files the clean-speech bar is decided on.
        lowest = sorted(zip(kept, names))[:args.lowest]
        print("lowest clean files: " + ", ".join(f"{name} {value:.2f} dB" for value, name in lowest))
        for _, name in lowest:
            x = vm.read_wav(os.path.join(args.heldout, name)).astype(np.float64)
            out, _ = vm.run_offline(net, torch.from_numpy(x.astype(np.float32))[None])
            print("  " + where_it_errs(name, x, out[0].numpy()[: len(x)].astype(np.float64)))


if __name__ == "__main__":
    sys.exit(main())
