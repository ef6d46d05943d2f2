#!/usr/bin/python3
"""Exports a training checkpoint as the engine's weight file and sidecar.

    /usr/bin/python3 tools/vexilor-train/export.py --checkpoint RUN_DIR/checkpoint.pt \
        --out vorn-denoise/model/vexilor [--name vexilor-65] [--compact COMMITTED.pt]

Writes OUT.vexilor (dense layers of 32 inputs or more in 8-bit blocks of 32)
and OUT.json. With --compact it also writes the checkpoint in the form kept
in the repository: weights in float32, the optimiser's moments in bfloat16,
the step and the run's arguments, which train.py resumes from.
"""

import argparse
import sys

import fastblas

fastblas.use_openblas()

import torch  # noqa: E402

import vexilor_model as vm  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--checkpoint", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--name", default="vexilor-65")
    parser.add_argument("--compact")
    args = parser.parse_args()
    ckpt = torch.load(args.checkpoint)
    net = vm.VexilorNet(vm.Config(**ckpt["config"]))
    net.load_state_dict({k: v.float() for k, v in ckpt["model"].items()})
    vm.export(net, args.out + ".vexilor", args.out + ".json", args.name)
    print(f"{args.out}.vexilor, {args.out}.json from step {ckpt['step']}")
    if args.compact:
        opt = ckpt["optimizer"]
        for state in opt["state"].values():
            for key in ("exp_avg", "exp_avg_sq"):
                if key in state:
                    state[key] = state[key].to(torch.bfloat16)
        torch.save({"model": ckpt["model"], "optimizer": opt, "step": ckpt["step"],
                    "config": ckpt["config"], "args": ckpt["args"]}, args.compact)
        print(f"{args.compact}: compact checkpoint")


if __name__ == "__main__":
    sys.exit(main())
