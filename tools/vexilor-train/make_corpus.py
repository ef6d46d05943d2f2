#!/usr/bin/python3
"""Builds the speech corpus the Vexilor model trains on, from this machine.

    /usr/bin/python3 tools/vexilor-train/make_corpus.py --out CORPUS_DIR [--jobs 6]

Sources (all Debian packages, see README.md for their licences):
- klettres-data: human recordings of letters and syllables, one speaker per
  language, 44.1 kHz Ogg Vorbis;
- espeak-ng: running speech in many voices and variants, varied pitch and rate;
- Festival with the festvox voices installed here (diphone, clunits and HTS);
- hedgewars-data: recorded voice packs, one speaker each (English, Spanish,
  Polish, Russian and Ukrainian lines: short phrases and calls);
- redeclipse-data: recorded voice lines and the announcer, two speakers;
- warzone2100-data: recorded English sentences (the tutorial, the mission
  and console messages), held out whole, so the recorded held-out set has
  speech in sentences;
- ktuberling-data: recorded words (the names of the toy's stamps), one
  speaker per language, 23 languages (the Serbian scripts share one
  recording: Serbian once);
- kajongg: recorded game calls and tile names, four English and four German
  speakers;
- gcin-voice: recorded Mandarin syllables with their tones, two speakers;
- tuxpaint-stamps-default: the stamps' spoken descriptions (short
  sentences and names), one speaker per language, 13 languages (the stamps'
  own sound effects are not used).

The last four go only to training or to a separate "held_extra" list of
held-out speakers, so the held-out sets made from the "held" list (the
validation set, both held-out sets of the gate) stay as they were. With
--root they are read from a folder the packages were extracted into
(`dpkg -x`) instead of the installed system.

Every clip is decoded or synthesised, resampled to 48 kHz mono by sox or
ffmpeg, trimmed of leading and trailing silence and stored as 16-bit PCM in
CORPUS_DIR/<source>/<speaker>.npz (one array of concatenated clips plus their
offsets). The split into training and held-out speakers is made here, before
anything trains, and written to CORPUS_DIR/split.json; it is a fixed list so
a rebuilt corpus splits the same way.
"""

import argparse
import glob
import json
import os
import random
import re
import subprocess
import sys
import tempfile
import zipfile
from concurrent.futures import ThreadPoolExecutor

import numpy as np

RATE = 48000

# Held-out speakers: never seen in training; the gate and the committed test
# mixture come from these only.
HELD_OUT_KLETTRES = {"en_GB", "fr", "ru", "nb"}
ESPEAK_VOICES_TRAIN = ["en-us", "en", "de", "es", "it", "pt", "nl", "pl", "sv", "cs", "fi", "hu",
                       "tr", "ro", "da", "el", "hr", "sk", "id", "vi"]
ESPEAK_VOICES_HELD = ["fr", "ru", "nb", "en-gb-scotland"]
ESPEAK_VARIANTS_TRAIN = ["m1", "m2", "m3", "m4", "m7", "f1", "f2", "f4", "klatt", "klatt3",
                         "Andy", "Alicia", "Gene", "Storm", "Mr serious", "michel", "steph"]
ESPEAK_VARIANTS_HELD = ["m5", "f3", "klatt2", "Annie"]
FESTIVAL_TRAIN = ["kal_diphone", "cmu_us_slt_arctic_hts", "czech_dita", "czech_machac",
                  "suo_fi_lj_diphone", "lp_diphone", "upc_ca_ona_hts", "msu_ru_nsh_clunits"]
FESTIVAL_HELD = ["ked_diphone", "czech_krb", "hy_fi_mv_diphone", "pc_diphone"]
# Recorded voice lines of games. Robot (a processed voice) and Singer (sung)
# are not used.
HEDGEWARS_VOICES = "/usr/share/games/hedgewars/Data/Sounds/voices"
HEDGEWARS_SKIP = {"Robot", "Singer"}
HEDGEWARS_HELD = {"British", "Default_ru", "Surfer"}
REDECLIPSE_SOUNDS = "/usr/share/games/redeclipse/data/sounds"
REDECLIPSE_SPEAKERS = ["voice", "announcer"]
WARZONE_ARCHIVE = "/usr/share/games/warzone2100/base.wz"
WARZONE_SPEAKERS = {"tutorial": ("audio/tutorial/",),
                    "messages": ("audio/memressp/", "audio/countdown/", "audio/vtoltalk/")}
