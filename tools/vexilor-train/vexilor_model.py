"""The Vexilor network, its features and its export, as the engine runs them.

Everything here mirrors vorn-denoise: the analysis (960-point square-root
Hann frames every 480 samples, unnormalised transform), the features the
engine hands the network (ERB log powers against a running mean, the first
D bins scaled by a running mean power, the 66 aux values), the network the
native backend builds from a weight file, and the way the engine applies
its outputs (band gains on a spectrum `lookahead` frames back, floored by the
strength, then the five-tap deep filter over the gained history with its
magnitude held to the ungained bin's, synthesis and the soft limiter).

The weight file is written with tests/denoise/onnx/vexilor_onnx.py's encoder;
dense layers of 32 inputs or more go into 8-bit blocks of 32, as the
built-in model's layout has them.
"""

import json
import math
import os
import sys

import numpy as np
import torch
import torch.nn as nn
import torch.nn.functional as F

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "denoise", "onnx"))
import vexilor_onnx as vx  # noqa: E402

RATE = 48000
HOP = 480
FRAME = 960
BINS = 481
ERB_BANDS = 32
TAPS = 5
MEAN_RATE = float(np.float32(1.0) - np.float32(0.99))
QUANT_MIN_K = 32
QUANT_BLOCK = 32


def band_edges():
    """The engine's 33 ERB band edges over the 481 bins."""
    erb_of_nyquist = 43.33101815826724
    edge = [0] * (ERB_BANDS + 1)
    for j in range(ERB_BANDS):
        e = j * erb_of_nyquist * 0.03125 / 21.4
        f = (10.0 ** e - 1.0) / 0.00437 / 50.0
        r = math.floor(f + 0.5)  # std::round of a positive value
        edge[j] = r if r > 0 else 0
    edge[ERB_BANDS] = HOP
    for j in range(1, ERB_BANDS + 1):
        edge[j] = min(max(edge[j], edge[j - 1] + 2), BINS)
    edge[ERB_BANDS] = BINS
    j = ERB_BANDS - 2
    while True:
        v = edge[j + 2]
        if v < edge[j + 1] + 2:
            edge[j + 1] = v - 2 if v >= 2 else 0
        if edge[j + 1] < edge[j] + 2:
            edge[j] = edge[j + 1] - 2 if edge[j + 1] >= 2 else 0
        if j == 0:
            break
        j -= 2
    return edge


EDGES = band_edges()


def band_matrix():
    """[481, 32] averaging matrix (band power = mean over the band's bins) and
    [32, 481] the 0/1 spread of a band gain to its bins."""
    avg = np.zeros((BINS, ERB_BANDS), np.float64)
    spread = np.zeros((ERB_BANDS, BINS), np.float32)
    for j in range(ERB_BANDS):
        lo, hi = EDGES[j], EDGES[j + 1]
        if hi > lo:
            avg[lo:hi, j] = 1.0 / (hi - lo)
            spread[j, lo:hi] = 1.0
    # Bins outside every band keep a gain of 1 in the engine.
    uncovered = spread.sum(axis=0) == 0
    return avg, spread, uncovered


def window():
    n = np.arange(FRAME, dtype=np.float64)
    return np.sqrt(0.5 - 0.5 * np.cos(2.0 * np.pi * n / FRAME))


WINDOW = torch.from_numpy(window())


def analyze(x):
    """[B, N] float samples (N a multiple of 480) -> [B, N/480, 481] complex128
    spectra, frame t covering hops t-1 and t (zeros before the start)."""
    x = x.to(torch.float64)
    b, n = x.shape
    padded = torch.cat([x.new_zeros(b, HOP), x], dim=1)
    frames = padded.unfold(1, FRAME, HOP)  # [B, T, 960]
    return torch.fft.rfft(frames * WINDOW.to(x.device), dim=-1)


def synthesize(spec):
    """Inverse of `analyze` as the engine's overlap-add: [B, T, 481] -> [B, T*480]."""
    y = torch.fft.irfft(spec, n=FRAME, dim=-1) * WINDOW.to(spec.device).to(spec.real.dtype)
    first = y[..., :HOP]
    second = y[..., HOP:]
    out = first + F.pad(second, (0, 0, 1, 0))[:, :-1]
    return out.reshape(spec.shape[0], -1)


def limit(x):
    knee, span = 0.9, 0.98 - 0.9
    m = x.abs()
    u = (m - knee) / span
    soft = torch.sign(x) * (knee + span * u / (u + 1.0))
    return torch.where(m <= knee, x, soft)


