#!/usr/bin/python3
"""Trains the Vexilor network from scratch on mixtures made on the fly.

    nohup nice -n 0 /usr/bin/python3 tools/vexilor-train/train.py \
        --corpus CORPUS_DIR --run RUN_DIR [--seed 65] [--steps N] [--threads 6] &

Resumes from RUN_DIR/checkpoint.pt when it exists (weights, optimiser, step):
the mixture stream is a pure function of (seed, step), so a run cut anywhere
and resumed gives the same result as one that was not. A new run directory
starts from --init when given: a full checkpoint of another run, or the
compact form kept in the repository (export.py --compact: half-precision
weights, xz-compressed, no optimiser), whose optimiser moments are rebuilt by
--moment-warmup steps at a learning rate of zero on the mixtures just before
its step. Saves the checkpoint
every --save-minutes (atomically: a cut run never leaves a broken one) and
logs each --log-every steps to RUN_DIR/train.log. The network runs as the
engine runs it: 3-second sequences from a zero recurrent state and empty
running means, the engine's features, look-ahead and deep filter.

Loss: multi-resolution compressed spectral distance (magnitude and complex)
of the enhanced waveform to the target, plus a small negative SI-SDR term.
Every --val-every steps the same loss and the median SI-SDR gain on a fixed
set of held-out mixtures (held-out speakers and noise, drawn as the first
runs' stream drew them: the line every run since has printed) go to the log;
then the figures of a second fixed set, a group per noise family of the
stream and of clean speech, pauses and noise alone (family_validation_set):
the loss as trained, with the level and floor terms, each group's median
gain, the level, the speech frames' lowest tenth, the empty frames and how
far the noise alone is lowered.
"""

import argparse
import io
import json
import lzma
import math
import os
import sys
import time

import fastblas

fastblas.use_openblas(threads=6)

import numpy as np  # noqa: E402
import torch  # noqa: E402
import torch.nn.functional as F  # noqa: E402

import data  # noqa: E402
import vexilor_model as vm  # noqa: E402

SECONDS = 3.0
# Steps in a row whose gradient may be non-finite before a run gives up.
MAX_SKIPPED = 20


class Stream(torch.utils.data.IterableDataset):
    """Batches of mixtures from step `start` on, each a function of (seed, step, item)."""

    def __init__(self, corpus_dir, seed, start, batch, length, clean_share, noise_dir=None,
                 synthetic_share=0.3, high_snr_share=0.0, babble_share=0.17, family_shares=None,
                 noise_only_share=0.0, pause_share=0.0, near_share=0.0, direct_target=False,
                 telephone_share=0.0, talker_room_share=0.8):
        self.corpus_dir, self.seed, self.start, self.batch, self.length = corpus_dir, seed, start, batch, length
        self.clean_share, self.noise_dir, self.synthetic_share = clean_share, noise_dir, synthetic_share
        self.high_snr_share, self.babble_share = high_snr_share, babble_share
        self.family_shares = family_shares or {}
        self.noise_only_share, self.pause_share = noise_only_share, pause_share
        self.near_share, self.direct_target = near_share, direct_target
        self.telephone_share = telephone_share
        self.talker_room_share = talker_room_share

    def __iter__(self):
        torch.set_num_threads(1)
        info = torch.utils.data.get_worker_info()
        workers, worker = (info.num_workers, info.id) if info else (1, 0)
        corpus = data.Corpus(self.corpus_dir, "train", self.noise_dir, self.synthetic_share)
        corpus.babble_share = self.babble_share
        corpus.family_shares = self.family_shares
        corpus.talker_room_share = self.talker_room_share
        step = self.start + worker
        while True:
            noisy, target, far, has_far, clean, silent = [], [], [], [], [], []
            for i in range(self.batch):
                x, y, f, info = data.mixture(corpus, self.seed, step * self.batch + i, self.length,
                                            clean_share=self.clean_share,
                                            augment=self.noise_dir is not None,
                                            high_snr_share=self.high_snr_share,
                                            noise_only_share=self.noise_only_share,
                                            pause_share=self.pause_share,
                                            near_share=self.near_share,
                                            direct_target=self.direct_target,
                                            telephone_share=self.telephone_share)
                noisy.append(x)
                target.append(y)
                far.append(f if f is not None else np.zeros_like(x))
                has_far.append(f is not None)
                clean.append(info["noise"] is None)
                silent.append(info["silent"])
            yield step, torch.from_numpy(np.stack(noisy)), torch.from_numpy(np.stack(target)), \
                torch.from_numpy(np.stack(far)), torch.tensor(has_far), torch.tensor(clean), \
                torch.tensor(silent)
            step += workers


