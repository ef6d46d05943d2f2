#!/usr/bin/python3
"""Exports a training checkpoint as the engine's weight file and sidecar.

    /usr/bin/python3 tools/vexilor-train/export.py --checkpoint RUN_DIR/checkpoint.pt \
        --out vorn-denoise/model/vexilor [--name vexilor-65] [--compact COMMITTED.pt.xz]

Writes OUT.vexilor (dense layers of 32 inputs or more in 8-bit blocks of 32)
and OUT.json. With --compact it also writes the checkpoint in the form kept
in the repository: the weights in half precision, the step, the network's
configuration and the run's arguments, xz-compressed; no optimiser (train.py
--init rebuilds its moments by a short warm-up). --out may be left out to
write the compact form only.
"""

import argparse
import io
import lzma
import os
import sys

import fastblas

fastblas.use_openblas()

import torch  # noqa: E402

import train  # noqa: E402  (its checkpoint reader)
import vexilor_model as vm  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--checkpoint", required=True)
    parser.add_argument("--out")
    parser.add_argument("--name", default="vexilor-65")
    parser.add_argument("--compact")
    args = parser.parse_args()
    if not args.out and not args.compact:
        parser.error("nothing to write: give --out, --compact or both")
    ckpt = train.load_checkpoint(args.checkpoint)
    net = vm.VexilorNet(vm.Config(**ckpt["config"]))
    net.load_state_dict(ckpt["model"])
    if args.out:
        vm.export(net, args.out + ".vexilor", args.out + ".json", args.name)
        print(f"{args.out}.vexilor, {args.out}.json from step {ckpt['step']}")
    if args.compact:
        buffer = io.BytesIO()
        torch.save({"format": "vexilor-compact-1",
                    "model": {k: v.half() for k, v in net.state_dict().items()},
                    "step": ckpt["step"], "config": ckpt["config"], "args": ckpt["args"]}, buffer)
        with open(args.compact + ".tmp", "wb") as f:
            f.write(lzma.compress(buffer.getvalue(), preset=9 | lzma.PRESET_EXTREME))
        os.replace(args.compact + ".tmp", args.compact)
        print(f"{args.compact}: compact checkpoint, {os.path.getsize(args.compact)} bytes")


if __name__ == "__main__":
    sys.exit(main())
