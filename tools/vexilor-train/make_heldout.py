#!/usr/bin/python3
"""Writes the held-out evaluation set: mixtures of held-out speakers only.

    /usr/bin/python3 tools/vexilor-train/make_heldout.py --corpus CORPUS_DIR --out HELDOUT_DIR
        [--count 30] [--seconds 4] [--seed 6501]
    /usr/bin/python3 tools/vexilor-train/make_heldout.py --corpus CORPUS_DIR --out RECORDED_DIR
        --recorded NOISE_DIR [--count 30] [--noise-only 10] [--seed 6901]

The second form writes the recorded set: held-out recorded speakers with
held-out recorded noise (make_noise.py), --count files per family and SNR
in equal shares of machines, ambience, impacts, babble (1..6 recorded
talkers of the held-out side, each in a room: talkers in data.py) and music
(the held-out music packages), and --count x 5 clean files of recorded
speech. Same file names; noises.txt names each file's family. Besides:
--noise-only files per family of the noise alone (noise_{i}.wav, family in
noises.txt: how much of it the model removes with nobody speaking), and in
narrowband/ the same kinds of files (a third as many) through a telephone's
band (8 kHz sampling, 300..3400 Hz), noisy and clean alike.

For each SNR of 0, 5 and 10 dB, --count pairs snr{S}_{i}_noisy.wav and
snr{S}_{i}_clean.wav (float WAV, 48 kHz); the noise is generated from seeds
the training stream never uses, babble from held-out speakers. Plus --count
clean_{i}.wav of dry held-out speech for the "leaves clean speech intact"
check. The mixtures are dry (no room): the reference is then the speech
itself and the comparison with the kit's suppressor, which does not
dereverberate, stays about noise.
"""

import argparse
import os
import sys

import numpy as np

import data
import vexilor_model as vm

GATE_FAMILIES = {"machines": "rec-machines", "ambience": "rec-ambience", "impacts": "rec-impacts",
                 "babble": "rec-talkers", "music": "rec-music"}


def write_recorded(corpus, out, seed, count, noise_only, length, band=None):
    """The recorded set's files in `out` (see the module's text)."""
    os.makedirs(out, exist_ok=True)
    shape = band or (lambda x: x)
    kinds = [(name, kind) for name, kind in GATE_FAMILIES.items() for _ in range(count)]
    lines, index = [], 0
    for snr in (0, 5, 10):
        for i, (name, kind) in enumerate(kinds):
            noisy, clean, _, _ = data.mixture(corpus, seed, index, length, snr_db=snr, reverb_share=0.0,
                                              far_share=0.0, kind=kind, recorded_speech=True)
            index += 1
            vm.write_wav(os.path.join(out, f"snr{snr}_{i:02d}_noisy.wav"), shape(noisy), float32=True)
            vm.write_wav(os.path.join(out, f"snr{snr}_{i:02d}_clean.wav"), shape(clean), float32=True)
            lines.append(f"snr{snr}_{i:02d} {name}")
    for i in range(len(kinds)):
        noisy, _, _, _ = data.mixture(corpus, seed + 1, i, length, snr_db=None, clean_share=1.0,
                                      reverb_share=0.0, far_share=0.0, recorded_speech=True)
        vm.write_wav(os.path.join(out, f"clean_{i:02d}.wav"), shape(noisy), float32=True)
    alone = [(name, kind) for name, kind in GATE_FAMILIES.items() for _ in range(noise_only)]
    for i, (name, kind) in enumerate(alone):
        noisy, _, _, info = data.mixture(corpus, seed + 2, i, length, snr_db=0, reverb_share=0.0,
                                         far_share=0.0, kind=kind, recorded_speech=True,
                                         noise_only_share=1.0)
        assert info["silent"]
        vm.write_wav(os.path.join(out, f"noise_{i:02d}.wav"), shape(noisy), float32=True)
        lines.append(f"noise_{i:02d} {name}")
    with open(os.path.join(out, "noises.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--corpus", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--count", type=int, default=30)
    parser.add_argument("--seconds", type=float, default=4.0)
    parser.add_argument("--seed", type=int)
    parser.add_argument("--recorded", metavar="NOISE_DIR")
    parser.add_argument("--noise-only", type=int, default=10,
                        help="recorded set: files of noise alone per family")
    args = parser.parse_args()
    recorded = args.recorded is not None
    if args.seed is None:
        # The recorded set's seeds (this one, +1, +2, and +10..+12 for the
        # narrowband pass) are its own: make_fixture.py draws the committed
        # fixtures from 6701, and a gate file drawn from a fixture's stream
        # would share its speech and noise draws.
        args.seed = 6901 if recorded else 6501
    length = int(args.seconds * vm.RATE) // vm.HOP * vm.HOP
    if recorded:
        corpus = data.Corpus(args.corpus, "held", args.recorded)
        missing = [k for k in ("machines", "ambience", "impacts", "music") if k not in corpus.noise]
        if missing:
            parser.error(f"--recorded: no held-out {', '.join(missing)} in {args.recorded} (make_noise.py)")
        write_recorded(corpus, args.out, args.seed, args.count, args.noise_only, length)
        write_recorded(corpus, os.path.join(args.out, "narrowband"), args.seed + 10, max(1, args.count // 3),
                       max(1, args.noise_only // 2), length, band=data.telephone)
        return 0
    # The first model's speakers and draws, so this set stays as it was.
    corpus = data.Corpus(args.corpus, "held", sources=("klettres", "espeak", "festival"),
                         synthetic_share=None)
    kinds = [None] * args.count
    os.makedirs(args.out, exist_ok=True)
    index = 0
    lines = []
    for snr in (0, 5, 10):
        for i, kind in enumerate(kinds):
            noisy, clean, _, info = data.mixture(corpus, args.seed, index, length, snr_db=snr,
                                                 reverb_share=0.0, far_share=0.0, kind=kind)
            index += 1
            vm.write_wav(os.path.join(args.out, f"snr{snr}_{i:02d}_noisy.wav"), noisy, float32=True)
            vm.write_wav(os.path.join(args.out, f"snr{snr}_{i:02d}_clean.wav"), clean, float32=True)
            lines.append(f"snr{snr}_{i:02d} {info['noise'].removeprefix('rec-')}")
    for i in range(len(kinds)):
        noisy, _, _, _ = data.mixture(corpus, args.seed + 1, i, length, snr_db=None, clean_share=1.0,
                                      reverb_share=0.0, far_share=0.0)
        vm.write_wav(os.path.join(args.out, f"clean_{i:02d}.wav"), noisy, float32=True)
    with open(os.path.join(args.out, "noises.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    sys.exit(main())
