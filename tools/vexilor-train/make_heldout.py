#!/usr/bin/python3
"""Writes the held-out evaluation set: mixtures of held-out speakers only.

    /usr/bin/python3 tools/vexilor-train/make_heldout.py --corpus CORPUS_DIR --out HELDOUT_DIR
        [--count 30] [--seconds 4] [--seed 6501]
    /usr/bin/python3 tools/vexilor-train/make_heldout.py --corpus CORPUS_DIR --out RECORDED_DIR
        --recorded NOISE_DIR [--count 30] [--seed 6601]

The second form writes the recorded set: held-out recorded speakers with
held-out recorded noise (make_noise.py), --count files per family
(machines, ambience, impacts, babble of recorded speakers) and SNR, and
--count x 4 clean files of recorded speech. Same file names; noises.txt
names each file's family.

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

import data
import vexilor_model as vm


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--corpus", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--count", type=int, default=30)
    parser.add_argument("--seconds", type=float, default=4.0)
    parser.add_argument("--seed", type=int)
    parser.add_argument("--recorded", metavar="NOISE_DIR")
    args = parser.parse_args()
    recorded = args.recorded is not None
    if args.seed is None:
        args.seed = 6601 if recorded else 6501
    if recorded:
        corpus = data.Corpus(args.corpus, "held", args.recorded)
        families = [f"rec-{f}" for f in data.RECORDED_NOISE] + ["rec-babble"]
        kinds = [f for f in families for _ in range(args.count)]
    else:
        # The first model's speakers and draws, so this set stays as it was.
        corpus = data.Corpus(args.corpus, "held", sources=("klettres", "espeak", "festival"),
                             synthetic_share=None)
        kinds = [None] * args.count
    os.makedirs(args.out, exist_ok=True)
    length = int(args.seconds * vm.RATE) // vm.HOP * vm.HOP
    index = 0
    lines = []
    for snr in (0, 5, 10):
        for i, kind in enumerate(kinds):
            noisy, clean, _, info = data.mixture(corpus, args.seed, index, length, snr_db=snr,
                                                 reverb_share=0.0, far_share=0.0, kind=kind,
                                                 recorded_speech=recorded)
            index += 1
            vm.write_wav(os.path.join(args.out, f"snr{snr}_{i:02d}_noisy.wav"), noisy, float32=True)
            vm.write_wav(os.path.join(args.out, f"snr{snr}_{i:02d}_clean.wav"), clean, float32=True)
            lines.append(f"snr{snr}_{i:02d} {info['noise'].removeprefix('rec-')}")
    for i in range(len(kinds)):
        noisy, _, _, _ = data.mixture(corpus, args.seed + 1, i, length, snr_db=None, clean_share=1.0,
                                      reverb_share=0.0, far_share=0.0, recorded_speech=recorded)
        vm.write_wav(os.path.join(args.out, f"clean_{i:02d}.wav"), noisy, float32=True)
    with open(os.path.join(args.out, "noises.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    sys.exit(main())
