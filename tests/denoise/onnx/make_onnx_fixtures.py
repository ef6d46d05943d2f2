#!/usr/bin/python3
"""Writes the ONNX Runtime reference fixtures of the denoise kernels and network.

Each case is a small ONNX graph with seeded random inputs and weights; ONNX
Runtime (npm package onnxruntime-node, one thread) computes the reference
outputs, and inputs, weights and outputs land in fixtures/<case>.tensors. The
network cases also write the weight file and sidecar that the native loader
reads. The C++ test reads only the fixture files, never node or onnx.

    /usr/bin/python3 tests/denoise/onnx/make_onnx_fixtures.py [--ort-modules DIR]

DIR is a node_modules folder that holds onnxruntime-node, installed outside
the repository (default /work/onnx-ref/node_modules), e.g.
    mkdir -p /work/onnx-ref && cd /work/onnx-ref && npm install --ignore-scripts onnxruntime-node
Needs Debian's python3-onnx and python3-numpy.

Fixture format (little-endian), one record per tensor until the end of file:
u32 name length, name bytes, u8 dtype (0 float32, 1 uint8), u32 rank,
rank x u32 dims, raw element data.
"""

import argparse
import json
import os
import struct
import subprocess
import sys
import tempfile

import numpy as np
import onnx
from onnx import TensorProto, helper

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import vexilor_onnx as vx  # noqa: E402

FIXTURES = os.path.join(HERE, "fixtures")


def write_tensors(path, tensors):
    out = bytearray()
    for name, array in tensors.items():
        array = np.ascontiguousarray(array)
        dtype = 0 if array.dtype == np.float32 else 1
        assert array.dtype in (np.float32, np.uint8), name
        encoded = name.encode()
        out += struct.pack("<I", len(encoded)) + encoded + struct.pack("<BI", dtype, array.ndim)
        out += struct.pack(f"<{array.ndim}I", *array.shape)
        out += array.astype("<f4" if dtype == 0 else "u1").tobytes()
    with open(path, "wb") as f:
        f.write(out)


class Reference:
    """Runs graphs in ONNX Runtime through run_reference.js."""

    def __init__(self, modules):
        self.env = dict(os.environ, NODE_PATH=modules)
        self.tmp = tempfile.mkdtemp(prefix="vorn-onnx-")
        self.runs = 0

    def run(self, model, feeds):
        self.runs += 1
        model_path = os.path.join(self.tmp, f"m{self.runs}.onnx")
        onnx.save(model, model_path)
        request = {
            "model": model_path,
            "out": os.path.join(self.tmp, f"o{self.runs}.json"),
            "feeds": {
                name: {
                    "type": "float32" if a.dtype == np.float32 else "uint8",
                    "dims": list(a.shape),
                    "data": [float(v) if a.dtype == np.float32 else int(v) for v in a.reshape(-1)],
                }
                for name, a in feeds.items()
            },
        }
        request_path = os.path.join(self.tmp, f"r{self.runs}.json")
        with open(request_path, "w") as f:
            json.dump(request, f)
        subprocess.run(["node", os.path.join(HERE, "run_reference.js"), request_path], check=True, env=self.env)
        with open(request["out"]) as f:
            result = json.load(f)
        return {k: np.array(v["data"], dtype=np.float32).reshape(v["dims"]) for k, v in result.items()}


def f32(rng, shape, scale=1.0):
    return (rng.uniform(-1.0, 1.0, size=shape) * scale).astype(np.float32)


def single_op(kind, inputs, initializers, output_shape, domain=None, **attrs):
    g = vx.Graph()
    names = [name for name, _ in inputs] + [g.const(a, n) for n, a in initializers]
    node = helper.make_node(kind, names, ["y"], **attrs)
    if domain:
        node.domain = domain
    g.nodes.append(node)
    ins = [vx.value_info(name, list(a.shape)) for name, a in inputs]
    return g.model(ins, [vx.value_info("y", output_shape)])


