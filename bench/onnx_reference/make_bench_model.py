#!/usr/bin/python3
"""Writes the ONNX graph of a denoise network for timing in ONNX Runtime.

    /usr/bin/python3 bench/onnx_reference/make_bench_model.py OUT.onnx \
        [--weights MODEL.vexilor --sidecar MODEL.json] [--accuracy-level N]

With --weights and --sidecar the graph is that model's (for example the
built-in-size model that vorn-make-test-model writes); without them it is a
random model of our own at about the built-in size: hidden 512, three frame
GRU layers, 96 deep-filter bins, encoders of 16 and 64 channels, every dense
layer of 32 inputs or more in 8-bit blocks of 32 (about 7.3 M weights).

--accuracy-level sets the MatMulNBits attribute: 0 computes in float (as the
portable kernel does), 4 lets ONNX Runtime quantize activations to int8 (as
the AVX2 kernel does). The frame GRU layers run on ONNX's GRU operator with
their weights dequantized to float. Not run in CI; needs python3-onnx.
"""

import argparse
import json
import os
import sys

import numpy as np
import onnx

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "denoise", "onnx"))
import vexilor_onnx as vx  # noqa: E402


def builtin_size_model(seed=7):
    rng = np.random.default_rng(seed)
    d, hidden, layers, aux_n = 96, 512, 3, 32
    tensors = []

    def f32(shape, scale):
        return (rng.uniform(-1, 1, size=shape) * scale).astype(np.float32)

    def conv(stem, cout, cin, stride):
        tensors.extend([
            vx.Tensor("w_" + stem, f32((cout, cin, 3), 0.5), stride=stride),
            vx.Tensor("b_" + stem, f32((cout,), 0.1)),
            vx.Tensor("a_" + stem, f32((cout,), 0.25)),
        ])

    def dense(w, b, k, n):
        tensors.append(vx.Tensor(b, f32((n,), 0.1)))
        if k >= 32:
            tensors.extend(vx.quantize_dense(w, rng, k, n, 8, 32, scale=k ** -0.5 / 70))
        else:
            tensors.append(vx.Tensor(w, f32((k, n), k ** -0.5)))

    conv("erbc0", 16, 1, 1)
    conv("erbc1", 64, 16, 2)
    conv("dfc0", 16, 2, 1)
    conv("dfc1", 64, 16, 2)
    dense("w_aux", "b_aux", 34, aux_n)
    tensors.append(vx.Tensor("a_aux", f32((aux_n,), 0.25)))
    dense("w_fuse", "b_fuse", 16 * 64 + 48 * 64 + aux_n, hidden)
    for i in range(layers):
        dense(f"wih{i}", f"bih{i}", hidden, 3 * hidden)
        dense(f"whh{i}", f"bhh{i}", hidden, 3 * hidden)
    dense("w_lsnr", "b_lsnr", hidden, 1)
    dense("w_erb0", "b_erb0", hidden, 256)
    tensors.append(vx.Tensor("a_erb1", f32((256,), 0.25)))
    dense("w_erb2", "b_erb2", 256, 32)
    dense("w_df0", "b_df0", hidden, 256)
    tensors.append(vx.Tensor("a_df1", f32((256,), 0.25)))
    dense("w_df2", "b_df2", 256, 10 * d)
    spec = {"format": 1, "lookahead_frames": 2, "state_size": layers * hidden, "df_bins": d}
    return {t.name: t for t in tensors}, spec


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("out")
    parser.add_argument("--weights")
    parser.add_argument("--sidecar")
    parser.add_argument("--accuracy-level", type=int, default=0)
    args = parser.parse_args()
    if args.weights:
        with open(args.weights, "rb") as f:
            table = vx.decode_weight_file(f.read())
        with open(args.sidecar) as f:
            spec = json.load(f)
    else:
        table, spec = builtin_size_model()
    spec.setdefault("df_bins", 96)
    model = vx.network_graph(table, spec)
    for node in model.graph.node:
        if node.op_type == "MatMulNBits":
            node.attribute.append(onnx.helper.make_attribute("accuracy_level", args.accuracy_level))
    onnx.save(model, args.out)
    weights = sum(t.array.size * (2 if t.quant and t.quant["bits"] == 4 else 1) for t in table.values())
    print(f"{args.out}: {len(model.graph.node)} nodes, about {weights / 1e6:.1f} M weights")


if __name__ == "__main__":
    main()