# Words, calls and syllables of further recorded speakers; a "speaker" is a
# language's recordings (ktuberling) or a voice folder (kajongg, gcin-voice).
KTUBERLING_SOUNDS = "usr/share/ktuberling/sounds"
KTUBERLING_SKIP = {"sr@ijekavian", "sr@ijekavianlatin", "sr@latin"}  # the same files as sr
KTUBERLING_HELD = {"de", "gl", "uk"}
KAJONGG_VOICES = "usr/share/kajongg/voices"
KAJONGG_HELD = {"female2", "de_male1"}
GCIN_VOICES = "usr/share/gcin-voice/ogg"
GCIN_SPEAKERS = {"chu_lo": "5.ogg", "edward_liu": "3.ogg"}
TUXPAINT_STAMPS = "usr/share/tuxpaint/stamps"
TUXPAINT_HELD = {"el"}


def sentences():
    """English prose from licence texts on every Debian system, as sentences."""
    text = ""
    for path in sorted(glob.glob("/usr/share/common-licenses/*")):
        if os.path.isfile(path):
            with open(path, errors="replace") as f:
                text += f.read() + "\n"
    text = re.sub(r"\s+", " ", text)
    out = []
    for s in re.split(r"(?<=[.;:!?])\s+", text):
        s = re.sub(r"[^A-Za-z0-9,' -]", " ", s).strip()
        words = s.split()
        if 5 <= len(words) <= 30:
            out.append(" ".join(words))
    return sorted(set(out))


def load_48k(path):
    """Any audio file (or ARCHIVE!MEMBER of a zip) as float32 mono at 48 kHz."""
    given = None
    if "!" in path:
        archive, member = path.split("!", 1)
        with zipfile.ZipFile(archive) as z:
            given = z.read(member)
        path = "pipe:0"
    proc = subprocess.run(["ffmpeg", "-v", "quiet", "-i", path, "-ac", "1", "-ar", str(RATE),
                           "-af", "aresample=resampler=soxr", "-f", "f32le", "-"],
                          input=given, stdout=subprocess.PIPE, check=True)
    return np.frombuffer(proc.stdout, dtype="<f4").copy()


def trim(x, rel=0.02, pad=2400):
    if x.size == 0:
        return x
    frame = 480
    n = x.size // frame
    if n == 0:
        return x
    e = np.sqrt((x[: n * frame].reshape(n, frame) ** 2).mean(axis=1))
    thresh = e.max() * rel
    idx = np.nonzero(e > thresh)[0]
    if idx.size == 0:
        return x[:0]
    a = max(0, idx[0] * frame - pad)
    b = min(x.size, (idx[-1] + 1) * frame + pad)
    return x[a:b]


def save(out_dir, source, speaker, clips):
    clips = [c for c in clips if c.size > 4800]
    if not clips:
        return 0.0
    peak = max(float(np.abs(c).max()) for c in clips) or 1.0
    offsets = np.cumsum([0] + [c.size for c in clips]).astype(np.int64)
    audio = np.concatenate(clips) / peak * 0.9
    os.makedirs(os.path.join(out_dir, source), exist_ok=True)
    np.savez(os.path.join(out_dir, source, speaker.replace(" ", "_") + ".npz"),
             audio=np.round(audio * 32767).astype(np.int16), offsets=offsets)
    return audio.size / RATE


def stored(out_dir, source, speaker):
    """Seconds of a speaker already in the corpus (a rerun keeps what it has)."""
    path = os.path.join(out_dir, source, speaker.replace(" ", "_") + ".npz")
    if not os.path.exists(path):
        return None
    return np.load(path)["audio"].size / RATE


def klettres(out_dir, pool):
    made = {}
    for lang_dir in sorted(glob.glob("/usr/share/klettres/*/")):
        lang = os.path.basename(lang_dir.rstrip("/"))
        if stored(out_dir, "klettres", lang) is not None:
            made[lang] = stored(out_dir, "klettres", lang)
            continue
        files = sorted(glob.glob(os.path.join(lang_dir, "**", "*.ogg"), recursive=True))
        if not files:
            continue
        clips = list(pool.map(lambda p: trim(load_48k(p)), files))
        made[lang] = save(out_dir, "klettres", lang, clips)
    return made