def matmul_case(ref, rng):
    k, n = 37, 23
    x, w, b = f32(rng, (3, k)), f32(rng, (k, n), k**-0.5), f32(rng, (n,))
    g = vx.Graph()
    y = g.op("Add", [g.op("MatMul", ["x", g.const(w, "w")]), g.const(b, "b")])
    g.nodes.append(helper.make_node("Identity", [y], ["y"]))
    out = ref.run(g.model([vx.value_info("x", [3, k])], [vx.value_info("y", [3, n])]), {"x": x})
    write_tensors(os.path.join(FIXTURES, "matmul.tensors"), {"x": x, "w": w, "b": b, "y": out["y"]})


def grid_inputs(rng, rows, k):
    """Inputs that the 7-bit block quantizer represents exactly.

    Per block of 32: a power-of-two step s, a zero point zp and integer codes
    with 0 and 127 among them, so the block spans exactly 127 steps and
    every value is (code - zp) * s with no rounding anywhere.
    """
    blocks = -(-k // 32)
    x = np.zeros((rows, blocks * 32), dtype=np.float32)
    for r in range(rows):
        for j in range(blocks):
            step = np.float32(2.0 ** -int(rng.integers(4, 9)))
            zp = int(rng.integers(1, 127))
            codes = rng.integers(0, 128, size=32)
            codes[rng.integers(0, 16)] = 0
            codes[16 + rng.integers(0, 16)] = 127
            x[r, j * 32 : j * 32 + 32] = (codes - zp).astype(np.float32) * step
    # Inputs beyond k are fed as zeros by the kernels, so the last block must
    # still reach both ends within its first k values.
    tail = k - (blocks - 1) * 32
    if tail < 32:
        for r in range(rows):
            block = x[r, (blocks - 1) * 32 :]
            block[0], block[1] = block.min(), block.max()
    return x[:, :k].copy()


def nbits_case(ref, rng, bits, block, k, n):
    tensors = vx.quantize_dense("w", rng, k, n, bits, block)
    codes, scales = tensors[0].array, tensors[1].array
    b = f32(rng, (n,))
    x = f32(rng, (3, k))
    grid = grid_inputs(rng, 3, k)
    model = single_op(
        "MatMulNBits",
        [("x", x)],
        [("codes", codes), ("scales", scales)],
        [3, n],
        domain="com.microsoft",
        K=k,
        N=n,
        bits=bits,
        block_size=block,
    )
    fixture = {"x": x, "grid": grid, "codes": codes, "scales": scales, "b": b}
    fixture["y"] = ref.run(model, {"x": x})["y"] + b
    fixture["y_grid"] = ref.run(model, {"x": grid})["y"] + b
    write_tensors(os.path.join(FIXTURES, f"nbits_{bits}_{block}_{k}_{n}.tensors"), fixture)


def gru_case(ref, rng, steps, c, h):
    x = f32(rng, (steps, c))
    w, r, b = f32(rng, (2, 3 * h, c), 0.8), f32(rng, (2, 3 * h, h), 0.8), f32(rng, (2, 6 * h), 0.5)
    model = single_op(
        "GRU",
        [("x", x.reshape(steps, 1, c))],
        [("w", w), ("r", r), ("b", b)],
        [steps, 2, 1, h],
        direction="bidirectional",
        hidden_size=h,
        linear_before_reset=1,
    )
    y = ref.run(model, {"x": x.reshape(steps, 1, c)})["y"].reshape(steps, 2, h)
    write_tensors(os.path.join(FIXTURES, f"gru_{steps}_{c}_{h}.tensors"), {"x": x, "w": w, "r": r, "b": b, "y": y})


def conv_case(ref, rng, cin, cout, stride, bins):
    x = f32(rng, (cin, bins))
    w, b, a = f32(rng, (cout, cin, 3), 0.7), f32(rng, (cout,), 0.3), f32(rng, (cout,), 0.5)
    g = vx.Graph()
    y = g.op("Conv", ["x", g.const(w), g.const(b)], kernel_shape=[3], pads=[1, 1], strides=[stride])
    g.nodes.append(helper.make_node("PRelu", [y, g.const(a.reshape(cout, 1))], ["y"]))
    out_bins = -(-bins // stride)
    model = g.model([vx.value_info("x", [1, cin, bins])], [vx.value_info("y", [1, cout, out_bins])])
    y = ref.run(model, {"x": x.reshape(1, cin, bins)})["y"].reshape(cout, out_bins)
    write_tensors(
        os.path.join(FIXTURES, f"conv_{cin}_{cout}_{stride}_{bins}.tensors"), {"x": x, "w": w, "b": b, "a": a, "y": y}
    )


def activation_case(ref, rng):
    x = np.concatenate(
        [np.array([0.0, 1e-6, -1e-6, 0.5, -0.5, 9.0, -9.0, 20.0, -20.0], dtype=np.float32), f32(rng, (55,), 6.0)]
    )
    g = vx.Graph()
    g.nodes.append(helper.make_node("Tanh", ["x"], ["tanh"]))
    g.nodes.append(helper.make_node("Sigmoid", ["x"], ["sigmoid"]))
    model = g.model([vx.value_info("x", [x.size])], [vx.value_info("tanh", [x.size]), vx.value_info("sigmoid", [x.size])])
    out = ref.run(model, {"x": x})
    write_tensors(os.path.join(FIXTURES, "activations.tensors"), {"x": x, "tanh": out["tanh"], "sigmoid": out["sigmoid"]})


def dense_tensors(rng, stem, k, n, quant=None):
    """A dense layer's tensors: float [k, n] or (bits, block) quantized."""
    tensors = [vx.Tensor("b_" + stem, f32(rng, (n,), 0.2))]
    if quant:
        tensors += vx.quantize_dense("w_" + stem, rng, k, n, quant[0], quant[1], scale=k**-0.5 / 40)
    else:
        tensors.append(vx.Tensor("w_" + stem, f32(rng, (k, n), k**-0.5)))
    return tensors


def conv_tensors(rng, stem, cout, cin, stride, taps=3, slope=True):
    tensors = [
        vx.Tensor("w_" + stem, f32(rng, (cout, cin, taps), 0.6), stride=stride),
        vx.Tensor("b_" + stem, f32(rng, (cout,), 0.2)),
    ]
    if slope:
        tensors.append(vx.Tensor("a_" + stem, f32(rng, (cout,), 0.4)))
    return tensors


def freq_gru_tensors(rng, prefix, c, h):
    return [
        vx.Tensor(prefix + "_W", f32(rng, (2, 3 * h, c), 0.6)),
        vx.Tensor(prefix + "_R", f32(rng, (2, 3 * h, h), 0.6)),
        vx.Tensor(prefix + "_B", f32(rng, (2, 6 * h), 0.3)),
    ]


def network_model(rng, layout):
    """Tensors and sidecar of one small network; `layout` names the variant."""
    freq = layout == "freq"
    d, hidden, layers = (16, 16, 2) if freq else (12, 8, 2)
    erb = [(4, 1, 1), (4, 4, 2)] if freq else [(3, 1, 1), (4, 3, 2)]
    dfc = [(4, 2, 1), (4, 4, 2)] if freq else [(3, 2, 1), (4, 3, 2), (4, 4, 1)]
    aux_len, aux_n = (66, 6) if freq else (34, 5)
    low_bins, low_taps = (0, 0) if freq else (3, 2)
    tensors = []
    for i, (cout, cin, stride) in enumerate(erb):
        tensors += conv_tensors(rng, f"erbc{i}", cout, cin, stride)
    for i, (cout, cin, stride) in enumerate(dfc):
        tensors += conv_tensors(rng, f"dfc{i}", cout, cin, stride)
    p_e = 32
    for _, _, s in erb:
        p_e = -(-p_e // s)
    p_d = d
    for _, _, s in dfc:
        p_d = -(-p_d // s)
    e, f = erb[-1][0], dfc[-1][0]
    tensors += dense_tensors(rng, "aux", aux_len, aux_n)
    tensors.append(vx.Tensor("a_aux", f32(rng, (aux_n,), 0.4)))
    tensors += dense_tensors(rng, "fuse", p_e * e + p_d * f + aux_n, hidden, (4, 16) if freq else None)
    for i in range(layers):
        ih_quant = (8, 64) if freq and i == 0 else None
        hh_quant = (4, 64) if freq and i == 1 else None
        for kind, quant in (("ih", ih_quant), ("hh", hh_quant)):
            t = dense_tensors(rng, f"{kind}{i}", hidden, 3 * hidden, quant)
            for x in t:  # the GRU tensors carry no underscore after w and b
                x.name = x.name.replace(f"w_{kind}", f"w{kind}").replace(f"b_{kind}", f"b{kind}")
            tensors += t
    gains, taps = (8, 8) if freq else (6, 7)
    tensors += dense_tensors(rng, "lsnr", hidden, 1)
    tensors += dense_tensors(rng, "erb0", hidden, gains)
    tensors.append(vx.Tensor("a_erb1", f32(rng, (gains,), 0.4)))
    tensors += dense_tensors(rng, "erb2", gains, 32)
    tensors += dense_tensors(rng, "df0", hidden, taps)
    tensors.append(vx.Tensor("a_df1", f32(rng, (taps,), 0.4)))
    tensors += dense_tensors(rng, "df2", taps, 10 * d, (8, 16) if freq else None)
    if low_bins:
        tensors += dense_tensors(rng, "dfl", hidden, 2 * low_bins * low_taps)
    if freq:
        v = d // p_d
        tensors += freq_gru_tensors(rng, "fgru0", e, 3)
        tensors += freq_gru_tensors(rng, "fgru1", f, 2)
        tensors += dense_tensors(rng, "fb0", 6, e)
        tensors += dense_tensors(rng, "fb1", 4, f)
        tensors += dense_tensors(rng, "dctx", hidden, 3)
        tensors += freq_gru_tensors(rng, "fgru2", 3 + f, 3)
        tensors += dense_tensors(rng, "dout", 6, 10 * v)
        tensors += conv_tensors(rng, "dfskip", 10, dfc[0][0], None, taps=5, slope=False)
    spec = {
        "format": 1,
        "lookahead_frames": 2,
        "state_size": layers * hidden,
        "name": f"reference-{layout}",
        "df_bins": d,
        "freq_path": freq,
        "aux_est": freq,
        "df_low_bins": low_bins,
        "df_low_taps": low_taps,
    }
    return tensors, spec


def network_case(ref, rng, layout, frames=5):
    tensors, spec = network_model(rng, layout)
    blob = vx.encode_weight_file(tensors)
    stem = os.path.join(FIXTURES, f"network_{layout}")
    with open(stem + ".vexilor", "wb") as f:
        f.write(blob)
    with open(stem + ".json", "w") as f:
        json.dump(spec, f, indent=1)
        f.write("\n")
    # The graph is built from the file as written, so both sides read the same bytes.
    model = vx.network_graph(vx.decode_weight_file(blob), spec)
    d = spec["df_bins"]
    feeds = {
        "re": f32(rng, (frames, d)),
        "im": f32(rng, (frames, d)),
        "erb": f32(rng, (frames, 32)),
        "aux": f32(rng, (frames, 66)),
    }
    out = ref.run(model, feeds)
    fixture = dict(feeds)
    fixture.update({name: out[name].reshape(frames, -1) for name in out})
    write_tensors(stem + ".tensors", fixture)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--ort-modules", default="/work/onnx-ref/node_modules")
    args = parser.parse_args()
    os.makedirs(FIXTURES, exist_ok=True)
    ref = Reference(args.ort_modules)
    rng = np.random.default_rng(20240917)
    matmul_case(ref, rng)
    for bits, block, k, n in [(4, 16, 70, 9), (4, 32, 64, 12), (4, 32, 70, 5), (4, 64, 100, 5),
                              (8, 16, 40, 6), (8, 32, 70, 9), (8, 32, 96, 4), (8, 64, 130, 7)]:
        nbits_case(ref, rng, bits, block, k, n)
    for steps, c, h in [(6, 5, 4), (1, 3, 2), (9, 7, 3)]:
        gru_case(ref, rng, steps, c, h)
    for cin, cout, stride, bins in [(1, 4, 1, 32), (2, 3, 1, 9), (4, 5, 2, 16), (3, 2, 2, 9), (2, 3, 2, 1), (1, 2, 1, 1)]:
        conv_case(ref, rng, cin, cout, stride, bins)
    activation_case(ref, rng)
    network_case(ref, rng, "plain")
    network_case(ref, rng, "freq")
    print(f"{ref.runs} reference runs; fixtures in {FIXTURES}")


if __name__ == "__main__":
    main()
