#!/usr/bin/python3
"""Writes the recorded held-out mixture the shipped-model test checks.

    /usr/bin/python3 tools/vexilor-train/make_fixture.py --corpus CORPUS_DIR --noise NOISE_DIR
        [--out tests/denoise/fixtures/vexilor_recorded] [--seconds 3] [--seed 6701]

One mixture at 0 dB SNR, dry, drawn the way the recorded held-out set is, from
one package only so that the fixture carries one licence: warzone2100-data
(GPL-2+), its held-out tutorial speaker (recorded English sentences) over its
held-out machine sounds (base.wz audio/sfx: oil pump, power generator hum,
hover and tank engines). Neither was ever in the training split. Writes
OUT_noisy.wav and OUT_clean.wav (float WAV, 48 kHz) and prints the sounds used.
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
    parser.add_argument("--out", default="tests/denoise/fixtures/vexilor_recorded")
    parser.add_argument("--seconds", type=float, default=3.0)
    parser.add_argument("--seed", type=int, default=6701)
    args = parser.parse_args()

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


if __name__ == "__main__":
    sys.exit(main())
