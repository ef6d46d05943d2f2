#!/usr/bin/python3
"""Writes the ONNX graph of a denoise network for timing in ONNX Runtime.

    /usr/bin/python3 bench/onnx_reference/make_bench_model.py OUT.onnx \
        [--weights MODEL.vexilor --sidecar MODEL.json] [--accuracy-level N]
        [--empty-graph EMPTY.onnx]

The graph is the network the engine runs, in the form ONNX Runtime runs
fastest while doing the same work:

- every dense layer in the weight file's own form: 8-bit (or 4-bit) blocks as
  MatMulNBits, float ones as MatMul, the frame GRU layers included (their
  gates from the same quantized weights, not dequantized floats);
- one frame per call, the frame GRU states carried from call to call as the
  engine carries them (inputs "h0".., outputs "h0_next"..);
- MatMulNBits at accuracy level 4 by default: activations quantized to int8
  per block, as the engine's int8 kernel quantizes them to 7 bits. Level 4 is
  the fastest of ONNX Runtime's levels on x86 and stays within the int8
  tolerance the kernel tests allow; 0 computes in float (as the portable
  kernel does).

With --weights and --sidecar the graph is that model's (bench_denoise_hop
passes the built-in-size model it runs itself, so both run the same weights);
without them it is a random model of our own at the built-in size: D = 96,
64 encoder channels, hidden 512, three frame GRU layers, heads of 256, every
dense layer of 32 inputs or more in 8-bit blocks of 32 (about 7.4 M weights).

--empty-graph also writes a graph with the same inputs and outputs that only
passes values through: its time per run is what the JavaScript binding adds,
which bench_denoise_hop takes off ONNX Runtime's time.

Prints one line that names the graph. Not run in CI; needs python3-onnx.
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
    d, hidden, layers, aux_n, channels, head = 96, 512, 3, 32, 64, 256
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

    conv("erbc0", channels, 1, 1)
    conv("erbc1", channels, channels, 2)
    conv("dfc0", channels, 2, 1)
    conv("dfc1", channels, channels, 2)
    dense("w_aux", "b_aux", 34, aux_n)
    tensors.append(vx.Tensor("a_aux", f32((aux_n,), 0.25)))
    dense("w_fuse", "b_fuse", 16 * channels + 48 * channels + aux_n, hidden)
    for i in range(layers):
        dense(f"wih{i}", f"bih{i}", hidden, 3 * hidden)
        dense(f"whh{i}", f"bhh{i}", hidden, 3 * hidden)
    dense("w_lsnr", "b_lsnr", hidden, 1)
    dense("w_erb0", "b_erb0", hidden, head)
    tensors.append(vx.Tensor("a_erb1", f32((head,), 0.25)))
    dense("w_erb2", "b_erb2", head, 32)
    dense("w_df0", "b_df0", hidden, head)
    tensors.append(vx.Tensor("a_df1", f32((head,), 0.25)))
    dense("w_df2", "b_df2", head, 10 * d)
    spec = {"format": 1, "lookahead_frames": 2, "state_size": layers * hidden, "df_bins": d}
    return {t.name: t for t in tensors}, spec


def empty_graph(model):
    """A graph with the inputs and outputs of `model` that computes nothing."""
    g = vx.Graph()
    inputs = list(model.graph.input)
    sources = {"df": "re", "gains": "erb", "lsnr": "aux", "low": "re"}
    for out in model.graph.output:
        source = out.name[: -len("_next")] if out.name.endswith("_next") else sources[out.name]
        g.nodes.append(onnx.helper.make_node("Identity", [source], [out.name]))
    return g.model(inputs, list(model.graph.output))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("out")
    parser.add_argument("--weights")
    parser.add_argument("--sidecar")
    parser.add_argument("--accuracy-level", type=int, default=4)
    parser.add_argument("--empty-graph")
    args = parser.parse_args()
    if args.weights:
        with open(args.weights, "rb") as f:
            table = vx.decode_weight_file(f.read())
        with open(args.sidecar) as f:
            spec = json.load(f)
    else:
        table, spec = builtin_size_model()
    spec.setdefault("df_bins", 96)
    model = vx.network_graph(table, spec, carried_state=True)
    forms = set()
    for node in model.graph.node:
        if node.op_type == "MatMulNBits":
            node.attribute.append(onnx.helper.make_attribute("accuracy_level", args.accuracy_level))
            bits = next(a.i for a in node.attribute if a.name == "bits")
            forms.add(f"{bits}-bit MatMulNBits")
        elif node.op_type == "MatMul":
            forms.add("float MatMul")
    weights = sum(t.array.size * (2 if t.quant and t.quant["bits"] == 4 else 1) for t in table.values())
    layers = sum(1 for name in table if name.startswith("bih"))
    hidden = table["b_fuse"].array.shape[0]
    channels = table["w_erbc0"].array.shape[0]
    description = (
        f"{len(model.graph.node)} nodes, about {weights / 1e6:.1f} M weights, {channels}-channel encoders, "
        f"hidden {hidden}, {layers} frame GRU layers with state carried between frames, "
        f"dense layers as {' and '.join(sorted(forms))}, accuracy level {args.accuracy_level}"
    )
    model.doc_string = description
    onnx.save(model, args.out)
    if args.empty_graph:
        onnx.save(empty_graph(model), args.empty_graph)
    print(f"{args.out}: {description}")


if __name__ == "__main__":
    main()