def voice_lines(out_dir, pool):
    """Recorded game voice packs: {(source, speaker): (seconds, held)}."""
    packs = []
    for d in sorted(glob.glob(os.path.join(HEDGEWARS_VOICES, "*/"))):
        name = os.path.basename(d.rstrip("/"))
        if name not in HEDGEWARS_SKIP:
            packs.append(("hedgewars", name, d, name in HEDGEWARS_HELD))
    for name in REDECLIPSE_SPEAKERS:
        d = os.path.join(REDECLIPSE_SOUNDS, name)
        if os.path.isdir(d):
            packs.append(("redeclipse", name, sorted(glob.glob(os.path.join(d, "*.ogg"))), False))
    if os.path.exists(WARZONE_ARCHIVE):
        with zipfile.ZipFile(WARZONE_ARCHIVE) as z:
            members = z.namelist()
        for name, folders in WARZONE_SPEAKERS.items():
            files = sorted(f"{WARZONE_ARCHIVE}!{m}" for m in members
                           if m.lower().endswith(".ogg") and m.startswith(folders))
            packs.append(("warzone2100", name, files, True))
    made = {}
    for source, name, d, held in packs:
        seconds = stored(out_dir, source, name)
        if seconds is None:
            files = d if isinstance(d, list) else sorted(glob.glob(os.path.join(d, "*.ogg")))
            clips = list(pool.map(lambda p: trim(load_48k(p)), files))
            seconds = save(out_dir, source, name, clips)
        made[(source, name)] = (seconds, held)
    return made


def more_voices(out_dir, pool, root):
    """ktuberling, kajongg, gcin-voice and tuxpaint-stamps-default recordings: {(source, speaker): (seconds, held)}."""
    packs = []
    base = os.path.join(root, KTUBERLING_SOUNDS)
    for d in sorted(glob.glob(os.path.join(base, "*/"))):
        lang = os.path.basename(d.rstrip("/"))
        if lang not in KTUBERLING_SKIP:
            files = sorted(f for f in glob.glob(os.path.join(d, "*")) if f.endswith((".ogg", ".wav", ".opus")))
            packs.append(("ktuberling", lang, files, lang in KTUBERLING_HELD))
    base = os.path.join(root, KAJONGG_VOICES)
    for d in sorted(glob.glob(os.path.join(base, "*/")) + glob.glob(os.path.join(base, "*/*/"))):
        name = os.path.relpath(d, base).replace("/", "_")
        files = sorted(glob.glob(os.path.join(d, "*.ogg")))
        if files:
            packs.append(("kajongg", name, files, name in KAJONGG_HELD))
    base = os.path.join(root, GCIN_VOICES)
    if os.path.isdir(base):
        for name, leaf in sorted(GCIN_SPEAKERS.items()):
            files = sorted(glob.glob(os.path.join(base, "*", leaf)))
            packs.append(("gcin", name, files, False))
    base = os.path.join(root, TUXPAINT_STAMPS)
    by_lang = {}
    for path in sorted(glob.glob(os.path.join(base, "**", "*_desc*.ogg"), recursive=True)):
        m = re.search(r"_desc(?:_([A-Za-z@]+))?\.ogg$", path)
        if m:
            by_lang.setdefault(m.group(1) or "en", []).append(path)
    for lang, files in sorted(by_lang.items()):
        packs.append(("tuxpaint", lang, files, lang in TUXPAINT_HELD))
    made = {}
    for source, name, files, held in packs:
        seconds = stored(out_dir, source, name)
        if seconds is None:
            clips = list(pool.map(lambda p: trim(load_48k(p)), files))
            seconds = save(out_dir, source, name, clips)
        made[(source, name)] = (seconds, held)
    return made


