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


if __name__ == "__main__":
    sys.exit(main())
