"""Weight files of the denoise network and their ONNX form.

Writes and reads the "VEXILOR1" weight file, and expresses the network that
the native backend builds from such a file as a standard ONNX graph (with the
com.microsoft MatMulNBits operator for block-quantized dense layers), so that
ONNX Runtime can serve as an independent reference.

The graph runs T frames at once: encoders and heads treat the frames as a
batch, the frame-to-frame GRU stack runs over them as a sequence starting
from a zero state, and every frequency GRU treats the frames as a batch of
sequences over positions (each starting from zero, as in the native step).

Used by make_onnx_fixtures.py and bench/onnx_reference/make_bench_model.py.
Needs Debian's python3-onnx and python3-numpy only.
"""

import json
import struct

import numpy as np
from onnx import TensorProto, helper, numpy_helper

MAGIC = b"VEXILOR1"
ERB_BANDS = 32
DF_ROWS = 10


class Tensor:
    """One entry of a weight file: a float32 or uint8 array plus its extras."""

    def __init__(self, name, array, quant=None, stride=None):
        self.name = name
        self.array = array
        self.quant = quant  # dict with bits, block, k, n
        self.stride = stride


def encode_weight_file(tensors):
    entries = []
    data = bytearray()
    for t in tensors:
        raw = t.array.astype("<f4" if t.array.dtype == np.float32 else "u1").tobytes()
        entry = {
            "name": t.name,
            "dtype": "f32" if t.array.dtype == np.float32 else "u8",
            "dims": [int(d) for d in t.array.shape],
            "offset": len(data),
            "nbytes": len(raw),
        }
        if t.quant:
            entry.update({key: int(t.quant[key]) for key in ("bits", "block", "k", "n")})
        if t.stride is not None:
            entry["stride"] = int(t.stride)
        entries.append(entry)
        data += raw
    header = json.dumps({"tensors": entries}).encode()
    return MAGIC + struct.pack("<I", len(header)) + header + bytes(data)


def decode_weight_file(blob):
    assert blob[:8] == MAGIC, "not a weight file"
    (length,) = struct.unpack("<I", blob[8:12])
    header = json.loads(blob[12 : 12 + length])
    data = blob[12 + length :]
    table = {}
    for e in header["tensors"]:
        raw = data[e["offset"] : e["offset"] + e["nbytes"]]
        dtype = "<f4" if e["dtype"] == "f32" else "u1"
        array = np.frombuffer(raw, dtype=dtype).reshape(e["dims"]).copy()
        if dtype == "<f4":
            array = array.astype(np.float32)
        quant = None
        if e.get("bits") is not None:
            quant = {key: e[key] for key in ("bits", "block", "k", "n")}
        table[e["name"]] = Tensor(e["name"], array, quant, e.get("stride"))
    return table