def running_mean_features(v):
    """Engine's normalisation: feature_t = (v_t - m_{t-1}) / 40 with m starting
    at v_0 and moving 1 % of the way to v each frame. v: [B, T, K] float64."""
    b, t, k = v.shape
    out = torch.empty_like(v)
    m = v[:, 0].clone()
    for i in range(t):
        out[:, i] = (v[:, i] - m) / 40.0
        m = m + (v[:, i] - m) * MEAN_RATE
    return out


def erb_features(spec):
    avg, _, _ = band_matrix()
    power = (spec.real ** 2 + spec.imag ** 2) @ torch.from_numpy(avg)
    power = power.to(torch.float32).to(torch.float64)
    v = 10.0 * torch.log10(power + 1e-10)
    return running_mean_features(v).to(torch.float32)


def df_features(spec, d):
    """The first d bins scaled by 1/sqrt of the running mean power (before the
    frame's own update), as two [B, T, d] float tensors."""
    x = spec[..., :d]
    p = (x.real ** 2 + x.imag ** 2).mean(dim=-1)  # [B, T]
    b, t = p.shape
    w = torch.empty_like(p)
    m = p[:, 0].clone()
    for i in range(t):
        w[:, i] = 1.0 / torch.sqrt(1e-10 + m.to(torch.float32).to(torch.float64))
        m = m + (p[:, i] - m) * MEAN_RATE
    re = (x.real.to(torch.float32) * w.to(torch.float32).unsqueeze(-1))
    im = (x.imag.to(torch.float32) * w.to(torch.float32).unsqueeze(-1))
    return re, im


def features(spec, d, far_spec=None):
    """All network inputs of a batch of spectra: erb [B,T,32], re/im [B,T,d],
    aux [B,T,34] (hints 0, far-end ERB features or 0)."""
    erb = erb_features(spec)
    re, im = df_features(spec, d)
    b, t, _ = erb.shape
    aux = torch.zeros(b, t, 2 + ERB_BANDS)
    if far_spec is not None:
        aux[:, :, 2:] = erb_features(far_spec)
    return erb, re, im, aux


class Config:
    def __init__(self, d=96, channels=64, hidden=512, layers=3, head=256, aux=32, lookahead=2):
        self.d, self.channels, self.hidden, self.layers = d, channels, hidden, layers
        self.head, self.aux, self.lookahead = head, aux, lookahead

    def as_dict(self):
        return dict(self.__dict__)


BUILTIN = Config()