def stft_mag(x, n):
    spec = torch.stft(x, n, hop_length=n // 4, window=torch.hann_window(n), return_complex=True)
    return spec


def spectral_loss(y, s, c=0.3):
    total = 0.0
    for n in (256, 512, 1024, 2048):
        ys, ss = stft_mag(y, n), stft_mag(s, n)
        ym = ys.abs().clamp_min(1e-8)
        sm = ss.abs().clamp_min(1e-8)
        ymc, smc = ym ** c, sm ** c
        total = total + F.mse_loss(ymc, smc) + F.mse_loss(
            torch.view_as_real(ys * (ymc / ym)), torch.view_as_real(ss * (smc / sm)))
    return total


def level_loss(out, target, speaking):
    """The estimate's level against the target's, in dB, over the items with
    speech: SI-SDR cannot see a voice made quieter, so this term must. Huber
    with a 0.5 dB knee, divided by 10: a steady pull per dB past the knee."""
    if not bool(speaking.any()):
        return torch.zeros(())
    e_out = (out[speaking] ** 2).sum(-1)
    e_target = (target[speaking] ** 2).sum(-1)
    db = 10 * torch.log10((e_out + 1e-12) / (e_target + 1e-12))
    return F.huber_loss(db, torch.zeros_like(db), delta=0.5) / 10.0


def floor_loss(out, noisy, target, frame=vm.HOP, floor_db=-60.0):
    """Drives the frames where there is nothing to keep (the target 50 dB or
    more under the mixture: nobody speaking, or late reverberation) toward
    `floor_db`: their output's level against the input's, in dB, held at
    that floor and divided by 10, summed over those frames and divided by
    all frames, so a batch with few of them is not pushed harder per frame
    than one with many. At the engine's own floor (-60 dB) and a weight of
    2 the network learned to gate: a tenth of the speech frames of the
    validation set went to the floor within 250 steps (run 23's first
    start); a shallower floor leaves it no reason to."""
    n = out.shape[-1] // frame * frame
    e = lambda x: (x[:, :n].reshape(x.shape[0], -1, frame) ** 2).mean(-1)  # noqa: E731
    e_out, e_in, e_target = e(out), e(noisy), e(target)
    empty = (e_target < 1e-5 * e_in) & (e_in > 1e-12)
    if not bool(empty.any()):
        return torch.zeros(()), 0.0
    floor = 10 ** (floor_db / 10)
    db = 10 * torch.log10((e_out[empty] + floor * e_in[empty]) / e_in[empty])
    return db.sum() / 10.0 / e_in.numel(), float(db.detach().mean())


def enhance(net, noisy, far, has_far, target=None):
    """Training forward: the engine's pipeline in float32 with gradients.

    Returns the enhanced waveform and, given the target, the mean squared
    distance of the band gains' square roots from those of the ideal ratio
    mask (the target's band power over the mixture's, on the spectrum the
    gains act on): a direct per-band, per-frame signal for the gain head."""
    delay = (net.cfg.lookahead + 1) * vm.HOP
    x = F.pad(noisy, (0, delay))
    spec = vm.analyze(x)
    with torch.no_grad():
        far_spec = vm.analyze(F.pad(far, (0, delay)))
        erb, re, im, aux = vm.features(spec, net.cfg.d, far_spec)
        aux = aux * has_far.view(-1, 1, 1).float()
    gains, coef, lsnr, _ = net(erb, re, im, aux)
    out = vm.synthesize(vm.enhance_spectrum(spec.to(torch.complex64), gains, coef,
                                            net.cfg.lookahead))
    mask = torch.zeros(())
    if target is not None:
        with torch.no_grad():
            bands = torch.from_numpy(vm.band_matrix()[1]).to(spec.real.dtype).T
            clean = vm.analyze(F.pad(target, (0, delay)))
            ideal = ((clean.abs() ** 2 @ bands) / (spec.abs() ** 2 @ bands).clamp_min(1e-20)).sqrt()
            ideal = F.pad(ideal.clamp(0.0, 1.0), (0, 0, net.cfg.lookahead, 0))[:, :ideal.shape[1]]
        mask = F.mse_loss(gains.sqrt(), ideal.float().sqrt())
    return vm.limit(out[:, delay:].float()), mask


def parameter_groups(net, fan_in):
    """With fan_in > 0, each layer's learning rate is scaled by fan_in over its
    own fan-in (at most 1): Adam moves every weight by about the learning rate
    whatever its gradient, so a layer of 4,128 inputs moving together shifts
    its outputs some thirty times further per step than one of 128. At one
    rate for all, the fuse layer and the GRU saturate within a hundred steps
    and the network's output stops depending on its input."""
    if fan_in <= 0:
        return [{"params": list(net.parameters()), "scale": 1.0}]
    groups = {}
    for name, p in net.named_parameters():
        layer = name.rsplit(".", 1)[0]
        module = net.get_submodule(layer) if not name.startswith("slopes.") else None
        if isinstance(module, torch.nn.GRU):
            width = module.input_size if "_ih_" in name else module.hidden_size
        elif isinstance(module, torch.nn.Linear):
            width = module.in_features
        elif isinstance(module, torch.nn.Conv1d):
            width = module.in_channels * module.kernel_size[0]
        else:
            width = 1
        scale = min(1.0, fan_in / width)
        groups.setdefault(scale, []).append(p)
    return [{"params": ps, "scale": scale} for scale, ps in sorted(groups.items())]


def validation_set(args, length):
    """Fixed mixtures of the held-out split (speakers and recorded noise never
    trained on), drawn as the training stream draws them, from their own seed."""
    corpus = data.Corpus(args.corpus, "held", args.noise, args.synthetic_share)
    items = [data.mixture(corpus, args.val_seed, i, length, clean_share=0.0,
                          augment=args.noise is not None) for i in range(args.val_count)]
    batches = []
    for k in range(0, len(items), args.batch):
        chunk = items[k:k + args.batch]
        batches.append((torch.from_numpy(np.stack([x for x, _, _, _ in chunk])),
                        torch.from_numpy(np.stack([y for _, y, _, _ in chunk])),
                        torch.from_numpy(np.stack([f if f is not None else np.zeros_like(x)
                                                   for x, _, f, _ in chunk])),
                        torch.tensor([f is not None for _, _, f, _ in chunk])))
    return batches


# The second validation set: a group of --val-family-count mixtures for each
# noise family of the training stream, dry or in a room, at -5..20 dB, plus
# dry clean speech, speech with a long pause and the noise alone with nobody
# speaking (their noises drawn in turn from the families). Its draws depend
# on no training argument but the synthetic speakers' share, as the first
# set's, so two runs' lines compare.
VAL_FAMILIES = ("machines", "ambience", "impacts", "music", "keyboard", "babble", "talkers", "tv", "generated")
VAL_GROUPS = VAL_FAMILIES + ("clean", "pauses", "noise-only")
# The generated kinds but babble (the recorded speakers' babble is a family).
GENERATED = tuple(k for k in data.GENERATED_NOISE if k != "babble")


def family_validation_set(args, length):
    """(batches, groups): the second validation set, its mixtures drawn from
    --val-seed + 1 on the held-out split; groups names each item's group.
    A family whose bank the noise folder lacks (music, keyboard and the tv
    before run 23) is left out."""
    corpus = data.Corpus(args.corpus, "held", args.noise, args.synthetic_share)

    def available(family):
        if family == "generated":
            return True
        if family in ("babble", "talkers", "tv") and not corpus.recorded:
            return False
        return family in ("babble", "talkers") or ("music" if family == "tv" else family) in corpus.noise

    usable = [f for f in VAL_FAMILIES if available(f)]
    items, groups = [], []
    index = 0
    for group in [g for g in VAL_GROUPS if g in usable or g in ("clean", "pauses", "noise-only")]:
        for k in range(args.val_family_count):
            family = group if group in usable else usable[(index + k) % len(usable)]
            kind = GENERATED[(index + k) % len(GENERATED)] if family == "generated" else f"rec-{family}"
            # Clean speech as the gate has it, dry and as recorded: what comes
            # out should be what went in.
            x, y, f, info = data.mixture(corpus, args.val_seed + 1, index + k, length,
                                         clean_share=1.0 if group == "clean" else 0.0,
                                         kind=None if group == "clean" else kind,
                                         reverb_share=0.0 if group == "clean" else 0.35,
                                         augment=args.noise is not None and group != "clean",
                                         noise_only_share=1.0 if group == "noise-only" else 0.0,
                                         pause_share=1.0 if group == "pauses" else 0.0)
            assert (group == "clean") == (info["noise"] is None) and (group == "noise-only") == info["silent"]
            items.append((x, y, f, info))
            groups.append(group)
        index += args.val_family_count
    batches = []
    for k in range(0, len(items), args.batch):
        chunk = items[k:k + args.batch]
        batches.append((torch.from_numpy(np.stack([x for x, _, _, _ in chunk])),
                        torch.from_numpy(np.stack([y for _, y, _, _ in chunk])),
                        torch.from_numpy(np.stack([f if f is not None else np.zeros_like(x)
                                                   for x, _, f, _ in chunk])),
                        torch.tensor([f is not None for _, _, f, _ in chunk]),
                        torch.tensor([i["noise"] is None for _, _, _, i in chunk]),
                        torch.tensor([i["silent"] for _, _, _, i in chunk])))
    return batches, groups


def frame_energies(x, frame=vm.HOP):
    n = x.shape[-1] // frame * frame
    return (x[:, :n].double().reshape(x.shape[0], -1, frame) ** 2).mean(-1)


def validate_families(net, batches, groups, args):
    """The second validation set's figures: the loss as trained (level and
    floor terms too) and, per group, what the gate asks of a model: the
    median SI-SDR gain of each noise family and of the paused speech, the
    clean speech's SI-SDR (median and lowest) and level, how far the noise
    alone is lowered; and over every speaking item, the level against the
    target, the lowest tenth of the speech frames (a network that learns to
    gate closes on those first) and the frames with nothing to keep."""
    net.eval()
    losses, by_group = [], {}
    levels, speech_frames, empty_frames = [], [], []
    clean_levels = []
    at = 0
    with torch.no_grad():
        for noisy, target, far, has_far, clean, silent in batches:
            out, mask = enhance(net, noisy, far, has_far, target if args.mask_weight else None)
            loss, _ = loss_of(out, mask, noisy, target, clean, silent, args)
            losses.append(float(loss))
            gain = (vm.si_sdr(out, target) - vm.si_sdr(noisy, target)).tolist()
            kept = vm.si_sdr(out, target).tolist()
            e_out, e_in, e_target = frame_energies(out), frame_energies(noisy), frame_energies(target)
            for i in range(noisy.shape[0]):
                group = groups[at + i]
                if bool(silent[i]):
                    value = 10 * math.log10((float(e_in[i].sum()) + 1e-20) / (float(e_out[i].sum()) + 1e-20))
                else:
                    value = kept[i] if group == "clean" else gain[i]
                    db = 10 * math.log10((float((out[i].double() ** 2).sum()) + 1e-12) /
                                         (float((target[i].double() ** 2).sum()) + 1e-12))
                    levels.append(db)
                    if group == "clean":
                        clean_levels.append(db)
                    speech = e_target[i] >= 0.1 * e_in[i]
                    if bool(speech.any()):
                        speech_frames.extend((10 * torch.log10((e_out[i][speech] + 1e-20) /
                                                               e_target[i][speech])).tolist())
                by_group.setdefault(group, []).append(value)
                empty = (e_target[i] < 1e-5 * e_in[i]) & (e_in[i] > 1e-12)
                if bool(empty.any()):
                    empty_frames.extend((10 * torch.log10((e_out[i][empty] + 1e-20) / e_in[i][empty])).tolist())
            at += noisy.shape[0]
    net.train()
    return {"loss": float(np.mean(losses)),
            "gains": {g: float(np.median(v)) for g, v in by_group.items() if g not in ("clean", "noise-only")},
            "families": float(np.median([x for g, v in by_group.items() if g in VAL_FAMILIES for x in v])),
            "clean": (float(np.median(by_group.get("clean", [0.0]))), float(np.min(by_group.get("clean", [0.0])))),
            "clean_level": float(np.median(clean_levels)) if clean_levels else 0.0,
            "lowered": float(np.median(by_group["noise-only"])) if "noise-only" in by_group else 0.0,
            "level": float(np.mean(levels)) if levels else 0.0,
            "speech_p10": float(np.percentile(speech_frames, 10)) if speech_frames else 0.0,
            "empty": float(np.mean(empty_frames)) if empty_frames else 0.0}


def family_lines(step, r):
    """The second validation set's two log lines."""
    gains = " ".join(f"{g} {v:+.2f}" for g, v in r["gains"].items())
    return (f"validation families step {step} loss {r['loss']:.4f} si-sdr gain {r['families']:.2f} dB "
            f"level {r['level']:+.2f} dB speech frames p10 {r['speech_p10']:+.1f} dB "
            f"empty {r['empty']:+.1f} dB noise alone lowered {r['lowered']:.1f} dB "
            f"clean {r['clean'][0]:.1f} / lowest {r['clean'][1]:.1f} dB, level {r['clean_level']:+.2f} dB\n"
            f"validation gains step {step} {gains} dB")


def validate(net, batches, args):
    """Mean loss (as trained) and mean SI-SDR gain over the validation set."""
    net.eval()
    losses, gains = [], []
    with torch.no_grad():
        for noisy, target, far, has_far in batches:
            out, mask = enhance(net, noisy, far, has_far, target if args.mask_weight else None)
            sdr = vm.si_sdr(out, target)
            loss = (spectral_loss(out, target) - args.sisdr_weight * vm.si_sdr(out, target, cap=args.sisdr_cap).mean() +
                    args.mask_weight * mask)
            losses.append(float(loss))
            gains.extend((sdr - vm.si_sdr(noisy, target)).tolist())
    net.train()
    return float(np.mean(losses)), float(np.median(gains))


def save(path, net, opt, step, args):
    # A checkpoint is what a resumed run and every export trust: one whose
    # weights are not finite would replace the last good one for nothing.
    if not all(torch.isfinite(p).all() for p in net.state_dict().values() if p.is_floating_point()):
        raise RuntimeError(f"step {step}: the weights are not finite; {path} is kept as it was")
    tmp = path + ".tmp"
    torch.save({"model": net.state_dict(), "optimizer": opt.state_dict(), "step": step,
                "config": net.cfg.as_dict(), "args": vars(args)}, tmp)
    os.replace(tmp, path)


XZ_MAGIC = b"\xfd7zXZ\x00"


def load_checkpoint(path, step=0):
    """A full checkpoint (torch.save of train.py), the compact form
    (export.py --compact: the same dictionary, xz-compressed, weights in half
    precision and no optimiser) or, with no checkpoint at all, the engine's
    weight file (MODEL.vexilor beside its MODEL.json: the 8-bit weights as the
    engine runs them, at `step`). Weights come back in float32."""
    with open(path, "rb") as f:
        blob = f.read()
    if blob.startswith(vm.vx.MAGIC):
        with open(os.path.splitext(path)[0] + ".json") as f:
            spec = json.load(f)
        cfg = vm.config_of_sidecar(spec, vm.vx.decode_weight_file(blob))
        net = vm.load_weight_file(vm.VexilorNet(cfg), blob)
        return {"model": {k: v.float() for k, v in net.state_dict().items()}, "step": step,
                "config": cfg.as_dict()}
    if blob.startswith(XZ_MAGIC):
        blob = lzma.decompress(blob)
    ckpt = torch.load(io.BytesIO(blob))
    ckpt["model"] = {k: v.float() for k, v in ckpt["model"].items()}
    return ckpt


def rebuild_moments(net, opt, stream, count, args):
    """Fills Adam's moments from `count` batches at a learning rate of zero:
    AdamW then moves no weight (its decay is scaled by the rate too), so the
    run goes on from the checkpoint's weights with moments of the mixtures
    just before its step, as a short warm-up of the optimiser alone."""
    loader = torch.utils.data.DataLoader(stream, batch_size=None, num_workers=args.workers,
                                         prefetch_factor=4 if args.workers else None)
    for group in opt.param_groups:
        group["lr"] = 0.0
    done = 0
    net.train()
    for _, noisy, target, far, has_far, clean, silent in loader:
        if done >= count:
            break
        loss, _ = training_loss(net, noisy, target, far, has_far, clean, silent, args)
        opt.zero_grad()
        loss.backward()
        torch.nn.utils.clip_grad_norm_(net.parameters(), 1.0)
        opt.step()
        done += 1
    return done


def training_loss(net, noisy, target, far, has_far, clean, silent, args):
    """The loss of one batch and its parts (loss, spectral, SI-SDR, mask,
    level in dB, noise-only frames' level in dB) for the log."""
    out, mask = enhance(net, noisy, far, has_far, target if args.mask_weight else None)
    return loss_of(out, mask, noisy, target, clean, silent, args)


def loss_of(out, mask, noisy, target, clean, silent, args):
    """training_loss's terms from the network's output and mask distance."""
    spec = spectral_loss(out, target)
    speaking = ~silent
    sdr = vm.si_sdr(out[speaking], target[speaking]).mean() if bool(speaking.any()) else torch.zeros(())
    rewarded = vm.si_sdr(out, target) if args.sisdr_cap is None else vm.si_sdr(out, target, cap=args.sisdr_cap)
    weight = torch.full_like(rewarded, args.sisdr_weight)
    if args.clean_sisdr_weight is not None:
        weight = torch.where(clean, torch.full_like(weight, args.clean_sisdr_weight), weight)
    # A silent target has no SI-SDR: those items are taught by the spectral,
    # mask and floor terms alone.
    weight = torch.where(silent, torch.zeros_like(weight), weight)
    rewarded = torch.where(silent, torch.zeros_like(rewarded), rewarded)
    loss = spec - (weight * rewarded).mean() + args.mask_weight * mask
    if args.onset_sisdr_weight and bool(clean.any()):
        # A clean stream's first second, its first word's onset after
        # silence: where the running means start from the first frame.
        first = min(out.shape[-1], vm.RATE)
        onset = vm.si_sdr(out[clean, :first], target[clean, :first], cap=args.sisdr_cap)
        loss = loss - args.onset_sisdr_weight * onset.sum() / out.shape[0]
    level_db = 0.0
    if args.level_weight:
        loss = loss + args.level_weight * level_loss(out, target, speaking)
        with torch.no_grad():
            if bool(speaking.any()):
                level_db = float((10 * torch.log10(((out[speaking] ** 2).sum(-1) + 1e-12) /
                                                   ((target[speaking] ** 2).sum(-1) + 1e-12))).mean())
    empty_db = 0.0
    if args.floor_weight:
        term, empty_db = floor_loss(out, noisy, target, floor_db=args.floor_db)
        loss = loss + args.floor_weight * term
    return loss, (float(loss), float(spec), float(sdr), float(mask), level_db, empty_db)


def learning_rate(step, args):
    if args.restart_at is not None and step >= args.restart_at:
        # Warm restart of a continued run: from the floor back up to --lr over
        # --restart-warmup steps, then a cosine to the floor at --steps.
        floor = 0.1 * args.lr
        if step < args.restart_at + args.restart_warmup:
            return floor + (args.lr - floor) * (step - args.restart_at + 1) / args.restart_warmup
        start = args.restart_at + args.restart_warmup
        span = max(1, args.steps - start)
        return floor + (args.lr - floor) * 0.5 * (1 + math.cos(math.pi * min(1.0, (step - start) / span)))
    if step < args.warmup:
        return args.lr * (step + 1) / args.warmup
    if step < args.decay_from:
        return args.lr
    span = max(1, args.steps - args.decay_from)
    return args.lr * (0.1 + 0.9 * 0.5 * (1 + math.cos(math.pi * min(1.0, (step - args.decay_from) / span))))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--corpus", required=True)
    parser.add_argument("--run", required=True)
    parser.add_argument("--seed", type=int, default=65)
    parser.add_argument("--steps", type=int, default=4000)
    parser.add_argument("--decay-from", type=int, default=3000)
    parser.add_argument("--warmup", type=int, default=100)
    parser.add_argument("--lr", type=float, default=1e-3)
    parser.add_argument("--batch", type=int, default=8)
    parser.add_argument("--threads", type=int, default=6)
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--save-minutes", type=float, default=5.0)
    parser.add_argument("--log-every", type=int, default=10)
    parser.add_argument("--sisdr-weight", type=float, default=0.01)
    parser.add_argument("--sisdr-cap", type=float, default=None,
                        help="dB: hold each item's rewarded SI-SDR softly below this (default: no cap)")
    parser.add_argument("--clean-sisdr-weight", type=float, default=None,
                        help="SI-SDR weight of the clean mixtures (default: --sisdr-weight): the "
                        "few clean items the network cuts, quiet onsets after silence at a "
                        "stream's start, pull harder without moving the noisy ones")
    parser.add_argument("--onset-sisdr-weight", type=float, default=0.0,
                        help="weight of a further SI-SDR term over each clean mixture's first second")
    parser.add_argument("--clean-share", type=float, default=0.08)
    parser.add_argument("--mask-weight", type=float, default=0.0)
    parser.add_argument("--lr-fan-in", type=int, default=0)
    parser.add_argument("--noise", help="recorded noise made by make_noise.py (and the training "
                        "augmentations); without it, generated noise only")
    parser.add_argument("--synthetic-share", type=float, default=0.3,
                        help="share of mixtures whose speaker is synthetic")
    parser.add_argument("--restart-at", type=int, default=None,
                        help="warm restart at this step: up to --lr over --restart-warmup steps, "
                        "then a cosine to a tenth of it at --steps (--decay-from is then unused)")
    parser.add_argument("--restart-warmup", type=int, default=50)
    parser.add_argument("--high-snr-share", type=float, default=0.0,
                        help="share of the noisy mixtures at 25..45 dB SNR, so near-clean speech "
                        "is left as it is")
    parser.add_argument("--babble-share", type=float, default=0.17,
                        help="weight of babble of recorded speakers among the noises (the three "
                        "recorded families have 0.17 each; the generated kinds share the rest)")
    parser.add_argument("--family-shares", default="",
                        help="shares of the recorded families among the training noises, e.g. "
                             "impacts=0.27,machines=0.12 (0.17 each otherwise; validation keeps 0.17)")
    parser.add_argument("--val-every", type=int, default=250)
    parser.add_argument("--val-count", type=int, default=32)
    parser.add_argument("--val-seed", type=int, default=7001)
    parser.add_argument("--val-family-count", type=int, default=8,
                        help="mixtures per group of the second validation set (each noise family, clean "
                        "speech, speech with a pause, noise alone), drawn from --val-seed + 1; 0: none")
    parser.add_argument("--noise-only-share", type=float, default=0.0,
                        help="share of the noisy mixtures with nobody speaking (target silence)")
    parser.add_argument("--pause-share", type=float, default=0.0,
                        help="share of the speaking mixtures with a long pause (1..2 s)")
    parser.add_argument("--near-room-share", type=float, default=0.0,
                        help="share of the reverberant speakers near their microphone (the direct sound "
                        "-3..12 dB against the reflections); nearby talkers stay across the room")
    parser.add_argument("--telephone-share", type=float, default=0.0,
                        help="share of the augmented mixtures through a telephone's band, "
                        "300..3400 Hz (data.mixture)")
    parser.add_argument("--talker-room-share", type=float, default=0.8,
                        help="share of the nearby talkers (the talkers family) each in a room of its own; "
                        "the rest are dry, as a caller is")
    parser.add_argument("--direct-target", action="store_true",
                        help="a speaker in a room is kept as its direct sound alone (no early reflections)")
    parser.add_argument("--level-weight", type=float, default=0.0,
                        help="weight of the term on the estimate's level against the target's (dB)")
    parser.add_argument("--floor-weight", type=float, default=0.0,
                        help="weight of the term driving frames with nothing to keep to the gain floor")
    parser.add_argument("--floor-db", type=float, default=-60.0,
                        help="where the floor term stops pulling (dB of output against input); the "
                        "engine's own floor is -60 dB, a shallower one leaves the network room")
    parser.add_argument("--init", help="for a new run directory: the checkpoint to start from (a full "
                        "one, the repository's compact one, or a weight file MODEL.vexilor beside its "
                        "MODEL.json)")
    parser.add_argument("--init-step", type=int, default=0,
                        help="the step a weight file given to --init stands at (its schedule's)")
    parser.add_argument("--moment-warmup", type=int, default=50,
                        help="steps at a zero learning rate that rebuild the optimiser's moments when "
                        "the checkpoint has none (the compact form)")
    parser.add_argument("--lookahead", type=int, default=None,
                        help="frames of look-ahead (1..8); a resumed run keeps its checkpoint's "
                             "unless this is given, the weights' shapes do not depend on it")
    args = parser.parse_args()
    torch.set_num_threads(args.threads)
    os.makedirs(args.run, exist_ok=True)
    ckpt_path = os.path.join(args.run, "checkpoint.pt")
    log = open(os.path.join(args.run, "train.log"), "a")

    torch.manual_seed(args.seed)
    source = ckpt_path if os.path.exists(ckpt_path) else args.init
    ckpt = load_checkpoint(source, args.init_step) if source else None
    cfg = vm.Config(**ckpt["config"]) if ckpt and "config" in ckpt else vm.Config()
    if args.lookahead is not None:
        if not 1 <= args.lookahead <= 8:
            parser.error("--lookahead: the engine takes 1..8 frames")
        cfg.lookahead = args.lookahead
    net = vm.VexilorNet(cfg)
    opt = torch.optim.AdamW(parameter_groups(net, args.lr_fan_in), lr=args.lr, weight_decay=1e-4)
    step = 0
    if ckpt:
        net.load_state_dict(ckpt["model"])
        step = ckpt["step"]
        if "optimizer" in ckpt:
            opt.load_state_dict(ckpt["optimizer"])
        print(f"resumed at step {step} from {source}", file=log, flush=True)
    print(json.dumps({"start": step, **vars(args)}), file=log, flush=True)

    length = int(SECONDS * vm.RATE) // vm.HOP * vm.HOP
    shares = {k: float(v) for k, v in (item.split("=") for item in args.family_shares.split(",") if item)}
    unknown = set(shares) - set(data.SHARE_KEYS)
    if unknown:
        parser.error(f"--family-shares: no recorded family {', '.join(sorted(unknown))}")

    def stream_from(start):
        return Stream(args.corpus, args.seed, start, args.batch, length, args.clean_share, args.noise,
                      args.synthetic_share, args.high_snr_share, args.babble_share, shares,
                      args.noise_only_share, args.pause_share, args.near_room_share, args.direct_target,
                      args.telephone_share, args.talker_room_share)

    if ckpt and "optimizer" not in ckpt:
        count = min(args.moment_warmup, step)
        done = rebuild_moments(net, opt, stream_from(step - count), count, args)
        print(f"optimiser moments rebuilt over steps {step - count}..{step - 1} ({done} batches, "
              f"learning rate 0)", file=log, flush=True)
        save(ckpt_path, net, opt, step, args)
    stream = stream_from(step)
    val = validation_set(args, length) if args.val_every > 0 else []
    families = family_validation_set(args, length) if args.val_every > 0 and args.val_family_count > 0 else None

    def validation(step):
        loss, gain = validate(net, val, args)
        print(f"validation step {step} loss {loss:.4f} si-sdr gain {gain:.2f} dB", file=log, flush=True)
        if families:
            print(family_lines(step, validate_families(net, *families, args)), file=log, flush=True)

    if val and step % args.val_every == 0:
        validation(step)
    loader = torch.utils.data.DataLoader(stream, batch_size=None, num_workers=args.workers,
                                         prefetch_factor=4 if args.workers else None)
    last_save = time.time()
    started = time.time()
    running = []
    skipped = 0
    net.train()
    for batch_step, noisy, target, far, has_far, clean, silent in loader:
        assert batch_step == step, (batch_step, step)
        if step >= args.steps:
            break
        for group in opt.param_groups:
            group["lr"] = learning_rate(step, args) * group.get("scale", 1.0)
        loss, parts = training_loss(net, noisy, target, far, has_far, clean, silent, args)
        opt.zero_grad()
        loss.backward()
        norm = torch.nn.utils.clip_grad_norm_(net.parameters(), 1.0)
        step += 1
        if not torch.isfinite(norm):
            # One batch whose loss or gradient is not finite would turn every
            # weight and both of Adam's moments into NaN for good: the step is
            # left out (its batch drawn, so the stream stays the same), and a
            # run that keeps failing stops with its last good checkpoint.
            skipped += 1
            print(f"skipped step {step - 1}: loss {parts[0]:.4g}, gradient norm {float(norm):.4g} "
                  f"(spec {parts[1]:.4g} si-sdr {parts[2]:.4g} mask {parts[3]:.4g} level {parts[4]:.4g} "
                  f"empty {parts[5]:.4g})", file=log, flush=True)
            if skipped > MAX_SKIPPED:
                raise RuntimeError(f"{skipped} steps in a row without a finite gradient (last {step - 1})")
        else:
            skipped = 0
            opt.step()
            running.append(parts[:3] + (float(norm),) + parts[3:])
        if step % args.log_every == 0 and running:
            m = np.mean(running, axis=0)
            running = []
            rate = (time.time() - started) / max(1, step - stream.start)
            print(f"step {step} loss {m[0]:.4f} spec {m[1]:.4f} si-sdr {m[2]:.2f} dB grad {m[3]:.2f} "
                  f"mask {m[4]:.4f} level {m[5]:+.2f} dB empty {m[6]:+.1f} dB "
                  f"lr {learning_rate(step, args):.2e} {rate:.2f} s/step", file=log, flush=True)
        if val and step % args.val_every == 0:
            validation(step)
        if time.time() - last_save > args.save_minutes * 60:
            save(ckpt_path, net, opt, step, args)
            last_save = time.time()
            print(f"saved step {step}", file=log, flush=True)
    save(ckpt_path, net, opt, step, args)
    print(f"done at step {step}", file=log, flush=True)


if __name__ == "__main__":
    sys.exit(main())
