#!/usr/bin/python3
"""Writes the recorded held-out mixtures the shipped-model test checks.

    /usr/bin/python3 tools/vexilor-train/make_fixture.py --corpus CORPUS_DIR --noise NOISE_DIR
        [--out tests/denoise/fixtures/vexilor_recorded] [--seconds 3] [--seed 6701]
    /usr/bin/python3 tools/vexilor-train/make_fixture.py --corpus CORPUS_DIR --noise NOISE_DIR --kind babble
    /usr/bin/python3 tools/vexilor-train/make_fixture.py --corpus CORPUS_DIR --noise NOISE_DIR --kind music

One mixture at 0 dB SNR, dry, drawn the way the recorded held-out set is, from
one package only so that the fixture carries one licence: warzone2100-data
(GPL-2+), its held-out tutorial speaker (recorded English sentences) over its
held-out machine sounds (base.wz audio/sfx: oil pump, power generator hum,
hover and tank engines). Neither was ever in the training split. Writes
OUT_noisy.wav and OUT_clean.wav (float WAV, 48 kHz) and prints the sounds used.

--kind babble: the same speaker over nearby talkers (data.talkers: 1..6
voices in rooms) of warzone2100-data's other held-out group of sentences
(the mission and console messages), at 5 dB SNR, to
tests/denoise/fixtures/vexilor_babble. --kind music: the same speaker over
warzone2100-music's original soundtrack (held out whole, GPL-2+ as the
package) at 0 dB, to tests/denoise/fixtures/vexilor_music.
"""

import argparse
import json
import os
import sys

import numpy as np

import data
import vexilor_model as vm

PACKAGE = "warzone2100-data"
SPEAKER = "warzone2100/tutorial"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--corpus", required=True)
    parser.add_argument("--noise", required=True)
    parser.add_argument("--kind", choices=("machines", "babble", "music"), default="machines")
    parser.add_argument("--out")
    parser.add_argument("--seconds", type=float, default=3.0)
    parser.add_argument("--seed", type=int, default=6701)
    args = parser.parse_args()
    if args.kind != "machines":
        return other_fixture(args)
    args.out = args.out or "tests/denoise/fixtures/vexilor_recorded"

    corpus = data.Corpus(args.corpus, "held", args.noise)
    speakers = [entry for entry in corpus.recorded if entry[0] == SPEAKER]
    if not speakers:
        sys.exit(f"{SPEAKER} is not a held-out speaker of {args.corpus}")
    corpus.recorded = speakers

    # The held-out machine bank, in the order make_noise.py wrote it, kept to
    # the one package's segments.
    with open(os.path.join(args.noise, "index.json")) as f:
        held = [s for s in json.load(f)["segments"] if s["split"] == "held" and s["family"] == "machines"]
    audio, offsets = corpus.noise["machines"]
    if len(held) != len(offsets) - 1:
        sys.exit("the noise index does not match the held-out machine bank")
    keep = [k for k, s in enumerate(held) if s["package"] == PACKAGE]
    pieces = [np.asarray(audio[offsets[k]:offsets[k + 1]]) for k in keep]
    corpus.noise["machines"] = (np.concatenate(pieces), np.cumsum([0] + [p.size for p in pieces]))

    length = int(args.seconds * vm.RATE) // vm.HOP * vm.HOP
    noisy, clean, _, info = data.mixture(corpus, args.seed, 0, length, snr_db=0, reverb_share=0.0,
                                         far_share=0.0, kind="rec-machines", recorded_speech=True)
    vm.write_wav(args.out + "_noisy.wav", noisy, float32=True)
    vm.write_wav(args.out + "_clean.wav", clean, float32=True)
    print(f"{args.out}_noisy.wav, {args.out}_clean.wav: {SPEAKER} over {info['noise']} at {info['snr']} dB")
    for path in sorted({held[k]["path"] for k in keep}):
        print("  noise from", path)


def other_fixture(args):
    """Babble or music under the tutorial speaker: the mixture made here as
    data.mixture makes a dry one, with the noise drawn from one package."""
    out = args.out or f"tests/denoise/fixtures/vexilor_{args.kind}"
    snr = 5.0 if args.kind == "babble" else 0.0
    corpus = data.Corpus(args.corpus, "held", args.noise)
    by_name = dict(corpus.recorded)
    if SPEAKER not in by_name or "warzone2100/messages" not in by_name:
        sys.exit(f"{SPEAKER} and warzone2100/messages must be held-out speakers of {args.corpus}")
    length = int(args.seconds * vm.RATE) // vm.HOP * vm.HOP
    rng = np.random.default_rng([args.seed, 1 if args.kind == "babble" else 2])
    speech = corpus.utterance(rng, length, speaker=(SPEAKER, by_name[SPEAKER]))
    if args.kind == "babble":
        corpus.recorded = [("warzone2100/messages", by_name["warzone2100/messages"])]
        noise = data.talkers(rng, length, corpus)
        sources = ["warzone2100-data: warzone2100/messages (talkers)"]
    else:
        with open(os.path.join(args.noise, "index.json")) as f:
            held = [s for s in json.load(f)["segments"] if s["split"] == "held" and s["family"] == "music"]
        audio, offsets = corpus.noise["music"]
        if len(held) != len(offsets) - 1:
            sys.exit("the noise index does not match the held-out music bank")
        keep = [k for k, s in enumerate(held)
                if s["package"] == "warzone2100-music" and "/original_soundtrack/" in s["path"]]
        pieces = [np.asarray(audio[offsets[k]:offsets[k + 1]]) for k in keep]
        corpus.noise["music"] = (np.concatenate(pieces), np.cumsum([0] + [p.size for p in pieces]))
        noise = data.recorded_noise(rng, length, corpus, "music")
        sources = sorted({held[k]["path"] for k in keep})
    noise = noise * (data.rms(speech) / data.rms(noise) * 10 ** (-snr / 20))
    noisy = speech + noise
    level = 10 ** (-30 / 20) / data.rms(noisy)
    level = min(level, 0.95 / float(np.abs(noisy).max()))
    vm.write_wav(out + "_noisy.wav", (noisy * level).astype(np.float32), float32=True)
    vm.write_wav(out + "_clean.wav", (speech * level).astype(np.float32), float32=True)
    print(f"{out}_noisy.wav, {out}_clean.wav: {SPEAKER} over {args.kind} at {snr} dB")
    for source in sources:
        print("  noise from", source)


if __name__ == "__main__":
    sys.exit(main())