class VexilorNet(nn.Module):
    """The native backend's network (no frequency path, no low band, no echo inputs)."""

    def __init__(self, cfg=BUILTIN):
        super().__init__()
        self.cfg = cfg
        c = cfg.channels
        self.erbc0 = nn.Conv1d(1, c, 3, padding=1)
        self.erbc1 = nn.Conv1d(c, c, 3, padding=1, stride=2)
        self.dfc0 = nn.Conv1d(2, c, 3, padding=1)
        self.dfc1 = nn.Conv1d(c, c, 3, padding=1, stride=2)
        self.slopes = nn.ParameterDict({k: nn.Parameter(torch.full((n,), 0.25)) for k, n in [
            ("erbc0", c), ("erbc1", c), ("dfc0", c), ("dfc1", c), ("aux", cfg.aux),
            ("erb1", cfg.head), ("df1", cfg.head)]})
        self.aux = nn.Linear(2 + ERB_BANDS, cfg.aux)
        erb_pos = -(-ERB_BANDS // 2)
        df_pos = -(-cfg.d // 2)
        self.fuse = nn.Linear(c * erb_pos + c * df_pos + cfg.aux, cfg.hidden)
        self.gru = nn.GRU(cfg.hidden, cfg.hidden, num_layers=cfg.layers, batch_first=True)
        self.lsnr = nn.Linear(cfg.hidden, 1)
        self.erb0 = nn.Linear(cfg.hidden, cfg.head)
        self.erb2 = nn.Linear(cfg.head, ERB_BANDS)
        self.df0 = nn.Linear(cfg.hidden, cfg.head)
        self.df2 = nn.Linear(cfg.head, 2 * TAPS * cfg.d)
        with torch.no_grad():
            # Start near the identity: open gains, deep filter passing tap 0.
            self.erb2.bias.fill_(2.0)
            self.df2.weight.mul_(0.1)
            self.df2.bias.zero_()
            self.df2.bias[: cfg.d] = 1.0

    @staticmethod
    def prelu(x, slope):
        return torch.where(x > 0, x, x * slope)

    def forward(self, erb, re, im, aux, state=None):
        """Inputs [B, T, .]; returns gains [B,T,32], df coefficients complex
        [B,T,5,d], lsnr [B,T], next state [layers, B, H]."""
        b, t, _ = erb.shape
        s = self.slopes
        x = erb.reshape(b * t, 1, ERB_BANDS)
        x = self.prelu(self.erbc0(x), s["erbc0"].view(1, -1, 1))
        x = self.prelu(self.erbc1(x), s["erbc1"].view(1, -1, 1))
        y = torch.stack([re, im], dim=2).reshape(b * t, 2, self.cfg.d)
        y = self.prelu(self.dfc0(y), s["dfc0"].view(1, -1, 1))
        y = self.prelu(self.dfc1(y), s["dfc1"].view(1, -1, 1))
        a = self.prelu(self.aux(aux.reshape(b * t, -1)), s["aux"])
        h = torch.tanh(self.fuse(torch.cat([x.flatten(1), y.flatten(1), a], dim=1)))
        h, state = self.gru(h.view(b, t, -1), state)
        h = h.reshape(b * t, -1)
        lsnr = self.lsnr(h).view(b, t) * 25.0 + 10.0
        g = torch.sigmoid(self.erb2(self.prelu(self.erb0(h), s["erb1"]))).view(b, t, ERB_BANDS)
        df = self.df2(self.prelu(self.df0(h), s["df1"])).view(b, t, 2, TAPS, self.cfg.d)
        coef = torch.complex(df[:, :, 0], df[:, :, 1])
        return g, coef, lsnr, state


def gain_floor(strength=1.0, max_attenuation_db=60.0):
    return 10.0 ** ((max_attenuation_db * strength) / -20.0)


def enhance_spectrum(spec, gains, coef, lookahead, floor=gain_floor()):
    """The engine's application of one batch of network outputs.

    spec [B,T,481] complex128 (the analysed input), gains [B,T,32], coef
    [B,T,5,d] complex; frame t's outputs act on the spectrum of frame
    t - lookahead. Returns the [B,T,481] spectra the engine synthesises.
    """
    b, t, _ = spec.shape
    d = coef.shape[-1]
    _, spread, uncovered = band_matrix()
    late = F.pad(spec, (0, 0, lookahead, 0))[:, :t]  # X_{t-L}, zero before the start
    real = spec.real.dtype
    g = gains.clamp(0.0, 1.0).clamp_min(floor).to(real)
    bin_gains = g @ torch.from_numpy(spread).to(real)
    bin_gains = torch.where(torch.from_numpy(uncovered), torch.ones_like(bin_gains), bin_gains)
    gained = late * bin_gains
    low = gained[..., :d]
    acc = torch.zeros_like(low)
    for k in range(TAPS):
        past = F.pad(low, (0, 0, k, 0))[:, :t]
        acc = acc + coef[:, :, k].to(low.dtype) * past
    limit_mag = late[..., :d].abs()
    mag = acc.abs()
    scale = torch.where(mag > limit_mag, limit_mag / mag.clamp_min(1e-30), torch.ones_like(mag))
    return torch.cat([acc * scale, gained[..., d:]], dim=-1)


def run_offline(net, noisy, far=None, floor=gain_floor()):
    """Engine output for [B, N] inputs, time-aligned (its delay cut off the front).

    Returns (enhanced [B, N] float32, lsnr). As the engine, the run starts from
    a zero state and empty running means.
    """
    delay = (net.cfg.lookahead + 1) * HOP
    x = F.pad(noisy, (0, delay))
    spec = analyze(x)
    far_spec = analyze(F.pad(far, (0, delay))) if far is not None else None
    with torch.no_grad():
        erb, re, im, aux = features(spec, net.cfg.d, far_spec)
    gains, coef, lsnr, _ = net(erb, re, im, aux)
    out = synthesize(enhance_spectrum(spec, gains, coef, net.cfg.lookahead, floor))
    return limit(out[:, delay:].float()), lsnr


# Export -----------------------------------------------------------------

def quantize_float(name, w, bits=8, block=QUANT_BLOCK):
    """A float [k, n] weight as the weight file's 8-bit blocks: per column and
    block of 32 inputs one scale (max |w| / 127), codes w / scale + 128."""
    assert bits == 8
    k, n = w.shape
    blocks = -(-k // block)
    padded = np.zeros((blocks * block, n), np.float64)
    padded[:k] = w
    v = padded.T.reshape(n, blocks, block)
    scale = np.abs(v).max(axis=2) / 127.0
    scale = np.where(scale > 0, scale, 1e-8).astype(np.float32)
    codes = np.clip(np.round(v / scale[:, :, None].astype(np.float64)), -127, 127) + 128
    quant = {"bits": bits, "block": block, "k": k, "n": n}
    return [vx.Tensor(name + "_nbits", codes.astype(np.uint8), quant),
            vx.Tensor(name + "_nbits_scales", scale.reshape(-1))]


def export_tensors(net):
    """The weight file's tensors of a trained network (dense layers of 32 inputs
    or more quantized)."""
    f32 = lambda t: t.detach().cpu().double().numpy().astype(np.float32)  # noqa: E731
    out = []
    s = net.slopes

    def conv(stem, layer, stride):
        out.extend([vx.Tensor("w_" + stem, f32(layer.weight), stride=stride),
                     vx.Tensor("b_" + stem, f32(layer.bias)),
                     vx.Tensor("a_" + stem, f32(s[stem]))])

    def dense(w, b, weight_kn, bias):
        out.append(vx.Tensor(b, f32(bias)))
        wk = weight_kn.detach().cpu().double().numpy()
        if wk.shape[0] >= QUANT_MIN_K:
            out.extend(quantize_float(w, wk))
        else:
            out.append(vx.Tensor(w, wk.astype(np.float32)))

    conv("erbc0", net.erbc0, 1)
    conv("erbc1", net.erbc1, 2)
    conv("dfc0", net.dfc0, 1)
    conv("dfc1", net.dfc1, 2)
    dense("w_aux", "b_aux", net.aux.weight.T, net.aux.bias)
    out.append(vx.Tensor("a_aux", f32(s["aux"])))
    dense("w_fuse", "b_fuse", net.fuse.weight.T, net.fuse.bias)
    for i in range(net.cfg.layers):
        dense(f"wih{i}", f"bih{i}", getattr(net.gru, f"weight_ih_l{i}").T, getattr(net.gru, f"bias_ih_l{i}"))
        dense(f"whh{i}", f"bhh{i}", getattr(net.gru, f"weight_hh_l{i}").T, getattr(net.gru, f"bias_hh_l{i}"))
    dense("w_lsnr", "b_lsnr", net.lsnr.weight.T, net.lsnr.bias)
    dense("w_erb0", "b_erb0", net.erb0.weight.T, net.erb0.bias)
    out.append(vx.Tensor("a_erb1", f32(s["erb1"])))
    dense("w_erb2", "b_erb2", net.erb2.weight.T, net.erb2.bias)
    dense("w_df0", "b_df0", net.df0.weight.T, net.df0.bias)
    out.append(vx.Tensor("a_df1", f32(s["df1"])))
    dense("w_df2", "b_df2", net.df2.weight.T, net.df2.bias)
    return out


def sidecar(cfg, name):
    return {"format": 1, "name": name, "lookahead_frames": cfg.lookahead,
            "state_size": cfg.layers * cfg.hidden, "df_bins": cfg.d}


def export(net, weights_path, sidecar_path, name):
    tensors = export_tensors(net)
    with open(weights_path, "wb") as f:
        f.write(vx.encode_weight_file(tensors))
    with open(sidecar_path, "w") as f:
        json.dump(sidecar(net.cfg, name), f, indent=1)
        f.write("\n")
    return tensors


def load_weight_file(net, blob):
    """Loads a weight file's (dequantized) values into `net`: the network as
    the engine runs it, for the match check and the quality runs."""
    table = vx.decode_weight_file(blob)
    dense_w = lambda w: torch.from_numpy(vx.dense_weight(table, w).astype(np.float64)).float()  # noqa: E731
    vec = lambda n: torch.from_numpy(table[n].array.astype(np.float32))  # noqa: E731
    with torch.no_grad():
        for stem in ("erbc0", "erbc1", "dfc0", "dfc1"):
            layer = getattr(net, stem)
            layer.weight.copy_(vec("w_" + stem))
            layer.bias.copy_(vec("b_" + stem))
            net.slopes[stem].copy_(vec("a_" + stem))
        for attr, w, b in (("aux", "w_aux", "b_aux"), ("fuse", "w_fuse", "b_fuse"),
                           ("lsnr", "w_lsnr", "b_lsnr"), ("erb0", "w_erb0", "b_erb0"),
                           ("erb2", "w_erb2", "b_erb2"), ("df0", "w_df0", "b_df0"),
                           ("df2", "w_df2", "b_df2")):
            layer = getattr(net, attr)
            layer.weight.copy_(dense_w(w).T)
            layer.bias.copy_(vec(b))
        for i in range(net.cfg.layers):
            getattr(net.gru, f"weight_ih_l{i}").copy_(dense_w(f"wih{i}").T)
            getattr(net.gru, f"weight_hh_l{i}").copy_(dense_w(f"whh{i}").T)
            getattr(net.gru, f"bias_ih_l{i}").copy_(vec(f"bih{i}"))
            getattr(net.gru, f"bias_hh_l{i}").copy_(vec(f"bhh{i}"))
        for k in ("aux", "erb1", "df1"):
            net.slopes[k].copy_(vec("a_" + k))
    return net


def config_of_sidecar(spec, table):
    channels = table["w_erbc0"].array.shape[0]
    hidden = table["b_fuse"].array.shape[0]
    layers = sum(1 for n in table if n.startswith("bih"))
    head = table["b_erb0"].array.shape[0]
    aux = table["b_aux"].array.shape[0]
    return Config(spec["df_bins"], channels, hidden, layers, head, aux, spec["lookahead_frames"])


def read_wav(path):
    """float32 mono samples of a 48 kHz WAV (16-bit PCM or 32-bit float)."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:4] == b"RIFF" and data[8:12] == b"WAVE", path
    pos, fmt, samples = 12, None, None
    while pos + 8 <= len(data):
        cid, size = data[pos:pos + 4], int.from_bytes(data[pos + 4:pos + 8], "little")
        body = data[pos + 8:pos + 8 + size]
        if cid == b"fmt ":
            fmt = (int.from_bytes(body[0:2], "little"), int.from_bytes(body[2:4], "little"),
                   int.from_bytes(body[14:16], "little"))
        elif cid == b"data":
            samples = body
        pos += 8 + size + (size & 1)
    tag, channels, bits = fmt
    assert channels == 1, path
    if tag == 3 or bits == 32:
        return np.frombuffer(samples, "<f4").copy()
    return np.frombuffer(samples, "<i2").astype(np.float32) / 32768.0


def write_wav(path, x, float32=False):
    x = np.asarray(x, np.float32)
    if float32:
        raw, tag, bits = x.astype("<f4").tobytes(), 3, 32
    else:
        raw, tag, bits = np.clip(np.round(x * 32768.0), -32768, 32767).astype("<i2").tobytes(), 1, 16
    block = bits // 8
    fmt = (tag.to_bytes(2, "little") + (1).to_bytes(2, "little") + RATE.to_bytes(4, "little")
           + (RATE * block).to_bytes(4, "little") + block.to_bytes(2, "little") + bits.to_bytes(2, "little"))
    body = b"WAVE" + b"fmt " + len(fmt).to_bytes(4, "little") + fmt + b"data" + len(raw).to_bytes(4, "little") + raw
    with open(path, "wb") as f:
        f.write(b"RIFF" + len(body).to_bytes(4, "little") + body)


def si_sdr(estimate, reference, eps=1e-9, cap=None):
    """Scale-invariant SDR in dB over the last axis (numpy or torch).

    With `cap` (dB, torch only), each item's value is held softly below it:
    a floor of 10^(-cap/10) of the target's energy joins the error. As a
    loss term uncapped, an item the network barely touches (clean speech at
    60 dB) has a gradient a thousand times that of a noisy one at 0 dB, since
    the decibel's slope is the inverse of the error; capped, an item near the
    cap pulls no harder than any other."""
    if isinstance(estimate, np.ndarray):
        ref = reference - reference.mean(-1, keepdims=True)
        est = estimate - estimate.mean(-1, keepdims=True)
        a = (est * ref).sum(-1, keepdims=True) / ((ref * ref).sum(-1, keepdims=True) + eps)
        t = a * ref
        return 10 * np.log10(((t * t).sum(-1) + eps) / (((est - t) ** 2).sum(-1) + eps))
    ref = reference - reference.mean(-1, keepdim=True)
    est = estimate - estimate.mean(-1, keepdim=True)
    a = (est * ref).sum(-1, keepdim=True) / ((ref * ref).sum(-1, keepdim=True) + eps)
    t = a * ref
    energy = (t * t).sum(-1)
    floor = 0 if cap is None else 10 ** (-cap / 10) * energy
    return 10 * torch.log10((energy + eps) / (((est - t) ** 2).sum(-1) + floor + eps))
