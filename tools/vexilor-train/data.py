"""Mixtures for training and evaluation, made on the fly from the corpus.

A mixture is speech (clips of one speaker strung together with short pauses,
optionally through a synthetic room; recorded speakers most of the time,
synthetic ones otherwise) plus noise at an SNR of -5 to 20 dB, at a random
level; some mixtures are clean speech, some (when asked) have long pauses
or no speech at all. The noise is recorded (segments of one family of
`make_noise.py`: machines, ambience, impacts, music, keys and clicks; or
made of recorded speakers and music: babble, 1..6 nearby talkers, a
television) or generated (white, pink, brown, randomly coloured,
mains hum with harmonics, fans, clicks and keyboard-like taps, babble of
any speakers), always of the same split as the speech. Training mixtures
also get slow level changes of the speech, clipping and the band limit of
an 8 or 16 kHz microphone. Each mixture is a pure function of (seed,
index), so a run is deterministic and resumes where it stopped without
storing any audio.

The target is the speech with its direct sound and early reflections (the
first 50 ms of the room response): the model removes noise and late
reverberation.
"""

import json
import os

import numpy as np

RATE = 48000


SYNTHETIC = ("espeak", "festival")
RECORDED_NOISE = ("machines", "ambience", "impacts", "music", "keyboard")
# The families added with music and keyboards (run 23 on) have no share
# unless given one, so a stream of earlier arguments draws what it drew.
LATER_FAMILIES = ("music", "keyboard")
# Noises made of the recorded banks and speakers: babble of many talkers,
# nearby talkers (1..6 voices, each in its own room), a television (a talker
# over music through a small loudspeaker's band).
MADE_NOISE = ("babble", "talkers", "tv")
SHARE_KEYS = RECORDED_NOISE + MADE_NOISE[1:]
# Generated noises, in the order the stream draws them ("babble": of any
# speakers of the split).
GENERATED_NOISE = ("white", "pink", "brown", "coloured", "hum", "fan", "clicks", "babble")