def quantize_dense(name, rng, k, n, bits, block, scale=0.02):
    """Random codes and scales of a quantized [k, n] weight, as two tensors."""
    blocks = -(-k // block)
    block_bytes = block // 2 if bits == 4 else block
    top = 16 if bits == 4 else 256
    values = rng.integers(0, top, size=(n, blocks, block), dtype=np.int64)
    if bits == 4:
        codes = (values[:, :, 0::2] | (values[:, :, 1::2] << 4)).astype(np.uint8)
    else:
        codes = values.astype(np.uint8)
    assert codes.shape == (n, blocks, block_bytes)
    scales = (rng.uniform(0.5, 1.5, size=n * blocks) * scale).astype(np.float32)
    quant = {"bits": bits, "block": block, "k": k, "n": n}
    return [Tensor(name + "_nbits", codes, quant), Tensor(name + "_nbits_scales", scales)]


def dequantize(codes_tensor, scales):
    """The float [k, n] weight a quantized layer stands for."""
    q = codes_tensor.quant
    bits, block, k, n = q["bits"], q["block"], q["k"], q["n"]
    codes = codes_tensor.array
    if bits == 4:
        values = np.empty(codes.shape[:2] + (block,), dtype=np.int64)
        values[:, :, 0::2] = codes & 0x0F
        values[:, :, 1::2] = codes >> 4
        offset = 8
    else:
        values = codes.astype(np.int64)
        offset = 128
    blocks = codes.shape[1]
    s = scales.reshape(n, blocks, 1).astype(np.float64)
    w = ((values - offset) * s).reshape(n, blocks * block)[:, :k]
    return w.T.astype(np.float32)


class Graph:
    """A small helper around onnx.helper that names nodes and initializers."""

    def __init__(self):
        self.nodes = []
        self.initializers = []
        self.count = 0

    def const(self, array, hint="c"):
        self.count += 1
        name = f"{hint}_{self.count}"
        self.initializers.append(numpy_helper.from_array(np.asarray(array), name))
        return name

    def ints(self, values):
        return self.const(np.asarray(values, dtype=np.int64), "shape")

    def op(self, kind, inputs, outputs=1, domain=None, **attrs):
        self.count += 1
        names = [f"{kind.lower()}_{self.count}_{i}" for i in range(outputs)]
        node = helper.make_node(kind, inputs, names, **attrs)
        if domain:
            node.domain = domain
        self.nodes.append(node)
        return names[0] if outputs == 1 else names

    def model(self, inputs, outputs, opset=17):
        graph = helper.make_graph(self.nodes, "reference", inputs, outputs, self.initializers)
        model = helper.make_model(
            graph,
            opset_imports=[helper.make_opsetid("", opset), helper.make_opsetid("com.microsoft", 1)],
        )
        model.ir_version = 8
        return model


def value_info(name, shape, dtype=TensorProto.FLOAT):
    return helper.make_tensor_value_info(name, dtype, shape)


def dense(g, table, x, w, b):
    """bias + x . W with W in float (MatMul) or block-quantized (MatMulNBits) form."""
    q = w + "_nbits"
    if q in table:
        codes = table[q]
        quant = codes.quant
        y = g.op(
            "MatMulNBits",
            [x, g.const(codes.array, q), g.const(table[q + "_scales"].array, q + "_scales")],
            domain="com.microsoft",
            K=quant["k"],
            N=quant["n"],
            bits=quant["bits"],
            block_size=quant["block"],
        )
    else:
        y = g.op("MatMul", [x, g.const(table[w].array, w)])
    return g.op("Add", [y, g.const(table[b].array, b)])


def dense_weight(table, w):
    q = w + "_nbits"
    if q in table:
        return dequantize(table[q], table[q + "_scales"].array)
    return table[w].array


def encoder_conv(g, table, x, stem):
    w = table["w_" + stem]
    stride = w.stride if w.stride is not None and w.stride >= 2 else 1
    y = g.op(
        "Conv",
        [x, g.const(w.array, "w_" + stem), g.const(table["b_" + stem].array)],
        kernel_shape=[3],
        pads=[1, 1],
        strides=[stride],
    )
    slope = table["a_" + stem].array.reshape(-1, 1)
    return g.op("PRelu", [y, g.const(slope)]), stride


def bigru(g, table, sequence, prefix):
    """Y of a bidirectional GRU over [steps, batch, c]: [batch, steps, 2h]."""
    w = table[prefix + "_W"].array
    h = w.shape[1] // 3
    y = g.op(
        "GRU",
        [sequence, g.const(w), g.const(table[prefix + "_R"].array), g.const(table[prefix + "_B"].array)],
        direction="bidirectional",
        hidden_size=h,
        linear_before_reset=1,
    )
    y = g.op("Transpose", [y], perm=[2, 0, 1, 3])
    return g.op("Reshape", [y, g.ints([0, 0, -1])])


def residual(g, table, x, gru, fb):
    """x [T, c, P] plus the projection of a frequency GRU over its positions."""
    sequence = g.op("Transpose", [x], perm=[2, 0, 1])
    y = bigru(g, table, sequence, gru)
    projected = dense(g, table, y, "w_" + fb, "b_" + fb)  # [T, P, c]
    return g.op("Add", [x, g.op("Transpose", [projected], perm=[0, 2, 1])])


def time_gru(g, table, x, index, hidden):
    """One frame-to-frame GRU layer over the frames [T, H] from a zero state.

    The native layer orders its gate pre-activations reset, update,
    candidate; the ONNX operator wants update, reset, candidate.
    """
    ih = dense_weight(table, f"wih{index}")  # [H, 3H]
    hh = dense_weight(table, f"whh{index}")
    bih = table[f"bih{index}"].array
    bhh = table[f"bhh{index}"].array
    order = np.concatenate([np.arange(hidden, 2 * hidden), np.arange(0, hidden), np.arange(2 * hidden, 3 * hidden)])
    w = ih[:, order].T.reshape(1, 3 * hidden, hidden)
    r = hh[:, order].T.reshape(1, 3 * hidden, hidden)
    b = np.concatenate([bih[order], bhh[order]]).reshape(1, 6 * hidden)
    sequence = g.op("Reshape", [x, g.ints([-1, 1, hidden])])
    y = g.op(
        "GRU",
        [sequence, g.const(w.astype(np.float32)), g.const(r.astype(np.float32)), g.const(b.astype(np.float32))],
        hidden_size=hidden,
        linear_before_reset=1,
    )
    return g.op("Reshape", [y, g.ints([-1, hidden])])


def carried_gru(g, table, x, state, index, hidden):
    """One frame-to-frame GRU layer over one frame [1, H] from `state` [1, H].

    The form the engine runs: the gate pre-activations of the input and of
    the state come from the layer's own dense weights (MatMulNBits where they
    are quantized), gates in the order reset, update, candidate.
    """
    gi = dense(g, table, x, f"wih{index}", f"bih{index}")
    gh = dense(g, table, state, f"whh{index}", f"bhh{index}")
    first = g.ints([0])
    both = g.ints([2 * hidden])
    end = g.ints([3 * hidden])
    axis = g.ints([1])
    gates = g.op("Sigmoid", [g.op("Add", [
        g.op("Slice", [gi, first, both, axis]), g.op("Slice", [gh, first, both, axis])])])
    reset = g.op("Slice", [gates, first, g.ints([hidden]), axis])
    update = g.op("Slice", [gates, g.ints([hidden]), both, axis])
    candidate = g.op("Tanh", [g.op("Add", [
        g.op("Slice", [gi, both, end, axis]),
        g.op("Mul", [reset, g.op("Slice", [gh, both, end, axis])])])])
    # z * h + (1 - z) * n
    return g.op("Add", [candidate, g.op("Mul", [update, g.op("Sub", [state, candidate])])])


def network_graph(table, spec, carried_state=False):
    """The ONNX graph of the native network for the tensors of one weight file.

    With carried_state the graph runs one frame per call as the engine does:
    each frame GRU layer i reads its state from input "h{i}" [1, H] and writes
    the next one to output "h{i}_next", in the layer's own (possibly
    quantized) weights.
    """
    g = Graph()
    d = spec["df_bins"]
    aux_len = 66 if spec.get("aux_est") else 34
    low = spec.get("df_low_bins", 0) * spec.get("df_low_taps", 0)
    freq = spec.get("freq_path", False)

    x = g.op("Reshape", ["erb", g.ints([-1, 1, ERB_BANDS])])
    for i in range(2):
        x, _ = encoder_conv(g, table, x, f"erbc{i}")
    erb_out = x
    if freq:
        erb_out = residual(g, table, erb_out, "fgru0", "fb0")

    re = g.op("Reshape", ["re", g.ints([-1, 1, d])])
    im = g.op("Reshape", ["im", g.ints([-1, 1, d])])
    x = g.op("Concat", [re, im], axis=1)
    skip = None
    i = 0
    while f"w_dfc{i}" in table:
        x, _ = encoder_conv(g, table, x, f"dfc{i}")
        if i == 0:
            skip = x
        i += 1
    df_enc = x
    if freq:
        df_enc = residual(g, table, df_enc, "fgru1", "fb1")

    aux_in = g.op("Slice", ["aux", g.ints([0]), g.ints([aux_len]), g.ints([1])])
    aux = dense(g, table, aux_in, "w_aux", "b_aux")
    aux = g.op("PRelu", [aux, g.const(table["a_aux"].array)])
    fuse_in = g.op(
        "Concat",
        [g.op("Reshape", [erb_out, g.ints([0, -1])]), g.op("Reshape", [df_enc, g.ints([0, -1])]), aux],
        axis=1,
    )
    hidden = g.op("Tanh", [dense(g, table, fuse_in, "w_fuse", "b_fuse")])
    size = table["b_fuse"].array.shape[0]
    i = 0
    states = []
    while f"bih{i}" in table:
        if carried_state:
            hidden = carried_gru(g, table, hidden, f"h{i}", i, size)
            states.append((f"h{i}", hidden))
        else:
            hidden = time_gru(g, table, hidden, i, size)
        i += 1

    lsnr = dense(g, table, hidden, "w_lsnr", "b_lsnr")
    lsnr = g.op("Add", [g.op("Mul", [lsnr, g.const(np.float32(25.0))]), g.const(np.float32(10.0))])
    gains = dense(g, table, hidden, "w_erb0", "b_erb0")
    gains = g.op("PRelu", [gains, g.const(table["a_erb1"].array)])
    gains = g.op("Sigmoid", [dense(g, table, gains, "w_erb2", "b_erb2")])
    df = dense(g, table, hidden, "w_df0", "b_df0")
    df = g.op("PRelu", [df, g.const(table["a_df1"].array)])
    df = g.op("Reshape", [dense(g, table, df, "w_df2", "b_df2"), g.ints([-1, DF_ROWS, d])])

    if freq:
        positions = df_enc_positions(table, d)
        v = d // positions
        ctx = dense(g, table, hidden, "w_dctx", "b_dctx")
        c = table["b_dctx"].array.shape[0]
        ctx = g.op("Expand", [g.op("Reshape", [ctx, g.ints([-1, 1, c])]), g.ints([1, positions, 1])])
        rows = g.op("Concat", [ctx, g.op("Transpose", [df_enc], perm=[0, 2, 1])], axis=2)
        y = bigru(g, table, g.op("Transpose", [rows], perm=[1, 0, 2]), "fgru2")
        refined = dense(g, table, y, "w_dout", "b_dout")  # [T, P, 10 V]
        refined = g.op("Reshape", [refined, g.ints([0, 0, DF_ROWS, v])])
        refined = g.op("Transpose", [refined], perm=[0, 2, 1, 3])
        df = g.op("Add", [df, g.op("Reshape", [refined, g.ints([0, DF_ROWS, -1])])])
        skip_out = g.op(
            "Conv",
            [skip, g.const(table["w_dfskip"].array), g.const(table["b_dfskip"].array)],
            kernel_shape=[5],
            pads=[2, 2],
        )
        df = g.op("Add", [df, skip_out])

    outputs = {"df": df, "gains": gains, "lsnr": lsnr}
    if low:
        outputs["low"] = dense(g, table, hidden, "w_dfl", "b_dfl")
    for name, node in states:
        outputs[name + "_next"] = node
    for name, node in outputs.items():
        g.nodes.append(helper.make_node("Identity", [node], [name]))
    inputs = [
        value_info("re", ["T", d]),
        value_info("im", ["T", d]),
        value_info("erb", ["T", ERB_BANDS]),
        value_info("aux", ["T", 66]),
    ] + [value_info(name, [1, size]) for name, _ in states]
    outs = [value_info(name, None) for name in outputs]
    return g.model(inputs, outs)


def df_enc_positions(table, d):
    positions = d
    i = 0
    while f"w_dfc{i}" in table:
        stride = table[f"w_dfc{i}"].stride
        stride = stride if stride is not None and stride >= 2 else 1
        positions = -(-positions // stride)
        i += 1
    return positions