def espeak_clip(voice, variant, text, seed, tmp):
    rng = random.Random(seed)
    pitch = rng.randint(15, 85)
    rate = rng.randint(120, 210)
    path = os.path.join(tmp, f"es{seed}.wav")
    r = subprocess.run(["espeak-ng", "-v", f"{voice}+{variant}", "-p", str(pitch), "-s", str(rate),
                        "-w", path, text], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if r.returncode != 0 or not os.path.exists(path):
        return np.zeros(0, np.float32)
    x = trim(load_48k(path))
    os.remove(path)
    return x


def festival_clip(voice, text, seed, tmp):
    txt = os.path.join(tmp, f"f{seed}.txt")
    wav = os.path.join(tmp, f"f{seed}.wav")
    with open(txt, "w") as f:
        f.write(text + "\n")
    # Pitch and rate vary through Festival's own duration stretch and F0 mean.
    rng = random.Random(seed)
    stretch = rng.uniform(0.8, 1.25)
    r = subprocess.run(["text2wave", "-eval", f"(voice_{voice})",
                        "-eval", f"(Parameter.set 'Duration_Stretch {stretch:.3f})",
                        "-o", wav, txt], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.remove(txt)
    if r.returncode != 0 or not os.path.exists(wav):
        return np.zeros(0, np.float32)
    try:
        x = trim(load_48k(wav))
    except subprocess.CalledProcessError:
        x = np.zeros(0, np.float32)  # a voice that could not say this text
    os.remove(wav)
    return x


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", required=True)
    parser.add_argument("--jobs", type=int, default=6)
    parser.add_argument("--espeak-per-speaker", type=int, default=40)
    parser.add_argument("--festival-per-voice", type=int, default=40)
    parser.add_argument("--root", default="/",
                        help="where ktuberling-data, kajongg, gcin-voice and tuxpaint-stamps-default are installed or extracted")
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    text = sentences()
    rng = random.Random(65)
    rng.shuffle(text)
    held_text = text[: len(text) // 8]
    train_text = text[len(text) // 8 :]
    split = {"train": [], "held": [], "held_extra": []}
    with ThreadPoolExecutor(args.jobs) as pool, tempfile.TemporaryDirectory() as tmp:
        for lang, seconds in klettres(args.out, pool).items():
            name = f"klettres/{lang}"
            split["held" if lang in HELD_OUT_KLETTRES else "train"].append(name)
            print(f"{name}: {seconds:.0f} s", flush=True)
        for (source, speaker), (seconds, held) in voice_lines(args.out, pool).items():
            if seconds > 0:
                split["held" if held else "train"].append(f"{source}/{speaker}")
            print(f"{source}/{speaker}: {seconds:.0f} s", flush=True)
        seed = 0
        for held, voices, variants in ((False, ESPEAK_VOICES_TRAIN, ESPEAK_VARIANTS_TRAIN),
                                       (True, ESPEAK_VOICES_HELD, ESPEAK_VARIANTS_HELD)):
            lines = held_text if held else train_text
            for voice in voices:
                jobs = []
                for k in range(args.espeak_per_speaker):
                    seed += 1
                    variant = variants[(k + seed) % len(variants)]
                    jobs.append((voice, variant, lines[seed % len(lines)], seed))
                name = f"espeak/{voice}"
                seconds = stored(args.out, "espeak", voice)
                if seconds is None:
                    clips = list(pool.map(lambda j: espeak_clip(*j, tmp), jobs))
                    seconds = save(args.out, "espeak", voice, clips)
                split["held" if held else "train"].append(name)
                print(f"{name}: {seconds:.0f} s", flush=True)
        for held, voices in ((False, FESTIVAL_TRAIN), (True, FESTIVAL_HELD)):
            lines = held_text if held else train_text
            for voice in voices:
                jobs = []
                for k in range(args.festival_per_voice):
                    seed += 1
                    jobs.append((voice, lines[seed % len(lines)], seed))
                seconds = stored(args.out, "festival", voice)
                if seconds is None:
                    clips = list(pool.map(lambda j: festival_clip(*j, tmp), jobs))
                    seconds = save(args.out, "festival", voice, clips)
                if seconds > 0:
                    name = f"festival/{voice}"
                    split["held" if held else "train"].append(name)
                print(f"festival/{voice}: {seconds:.0f} s", flush=True)
        for (source, speaker), (seconds, held) in more_voices(args.out, pool, args.root).items():
            if seconds > 0:
                split["held_extra" if held else "train"].append(f"{source}/{speaker}")
            print(f"{source}/{speaker}: {seconds:.0f} s", flush=True)
    with open(os.path.join(args.out, "split.json"), "w") as f:
        json.dump(split, f, indent=1)
    print("split:", {k: len(v) for k, v in split.items()})


if __name__ == "__main__":
    sys.exit(main())