class Corpus:
    """The speakers of one split (\"train\" or \"held\"), grouped by source;
    with `noise_root`, also the recorded noise of that split. `sources`
    keeps only those sources; a `synthetic_share` of None draws a source,
    then one of its speakers, uniformly (the first model's stream, which the
    generated held-out set keeps)."""

    def __init__(self, root, split, noise_root=None, synthetic_share=0.3, sources=None):
        with open(os.path.join(root, "split.json")) as f:
            names = json.load(f)[split]
        self.speakers = {}
        for name in names:
            source, speaker = name.split("/", 1)
            if sources is not None and source not in sources:
                continue
            z = np.load(os.path.join(root, source, speaker.replace(" ", "_") + ".npz"))
            clips = (z["audio"], z["offsets"])
            if len(clips[1]) > 1:
                self.speakers.setdefault(source, []).append((name, clips))
        self.sources = sorted(self.speakers)
        self.recorded = [sp for src in self.sources if src not in SYNTHETIC for sp in self.speakers[src]]
        self.synthetic_share = synthetic_share
        self.babble_share = 0.17  # of the noises: babble of recorded speakers
        # Of the talkers (the `talkers` family), the share each in a room; the
        # rest are dry, as a caller is.
        self.talker_room_share = 0.8
        # Of the noises, per recorded family (0.17 each of the first three when
        # not set, none of the later ones) and for talkers and tv (none unless set).
        self.family_shares = {}
        self.noise = {}
        if noise_root:
            for family in RECORDED_NOISE:
                stem = os.path.join(noise_root, f"{split}_{family}")
                if os.path.exists(stem + ".audio.npy"):
                    self.noise[family] = (np.load(stem + ".audio.npy", mmap_mode="r"),
                                          np.load(stem + ".offsets.npy"))

    def speaker(self, rng, recorded=False):
        """A speaker: recorded (uniform over recorded speakers) unless the
        synthetic share is drawn (uniform over the synthetic sources)."""
        if self.synthetic_share is None:
            group = self.speakers[self.sources[rng.integers(len(self.sources))]]
            return group[rng.integers(len(group))]
        synthetic = [s for s in self.sources if s in SYNTHETIC]
        if not recorded and synthetic and rng.random() < self.synthetic_share:
            group = self.speakers[synthetic[rng.integers(len(synthetic))]]
            return group[rng.integers(len(group))]
        pool = self.recorded
        if not pool:
            group = self.speakers[self.sources[rng.integers(len(self.sources))]]
            return group[rng.integers(len(group))]
        return pool[rng.integers(len(pool))]

    def utterance(self, rng, length, speaker=None, recorded=False):
        """`length` samples of one speaker's speech (float32, peak about 0.9)."""
        if speaker is None:
            speaker = self.speaker(rng, recorded)
        _, (audio, offsets) = speaker
        out = np.zeros(length, np.float32)
        pos = int(rng.integers(0, RATE // 4))
        while pos < length:
            k = int(rng.integers(len(offsets) - 1))
            clip = audio[offsets[k]:offsets[k + 1]].astype(np.float32) / 32767.0
            if pos == 0 or rng.random() < 0.3:
                clip = clip[int(rng.integers(0, max(1, clip.size // 2))):]
            n = min(clip.size, length - pos)
            out[pos:pos + n] = clip[:n] * rng.uniform(0.6, 1.0)
            pos += n + int(rng.integers(RATE // 50, RATE // 3))
        return out


def rms(x):
    return float(np.sqrt(np.mean(x.astype(np.float64) ** 2) + 1e-20))


def shaped_noise(rng, n, slope_db_per_octave=0.0, random_shape=False):
    spec = np.fft.rfft(rng.standard_normal(n))
    f = np.fft.rfftfreq(n, 1.0 / RATE)
    f[0] = f[1]
    gain = (f / 1000.0) ** (slope_db_per_octave / 6.0206)
    if random_shape:
        # A smooth random spectral envelope: a few random peaks and dips in log frequency.
        logf = np.log2(f / 20.0)
        env = np.zeros_like(logf)
        for _ in range(int(rng.integers(2, 7))):
            centre = rng.uniform(0, 10)
            width = rng.uniform(0.3, 2.0)
            env += rng.uniform(-15, 15) * np.exp(-0.5 * ((logf - centre) / width) ** 2)
        gain = gain * 10 ** (env / 20)
    cut = rng.uniform(4000, 24000) if random_shape else 24000
    gain = gain * (1.0 / (1.0 + (f / cut) ** 8))
    return np.fft.irfft(spec * gain, n).astype(np.float32)


def hum(rng, n):
    t = np.arange(n) / RATE
    base = 50.0 if rng.random() < 0.5 else 60.0
    base *= rng.uniform(0.995, 1.005)
    x = np.zeros(n)
    for h in range(1, int(rng.integers(4, 30))):
        amp = rng.uniform(0.1, 1.0) / h ** rng.uniform(0.3, 1.5)
        x += amp * np.sin(2 * np.pi * base * h * t + rng.uniform(0, 2 * np.pi))
    x += shaped_noise(rng, n, -3.0) * rng.uniform(0.0, 0.3) * rms(x) / 1.0
    return x.astype(np.float32)


def fan(rng, n):
    x = shaped_noise(rng, n, rng.uniform(-6, 0), random_shape=True)
    t = np.arange(n) / RATE
    blade = rng.uniform(20, 200)
    for h in range(1, int(rng.integers(1, 6))):
        x += rms(x) * rng.uniform(0.1, 1.0) * np.sin(2 * np.pi * blade * h * t + rng.uniform(0, 6.3))
    x *= 1.0 + rng.uniform(0, 0.3) * np.sin(2 * np.pi * rng.uniform(0.2, 3) * t)
    return x.astype(np.float32)


def clicks(rng, n):
    x = np.zeros(n, np.float32)
    rate = rng.uniform(1, 12)  # taps per second
    count = rng.poisson(rate * n / RATE)
    for _ in range(count):
        at = int(rng.integers(0, n))
        length = int(rng.integers(48, 2400))
        burst = rng.standard_normal(length) * np.exp(-np.arange(length) / rng.uniform(20, 600))
        if rng.random() < 0.5:
            burst = np.convolve(burst, np.ones(int(rng.integers(1, 8))) / 4, mode="same")
        end = min(n, at + length)
        x[at:end] += (burst[: end - at] * rng.uniform(0.2, 1.0)).astype(np.float32)
    return x + shaped_noise(rng, n, -3.0) * 0.01


def babble(rng, n, corpus, recorded=False):
    x = np.zeros(n, np.float32)
    for _ in range(int(rng.integers(3, 8))):
        x += corpus.utterance(rng, n, recorded=recorded) * rng.uniform(0.3, 1.0)
    return x


def talkers(rng, n, corpus):
    """1..6 recorded talkers of the split, as people near a call are: each in
    a room of its own (a colleague across the desk, a group down the hall;
    `corpus.talker_room_share` of them, the rest dry), the nearest at up to
    the mixture's level (the SNR sets the sum's), the rest 0..15 dB under it.
    Long turns, not a crowd's steady murmur. The draw is the same whatever
    the share, so a stream's other draws do not move with it."""
    count = int(rng.integers(1, 7))
    x = np.zeros(n, np.float32)
    for k in range(count):
        voice = corpus.utterance(rng, n, recorded=True)
        if rng.random() < 0.5:
            # A turn: the talker speaks for part of the stretch only.
            keep = int(rng.uniform(0.3, 1.0) * n)
            at = int(rng.integers(0, n - keep + 1))
            gate = np.zeros(n, np.float32)
            gate[at:at + keep] = 1.0
            voice = voice * gate
        if rng.random() < corpus.talker_room_share:
            voice = convolve(voice, room(rng)[0])
        level = 1.0 if k == 0 else 10 ** (-rng.uniform(0, 15) / 20)
        x += voice / max(rms(voice), 1e-6) * level
    return x


def tv(rng, n, corpus):
    """A television or radio in the room: a recorded talker (of the split)
    over music of the split, through a small loudspeaker's band (about
    120 Hz..7 kHz) and a room."""
    voice = corpus.utterance(rng, n, recorded=True)
    bed = recorded_noise(rng, n, corpus, "music") if "music" in corpus.noise else shaped_noise(rng, n, -3.0)
    x = voice / max(rms(voice), 1e-6) + bed / max(rms(bed), 1e-6) * 10 ** (rng.uniform(-12, 6) / 20)
    spec = np.fft.rfft(x)
    f = np.fft.rfftfreq(n, 1.0 / RATE)
    lo, hi = rng.uniform(80, 250), rng.uniform(5000, 9000)
    spec *= 1.0 / np.sqrt(1.0 + (lo / np.maximum(f, 1.0)) ** 4) / np.sqrt(1.0 + (f / hi) ** 8)
    x = np.fft.irfft(spec, n).astype(np.float32)
    return convolve(x, room(rng)[0]) if rng.random() < 0.7 else x


def typing(rng, n, corpus):
    """Keys and mouse clicks (the keyboard bank) in a typist's rhythm: bursts
    of 2..10 keys a second with pauses, the occasional click at 0.2..1 a
    second, over a faint bed."""
    bank = corpus.noise["keyboard"]
    out = np.zeros(n, np.float32)
    pos = int(rng.integers(0, RATE // 2))
    rate = rng.uniform(2, 10)
    while pos < n:
        burst = int(rng.uniform(0.3, 3.0) * RATE)
        end = min(n, pos + burst)
        while pos < end:
            seg = segment(bank, rng)[: RATE // 2]
            stop = min(n, pos + seg.size)
            out[pos:stop] += seg[: stop - pos] * rng.uniform(0.3, 1.0)
            pos += int(rng.exponential(RATE / rate)) + RATE // 60
        pos += int(rng.uniform(0.2, 2.0) * RATE)
    return out + shaped_noise(rng, n, -3.0) * rng.uniform(0.001, 0.01)


def segment(bank, rng):
    audio, offsets = bank
    k = int(rng.integers(len(offsets) - 1))
    return np.asarray(audio[offsets[k]:offsets[k + 1]], dtype=np.float32) / 32767.0


def recorded_noise(rng, n, corpus, family):
    """`n` samples of one recorded family: steady families as segments strung
    end to end with short cross-fades from a random point; impacts as events
    at random times (0.5..6 a second) over a faint bed of another segment."""
    bank = corpus.noise[family]
    out = np.zeros(n, np.float32)
    if family == "impacts":
        count = max(1, rng.poisson(rng.uniform(0.5, 6) * n / RATE))
        for _ in range(count):
            seg = segment(bank, rng)[: int(rng.uniform(0.1, 2.0) * RATE)]
            at = int(rng.integers(0, n))
            end = min(n, at + seg.size)
            out[at:end] += seg[: end - at] * rng.uniform(0.2, 1.0)
        return out + shaped_noise(rng, n, -3.0) * rng.uniform(0.001, 0.02)
    fade = RATE // 50
    pos = 0
    first = True
    while pos < n:
        seg = segment(bank, rng)
        if first:
            seg = seg[int(rng.integers(0, max(1, seg.size - RATE))):]
            first = False
        seg = seg / max(rms(seg), 1e-6) * rng.uniform(0.5, 1.0)
        if seg.size > 2 * fade:
            ramp = np.linspace(0.0, 1.0, fade, dtype=np.float32)
            seg = seg.copy()
            seg[:fade] *= ramp
            seg[-fade:] *= ramp[::-1]
        take = min(seg.size, n - pos)
        out[pos:pos + take] += seg[:take]
        pos += max(take - fade, 1)
    return out


def noise_kinds(corpus):
    """(kind, weight): with recorded noise, about two thirds recorded."""
    generated = list(GENERATED_NOISE)
    if not corpus.noise:
        return [(k, 1.0) for k in generated]
    recorded = [(f"rec-{f}", corpus.family_shares.get(f, 0.0 if f in LATER_FAMILIES else 0.17))
                for f in corpus.noise] + [("rec-babble", corpus.babble_share)]
    recorded += [(f"rec-{k}", corpus.family_shares[k]) for k in ("talkers", "tv") if k in corpus.family_shares]
    rest = max(0.0, 1.0 - sum(w for _, w in recorded))
    return recorded + [(k, rest / len(generated)) for k in generated]


def pick(rng, kinds):
    w = np.array([w for _, w in kinds])
    if np.all(w == w[0]):
        return kinds[int(rng.integers(len(kinds)))][0]  # the draw of generated-only streams
    return kinds[int(rng.choice(len(kinds), p=w / w.sum()))][0]


def modulate(rng, x):
    """Slow level changes, so the noise is not stationary."""
    if rng.random() < 0.5:
        return x
    n = x.size
    points = int(rng.integers(2, 8))
    env = np.interp(np.arange(n), np.linspace(0, n, points), 10 ** (rng.uniform(-12, 3, points) / 20))
    return (x * env).astype(np.float32)


def noise(rng, n, corpus, kind=None):
    kinds = noise_kinds(corpus)
    first = kind or pick(rng, kinds)
    out = np.zeros(n, np.float32)
    for kind in [first] + ([pick(rng, kinds)] if kind is None and rng.random() < 0.35 else []):
        if kind == "rec-babble":
            x = babble(rng, n, corpus, recorded=True)
        elif kind == "rec-talkers":
            x = talkers(rng, n, corpus)
        elif kind == "rec-tv":
            x = tv(rng, n, corpus)
        elif kind == "rec-keyboard":
            x = typing(rng, n, corpus)
        elif kind.startswith("rec-"):
            x = recorded_noise(rng, n, corpus, kind[4:])
        elif kind == "white":
            x = shaped_noise(rng, n, 0.0)
        elif kind == "pink":
            x = shaped_noise(rng, n, -3.0)
        elif kind == "brown":
            x = shaped_noise(rng, n, -6.0)
        elif kind == "coloured":
            x = shaped_noise(rng, n, rng.uniform(-6, 3), random_shape=True)
        elif kind == "hum":
            x = hum(rng, n)
        elif kind == "fan":
            x = fan(rng, n)
        elif kind == "clicks":
            x = clicks(rng, n)
        else:
            x = babble(rng, n, corpus)
        x = modulate(rng, x)
        out += x / rms(x) * (1.0 if kind == first else rng.uniform(0.2, 1.0))
    return out, first


def room(rng, drr_db=None):
    """A synthetic room response: direct sound, sparse early reflections and an
    exponentially decaying diffuse tail; returns (full, early) responses.

    Left to itself the reflections carry 6..24 dB more energy than the direct
    sound (median 18): a voice across the room. `drr_db` scales them to that
    many dB under the direct sound instead: a talker near the microphone."""
    rt60 = rng.uniform(0.15, 0.9)
    length = int(rt60 * RATE)
    t = np.arange(length) / RATE
    tail = rng.standard_normal(length) * np.exp(-6.9 * t / rt60)
    onset = int(rng.uniform(0.002, 0.02) * RATE)
    tail[:onset] = 0
    tail *= rng.uniform(0.05, 0.4)
    h = tail
    h[0] = 1.0
    for _ in range(int(rng.integers(3, 10))):
        h[int(rng.integers(onset // 2 + 1, int(0.05 * RATE)))] += rng.uniform(-0.6, 0.6)
    if drr_db is not None:
        rest = float(np.sum(h[1:] ** 2))
        h[1:] *= np.sqrt(10 ** (-drr_db / 10) / max(rest, 1e-12))
    early = h.copy()
    cut = int(0.05 * RATE)
    early[cut:] = 0
    return h.astype(np.float32), early.astype(np.float32)


def convolve(x, h):
    n = x.size + h.size - 1
    size = 1 << (n - 1).bit_length()
    y = np.fft.irfft(np.fft.rfft(x, size) * np.fft.rfft(h, size), size)[: x.size]
    return y.astype(np.float32)


def band_limit(x, cut):
    """The band of a microphone sampled at 2 x `cut` and upsampled: nothing
    above `cut`, a short raised-cosine roll-off below it."""
    spec = np.fft.rfft(x)
    f = np.fft.rfftfreq(x.size, 1.0 / RATE)
    lo = 0.9 * cut
    gain = np.clip((cut - f) / (cut - lo), 0.0, 1.0)
    gain = 0.5 - 0.5 * np.cos(np.pi * gain)
    return np.fft.irfft(spec * gain, x.size).astype(np.float32)


def telephone(x):
    """A telephone's band at 48 kHz: 300..3400 Hz with steep skirts (what an
    8 kHz narrowband codec passes), as a call arriving through a gateway."""
    spec = np.fft.rfft(x.astype(np.float64))
    f = np.fft.rfftfreq(x.size, 1.0 / RATE)
    gain = 1.0 / np.sqrt(1.0 + (300.0 / np.maximum(f, 1.0)) ** 12) / np.sqrt(1.0 + (f / 3400.0) ** 24)
    return np.fft.irfft(spec * gain, x.size).astype(np.float32)


def level_changes(rng, n):
    points = int(rng.integers(2, 6))
    return np.interp(np.arange(n), np.linspace(0, n, points),
                     10 ** (rng.uniform(-8, 4, points) / 20)).astype(np.float32)


def pause(rng, speech):
    """The speech with a long stretch of silence (1..2 s, or up to 60 % of a
    shorter clip), faded in and out: the noise between a call's turns."""
    n = speech.size
    span = int(min(rng.uniform(1.0, 2.0) * RATE, 0.6 * n))
    at = int(rng.integers(0, n - span + 1))
    gate = np.ones(n, np.float32)
    gate[at:at + span] = 0.0
    fade = min(RATE // 50, span // 2)
    ramp = np.linspace(1.0, 0.0, fade, dtype=np.float32)
    if at >= fade:
        gate[at - fade:at] = ramp
    if at + span + fade <= n:
        gate[at + span:at + span + fade] = ramp[::-1]
    return speech * gate


def mixture(corpus, seed, index, length, snr_db=None, clean_share=0.08, reverb_share=0.35,
            far_share=0.3, kind=None, recorded_speech=False, augment=False, high_snr_share=0.0,
            noise_only_share=0.0, pause_share=0.0, near_share=0.0, direct_target=False,
            telephone_share=0.0):
    """(noisy, target, far_end or None, info) for mixture `index` of stream `seed`.

    `noise_only_share` of the noisy mixtures have no speech at all (target
    silence: info["silent"]), `pause_share` of the rest a long pause in the
    speech; both are drawn only when above zero, as `high_snr_share`.

    `kind` fixes the noise (e.g. \"rec-ambience\"), `recorded_speech` the
    speaker to a recorded one; `augment` adds, to a share of the mixtures,
    slow level changes of the speech (20 %), clipping (8 %) and a microphone
    band limit of 4 or 8 kHz (20 %, on the target too); `high_snr_share` of
    the noisy mixtures are at 25..45 dB SNR instead (drawn only when it is
    above zero, so streams without it are unchanged).

    `near_share` of the speakers in a room are near their microphone (the
    direct sound 3 dB under the reflections to 12 dB over them), as a caller
    at a headset or a laptop is, while nearby talkers stay across the room:
    without it a reverberant speaker sounds like the talkers the network is
    asked to remove. Drawn only when above zero, as `high_snr_share`.

    `direct_target` makes a speaker's target in a room the direct sound
    alone instead of the direct sound and the first 50 ms of reflections: a
    talker in a short room is mostly those reflections, so keeping them in
    the caller's target teaches the network to keep that talker too. It
    draws nothing, so the mixtures themselves are unchanged.

    `telephone_share` of the augmented mixtures come through a telephone's
    band (`telephone`, the whole mixture and its target alike), as a call
    through a gateway or a headset's narrowband link does: a television's
    talker is band-limited too, and without such callers the band alone
    reads as a voice to remove. Drawn only when above zero."""
    rng = np.random.default_rng([seed, index])
    speech = corpus.utterance(rng, length, recorded=recorded_speech)
    if pause_share > 0 and rng.random() < pause_share:
        speech = pause(rng, speech)
    if augment and rng.random() < 0.2:
        speech = speech * level_changes(rng, length)
    target = speech
    if rng.random() < reverb_share:
        near = near_share > 0 and rng.random() < near_share
        full, early = room(rng, rng.uniform(-3, 12) if near else None)
        wet = convolve(speech, full)
        target = speech * full[0] if direct_target else convolve(speech, early)
        g = 1.0 / max(np.abs(wet).max(), 1e-6) * 0.9
        speech, target = wet * g, target * g
    clean = snr_db is None and rng.random() < clean_share
    info = {"snr": None, "noise": None, "silent": False}
    if clean:
        noisy = speech.copy()
    else:
        n, kind = noise(rng, length, corpus, kind)
        snr = rng.uniform(-5, 20) if snr_db is None else snr_db
        if snr_db is None and high_snr_share > 0 and rng.random() < high_snr_share:
            snr = rng.uniform(25, 45)
        if noise_only_share > 0 and rng.random() < noise_only_share:
            # Nobody speaking: the level below is the noise's own.
            speech = target = np.zeros_like(speech)
            noisy = n.astype(np.float32)
            info = {"snr": None, "noise": kind, "silent": True}
        else:
            n = n * (rms(speech) / rms(n) * 10 ** (-snr / 20))
            noisy = speech + n
            info = {"snr": float(snr), "noise": kind, "silent": False}
    level = 10 ** (rng.uniform(-42, -18) / 20) / rms(noisy)
    peak = np.abs(noisy).max() * level
    if peak > 0.95:
        level *= 0.95 / peak
    noisy = (noisy * level).astype(np.float32)
    target = (target * level).astype(np.float32)
    if augment:
        if rng.random() < 0.08:
            # Clipped at a preamp: the peaks 1.5..10 dB above the clip level.
            c = float(np.abs(noisy).max()) * 10 ** (-rng.uniform(1.5, 10) / 20)
            noisy = np.clip(noisy, -c, c)
        if rng.random() < 0.2:
            cut = 4000.0 if rng.random() < 0.4 else 8000.0
            noisy, target = band_limit(noisy, cut), band_limit(target, cut)
        if telephone_share > 0 and rng.random() < telephone_share:
            noisy, target = telephone(noisy), telephone(target)
    far = None
    if rng.random() < far_share:
        far = corpus.utterance(rng, length) * 10 ** (rng.uniform(-30, -6) / 20)
    return noisy, target, far, info
