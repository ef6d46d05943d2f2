#!/usr/bin/python3
"""Builds the recorded noise the Vexilor model trains on, from Debian's game
and desktop sound packages installed on this machine.

    /usr/bin/python3 tools/vexilor-train/make_noise.py --out NOISE_DIR [--jobs 6]

Every sound file of the packages in SOURCES (see README.md for their
licences) is decoded to 48 kHz mono, trimmed of silence and, when longer,
cut into segments of at most 8 s. Music and voice lines are left out: by
their path (music folders, voice packs, names of spoken or sung lines) and
by a check on the signal itself that drops segments whose pitch moves as a
voice's does. Each kept recording goes to one family:

- machines: engines, motors, vehicles, fans, factories, servos, hums;
- ambience: wind, rain, water, fire, crowds, birds, rooms and places;
- impacts: hits, steps, clicks, doors, shots, explosions, alerts.

by the words of its path, or, for files named only by a number, by its
signal (short or strongly varying: impacts; steady and tonal: machines;
steady and noise-like: ambience).

The split into training and held-out is by recording: a file's group (its
package, folder and name without trailing numbers, so takes of one sound
stay together) goes to the held-out side when its hash says so, about one
in six. Output: NOISE_DIR/{train,held}_{family}.audio.npy and .offsets.npy
(16-bit audio of all segments and their offsets) and NOISE_DIR/index.json
(every segment's source, family and split: per split and family one row per
segment of that bank, in the bank's order; a click of the keyboard bank has
a row there, marked "also_in": "impacts", beside its row among the impacts).
A rerun with the same packages writes the same files.

Two further banks (run 23 on) come from their own packages and never
change the three above: music (MUSIC: Debian's game music, whole tracks
cut into segments, no voice check: a sung line is music here; held out by
package, MUSIC_HELD) and keyboard (bucklespring-data's recorded key presses
and releases, held out by key as the effects are by group, plus the short
clicks and buttons among the effects of either split: mouse and interface
clicks).

The packages of TRAIN_ONLY (added later, run 9 on) go to training only and
come after the others in every training file, so the held-out files, and
the validation set and both held-out sets of the gate made from them, are
byte for byte what they were without them. They are read from the installed
system or, with --root, from ROOT/PACKAGE (each extracted there with
`dpkg -x`), and only from their folders of sound effects and ambiences.
"""

import argparse
import hashlib
import json
import os
import re
import subprocess
import sys
import zipfile
from concurrent.futures import ProcessPoolExecutor

import numpy as np

RATE = 48000
SEGMENT = 8 * RATE
FAMILIES = ("machines", "ambience", "impacts")
EXTENSIONS = (".ogg", ".oga", ".wav", ".flac", ".mp3", ".opus")

# Packages of recorded sound effects. Never: asterisk-core-sounds-*,
# asterisk-moh-*, openttd-opensfx (kept for an independent evaluation).
SOURCES = [
    "sound-theme-freedesktop",
    "heroes-sound-effects",
    "colobot-common-sounds",
    "extremetuxracer-data",
    "supertuxkart-data",
    "wesnoth-1.16-data",
    "hedgewars-data",
    "warzone2100-data",
    "redeclipse-data",
    "warzone2100-data",
]
# Archives whose members are sound files (ARCHIVE!MEMBER), with the folders
# of sound effects taken from them (their other folders are voices).
ARCHIVES = {"warzone2100-data": ("/usr/share/games/warzone2100/base.wz", ("audio/sfx/", "audio/radclick/"))}
# Packages of recorded sound effects and ambiences for training only. For
# each: the folders kept (below the package's root; ARCHIVE!FOLDER for the
# members of a zip archive). Their voice lines, music, animals' and
# creatures' calls and crowds with voices are left out by TRAIN_ONLY_EXCLUDE
# besides the rules every source has.
TRAIN_ONLY = {
    "0ad-data": ["usr/share/games/0ad/mods/public/public.zip!" + f for f in (
        "audio/ambient/", "audio/attack/", "audio/resource/", "audio/interface/",
        "audio/actor/gate/", "audio/actor/ship/", "audio/actor/singlesteps/")],
    "flightgear-data-base": ["usr/share/games/flightgear/Sounds/",
                             "usr/share/games/flightgear/Aircraft/c172p/Sounds/"],
    "torcs-data": ["usr/share/games/torcs/data/sound/"],
    "trigger-rally-data": ["usr/share/games/trigger-rally/data.zip!sounds/"],
    "widelands-data": ["usr/share/games/widelands/data/sound/"],
    "lincity-ng-data": ["usr/share/games/lincity-ng/sounds/"],
    "megaglest-data": ["usr/share/games/megaglest/data/core/water_sounds/",
                       "usr/share/games/megaglest/techs/megapack/commondata/sounds/"],
    "nexuiz-data": ["usr/share/games/nexuiz/data/data.pk3!sound/" + f for f in (
        "ambient/", "desertfactory/", "misc/", "onslaught/", "plats/", "porto/",
        "turrets/", "weapons/", "weather/")],
    "openarena-data": ["usr/share/games/openarena/baseoa/pak0.pk3!sound/" + f for f in (
        "items/", "misc/", "movers/", "player/footsteps/", "weapons/", "world/")]
                      + ["usr/share/games/openarena/missionpack/mp-pak0.pk3!sound/" + f for f in (
                          "items/", "weapons/", "world/")],
    "supertux-data": ["usr/share/games/supertux2/sounds/"],
    "scorched3d-data": ["usr/share/games/scorched3d/data/globalmods/none/data/wav/",
                        "usr/share/games/scorched3d/data/globalmods/apoc/data/wav/"],
    "btanks-data": ["usr/share/games/btanks/data/sounds/"],
    "endless-sky-data": ["usr/share/games/endless-sky/sounds/"],
    "naev-data": ["usr/share/naev/dat/snd/sounds/"],
    "flare-game": ["usr/share/games/flare/mods/fantasycore/soundfx/",
                   "usr/share/games/flare/mods/empyrean_campaign/soundfx/"],
    "freedroidrpg-data": ["usr/share/freedroidrpg/data/sound/effects/"],
    "minetest-data": ["usr/share/games/minetest/games/minetest_game/mods/"],
    "bzflag-data": ["usr/share/games/bzflag/"],
    "alienblaster-data": ["usr/share/games/alienblaster/sound/"],
    "tuxpaint-data": ["usr/share/tuxpaint/sounds/"],
    "ufoai-sound": ["usr/share/games/ufoai/base/0snd.pk3!sound/" + f for f in (
        "ambience/", "doors/", "footsteps/", "geoscape/", "impact/", "misc/", "ugv/", "ui/",
        "weapons/")],
    "unknown-horizons": ["usr/share/unknown-horizons/content/audio/sounds/"],
    "cube2-data": ["usr/share/games/cube2/packages/sounds/" + f for f in (
        "aard/", "q009/", "sfx/", "audioaugust/", "olpc/", "yo_frankie/")],
    "trackballs-data": ["usr/share/games/trackballs/sfx/"],
}
TRAIN_ONLY_EXCLUDE = re.compile(
    r"checklist|/mk-viii/|/tcas/|codriver|/coms/|/announcer|/tutorial|/npcs/|/enemies/|"
    r"voice_samples|tux_ingame_comments|bot_sounds|/taverns/|lobby_|grunts|yeti_|excellent|"
    r"welldone|tada|zombie|deadman|kamikaze|cow\.|/animals/(?!bird|crickets)|moose|stag_|wolf|"
    r"coyote|boar|apache_|bats\d|gull|frogs?\.|school|university|commune|residential|shanty|"
    r"health|sportscroud|mr_tree|tree_howling|_ack|_select|_die|(?<!catapult)(?<!tower)_attack|"
    r"_heal|_summon|hurt|kill\.|intro\.|/interface/alarm|/interface/complete|donkey|horse_|ox_|"
    r"sheep|farm_animal|growl|moan|drowning|_greg|cheering|cows|dog\d?\.|moo\.|rooster|warcry|"
    r"level_up|thouartdefeated|exterminator|spree|giggle|tuxok|harp\.|invincible|tuba|talk|"
    r"radiomessage|player_damage|chapel|main_square|/events/|monkey|capuch|success\.|"
    r"levelcomplete|tv_news|disco|promotion|newmission|ufospotted|ufolost|roundstart|psiattack|"
    r"vla_g_major|beatbox|tavern", re.I)
# Words of the TRAIN_ONLY packages' names for their families (so that, say,
# "lumber_tree_09" in "lumbering" is an impact, not a bell's "ring"), and the
# family of a package whose files are named by what makes the sound only
# (torcs-data: one file per car's engine).
TRAIN_ONLY_KEYWORDS = {
    "impacts": r"lumber|gather|hoe_|^con_|^fs_|footstep|dig|dug|place_node|chop|hammer|anvil|"
               r"crash|boom|backfire|axle|bottom|swing|inventory|drop|thud|clank|boot|ric\d|brass|"
               r"casings|armor|gib|flesh|stomp|squish|stamp|eraser",
    "machines": r"exhaust|turbo|prop|rotor|starter|cranking|afterburner|hyperdrive|hyperspace|"
                r"drone|generator|saw|mill|furnace|industry|coal|substation|transformer|"
                r"avionics|whine|gyro|tank|submarine|cart|jetpack|flaps",
    "ambience": r"rain|wind|thunder|river|ocean|wave|lava|cricket|forest|swamp|country|"
                r"dayscape|day_|weather|steam|sizzle|leaves",
}
TRAIN_ONLY_KEYWORD_RE = {k: re.compile(v, re.I) for k, v in TRAIN_ONLY_KEYWORDS.items()}
TRAIN_ONLY_DEFAULT = {"torcs-data": "machines"}
# Music of Debian's game packages (never asterisk-moh-*). For each: the
# folders whose tracks are kept. MUSIC_HELD packages go to the held-out
# side whole, so the gate's music is music no training mixture had.
MUSIC = {
    "wesnoth-1.16-music": ["usr/share/games/wesnoth/1.16/data/core/music/"],
    "nexuiz-music": ["usr/share/games/nexuiz/data/music.pk3!sound/cdtracks/"],
    "hyperrogue-music": ["usr/share/hyperrogue/music/"],
    "singularity-music": ["usr/share/games/singularity/music/"],
    "asc-music": ["usr/share/games/asc/music/"],
    "warzone2100-music": ["usr/share/games/warzone2100/music/"],
    "supertuxkart-data": ["usr/share/games/supertuxkart/data/music/"],
    "extremetuxracer-data": ["usr/share/games/etr/music/"],
    "hedgewars-data": ["usr/share/games/hedgewars/Data/Music/"],
}
MUSIC_HELD = ("warzone2100-music", "asc-music")
MUSIC_SEGMENTS_PER_TRACK = 12
# Recorded keys of an IBM Model M (press and release of each key).
KEYBOARD = {"bucklespring-data": ["usr/share/buckle/wav/"]}
CLICK = re.compile(r"click|button|mouse|(?<![a-z])key|typ(e|ing)", re.I)
RESERVED = re.compile(r"^(asterisk-core-sounds-|asterisk-moh-|openttd-opensfx)")

# Paths that are music or voices, never noise: folder and name parts (as
# whole words between non-letters) and a few stems matched anywhere.
EXCLUDE_WORDS = re.compile(
    r"(?<![a-z])(voices?|vo|speech|taunts?|announcer|narrator|dialogue|sequenceaudio|"
    r"human|female|male|man|men|woman|women|elf|elves|orc|dwarf|goblin|troll|ogre|undead|ghost|"
    r"scream|grunt|laugh|yell|shout|cheer|sing|cough|sneeze|burp|breath|go|no|oh|ho_yeh|ow|ouch|"
    r"yes|hello|bye|kid|child|mort_b|pain|death|die|jingle|fanfare|tune|melody|theme|credits|"
    r"intro|win|won|wonrace|lose|lost|lostrace|victory|defeat|dream|finlevel|sleep|flute|gp_end|gp_start|"
    r"pre_start_race|start_race|wee|yeah|boo|applause)(?![a-z])", re.I)
EXCLUDE_ANY = re.compile(r"music|voice|speech|taunt|announc|narrat|scream|laugh|audio-channel-|"
                         r"remix|rabbit_hole|tonatiuh|/sounds/original|valkyr|wardrum|chant|"
                         r"goal_scored|race_finish|redeclipse/data/maps/|"
                         r"audio-test-signal|race-ks|race-jt|race1-jt|-jt\.|-ks\.|-cp\.", re.I)


def excluded(path, train_only=False):
    rel = path.split("/share/", 1)[-1]
    return bool(EXCLUDE_WORDS.search(rel) or EXCLUDE_ANY.search(rel)
                or (train_only and TRAIN_ONLY_EXCLUDE.search(rel)))


KEYWORDS = {
    "machines": r"engine|motor|kart|car[-_.]|truck|tank|vehicle|jet|plane|heli|rotor|fan[-_.]|drill|saw|"
                r"machin|mechan|factory|pump|gear|servo|hover|thrust|turbin|train|boat|ship|propel|"
                r"buzz|hum[-_.]|electr|generat|lift|elevat|conveyor|derrick|labo|station|repair|"
                r"research|manip|radar|power|nuclear|nitro|skid|brake|horn|zipper|claxon|alarm|siren|"
                r"phone|clock|bell|tick|ring|beep|computer|laser|beam|teleport|shield|charge",
    "ambience": r"ambien|ambient|amb[-_.]|wind|rain|water|river|sea[-_.]|ocean|wave|stream|fire[-_.]|"
                r"burn|crackl|storm|thunder|bird|forest|jungle|night|cricket|insect|frog|crowd|foule|"
                r"city|street|traffic|cave|drip|lava|bubbl|snow|weather|loop|background|swim|splash|"
                r"slide|waterfall|lake|underwater|desert|space|atmos",
    "impacts": r"hit|impact|click|clack|step|foot|knock|door|crash|bang|explo|boom|shot|gun|shoot|"
               r"slam|thud|punch|break|glass|metal|wood|drop|bounce|tap|select|button|menu|pick|"
               r"coin|argent|clang|collid|smash|ecrase|kick|jump|land|throw|bomb|mine|rock|bullet|"
               r"rifle|pistol|shotgun|grenade|rocket|missile|blast|open|close|complete|message|"
               r"device|dialog|window|trash|camera|volume|login|logout|error|plug|bonus|pickup|"
               r"item|gem|cannon|arrow|sword|axe|mace|club|whip|spell|magic|zap|pop|splat|squish",
}
KEYWORD_RE = {k: re.compile(v, re.I) for k, v in KEYWORDS.items()}


def package_files(package):
    out = subprocess.run(["dpkg", "-L", package], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                         text=True).stdout.split("\n")
    files = sorted(p for p in out if p.lower().endswith(EXTENSIONS) and os.path.isfile(p))
    if package in ARCHIVES and os.path.exists(ARCHIVES[package][0]):
        archive, folders = ARCHIVES[package]
        with zipfile.ZipFile(archive) as z:
            files += sorted(f"{archive}!{m}" for m in z.namelist()
                            if m.lower().endswith(EXTENSIONS) and m.startswith(folders))
    return files


def train_only_files(package, root):
    """The sound files (and ARCHIVE!MEMBER) in a TRAIN_ONLY package's kept
    folders: from ROOT/PACKAGE when it was extracted there, else from the
    installed system."""
    base = os.path.join(root, package) if root and os.path.isdir(os.path.join(root, package)) else "/"
    files = []
    for keep in TRAIN_ONLY[package]:
        if "!" in keep:
            archive, folder = keep.split("!", 1)
            archive = os.path.join(base, archive)
            if os.path.exists(archive):
                with zipfile.ZipFile(archive) as z:
                    files += [f"{archive}!{m}" for m in z.namelist()
                              if m.lower().endswith(EXTENSIONS) and m.startswith(folder)]
        else:
            for folder, _, names in os.walk(os.path.join(base, keep)):
                files += [os.path.join(folder, n) for n in names if n.lower().endswith(EXTENSIONS)]
    return sorted(set(files))


def load_48k(path):
    """Any sound file (or ARCHIVE!MEMBER) as float32 mono at 48 kHz."""
    given = None
    if "!" in path:
        archive, member = path.split("!", 1)
        with zipfile.ZipFile(archive) as z:
            given = z.read(member)
        path = "pipe:0"
    proc = subprocess.run(["ffmpeg", "-v", "quiet", "-i", path, "-ac", "1", "-ar", str(RATE),
                           "-af", "aresample=resampler=soxr", "-f", "f32le", "-"],
                          input=given, stdout=subprocess.PIPE)
    if proc.returncode != 0:
        return np.zeros(0, np.float32)
    return np.frombuffer(proc.stdout, dtype="<f4").copy()


def frame_energy(x, frame=480):
    n = x.size // frame
    if n == 0:
        return np.zeros(0)
    return (x[: n * frame].reshape(n, frame).astype(np.float64) ** 2).mean(axis=1)


def trim(x, rel_db=-40.0):
    e = frame_energy(x)
    if e.size == 0 or e.max() <= 0:
        return x[:0]
    idx = np.nonzero(e > e.max() * 10 ** (rel_db / 10))[0]
    return x[idx[0] * 480:(idx[-1] + 1) * 480]


def pitch_track(x):
    """Per 40 ms frame (hop 20 ms): (voiced, f0) from the normalised
    autocorrelation of the signal below 1 kHz, over 70..400 Hz."""
    spec = np.fft.rfft(x)
    f = np.fft.rfftfreq(x.size, 1.0 / RATE)
    spec[f > 1000] = 0
    y = np.fft.irfft(spec, x.size)[::6]  # 8 kHz
    frame, hop = 320, 160
    lo, hi = 8000 // 400, 8000 // 70
    out = []
    energies = frame_energy(y, hop)
    floor = energies.max() * 1e-3 if energies.size else 0
    for start in range(0, y.size - frame - hi, hop):
        a = y[start:start + frame]
        if (a ** 2).mean() <= floor:
            out.append((False, 0.0))
            continue
        e0 = (a ** 2).sum()
        r = np.array([(a * y[start + k:start + k + frame]).sum()
                      / np.sqrt(e0 * (y[start + k:start + k + frame] ** 2).sum() + 1e-20)
                      for k in range(lo - 1, hi + 1)])
        i = int(np.argmax(r[1:-1])) + 1
        best = float(r[i])
        # Parabolic interpolation between lags: a gliding pitch must not read as steps.
        den = r[i - 1] - 2 * r[i] + r[i + 1]
        shift = 0.5 * (r[i - 1] - r[i + 1]) / den if den < 0 else 0.0
        lag = lo - 1 + i + float(np.clip(shift, -0.5, 0.5))
        out.append((best > 0.7, 8000.0 / lag))
    return out


def voice_like(x):
    """True when a segment's pitch moves as a voice's: voiced a good share of
    the time, in runs of syllable length, with the pitch gliding within a
    run rather than holding steady (engines, hums) or jumping (noise)."""
    track = pitch_track(x[: 4 * RATE])
    if len(track) < 10 or x.size < RATE // 4:
        return False
    voiced = np.array([v for v, _ in track])
    if voiced.mean() < 0.3:
        return False
    f0 = np.array([p for _, p in track])
    steps = []
    for i in range(1, len(track)):
        if voiced[i] and voiced[i - 1]:
            steps.append(abs(12 * np.log2(f0[i] / f0[i - 1])))
    if len(steps) < 5:
        return False
    steps = np.array(steps)
    gliding = np.mean((steps > 0.1) & (steps < 2.5))
    steady = np.mean(steps <= 0.1)
    return gliding > 0.5 and steady < 0.4


def by_signal(x):
    """Family of a recording whose name says nothing."""
    e = frame_energy(x)
    if x.size < 1.5 * RATE:
        return "impacts"
    db = 10 * np.log10(e + 1e-12)
    if np.percentile(db, 90) - np.percentile(db, 20) > 20:
        return "impacts"
    spec = np.abs(np.fft.rfft(x[: 4 * RATE] * np.hanning(min(x.size, 4 * RATE)))) + 1e-9
    # Tonal (lines well above the smoothed spectrum): machines; otherwise ambience.
    smooth = np.convolve(spec, np.ones(201) / 201, mode="same")
    peaky = np.mean(spec > 8 * smooth)
    return "machines" if peaky > 0.002 else "ambience"


def family_of(path, more=None):
    """By the file's name, else by its own folder's name (never the package's);
    `more` are further words per family, tried beside KEYWORDS."""
    low = path.lower().replace("supertuxkart", "").replace("hedgewars", "")
    name = os.path.splitext(os.path.basename(low))[0]
    folder = os.path.basename(os.path.dirname(low))
    for part in (name, folder):
        for fam in ("impacts", "machines", "ambience"):
            if KEYWORD_RE[fam].search(part) or (more and more[fam].search(part)):
                return fam
    return None


def group_of(package, path):
    stem = re.sub(r"[-_ .]*\d+$", "", os.path.splitext(os.path.basename(path))[0])
    return f"{package}:{os.path.dirname(path)}/{stem}"


def held(group):
    return int(hashlib.sha1(group.encode()).hexdigest(), 16) % 6 == 0


def process(job):
    package, path = job
    x = trim(load_48k(path))
    if x.size < RATE // 10 or np.abs(x).max() < 1e-4:
        return [], 0
    if package in TRAIN_ONLY:
        fam = family_of(path, TRAIN_ONLY_KEYWORD_RE) or TRAIN_ONLY_DEFAULT.get(package) or by_signal(x)
    else:
        fam = family_of(path) or by_signal(x)
    out, dropped = [], 0
    for k, start in enumerate(range(0, x.size, SEGMENT)):
        seg = x[start:start + SEGMENT]
        if seg.size < RATE // 10 or (k > 0 and seg.size < RATE):
            continue
        if np.sqrt(np.mean(seg.astype(np.float64) ** 2)) < 1e-4:
            continue
        if voice_like(seg):
            dropped += 1
            continue
        out.append((fam, seg))
    return out, dropped


def tree_files(package, folders):
    """The sound files below the installed package's folders (ARCHIVE!FOLDER
    for the members of a zip archive)."""
    files = []
    for keep in folders:
        if "!" in keep:
            archive, folder = keep.split("!", 1)
            archive = os.path.join("/", archive)
            if os.path.exists(archive):
                with zipfile.ZipFile(archive) as z:
                    files += [f"{archive}!{m}" for m in z.namelist()
                              if m.lower().endswith(EXTENSIONS) and m.startswith(folder)]
            continue
        for folder, _, names in os.walk(os.path.join("/", keep)):
            files += [os.path.join(folder, n) for n in names if n.lower().endswith(EXTENSIONS)]
    return sorted(set(files))


def process_music(path):
    """A track's segments: at most MUSIC_SEGMENTS_PER_TRACK, spread over it."""
    x = trim(load_48k(path))
    starts = list(range(0, max(0, x.size - RATE), SEGMENT))
    if len(starts) > MUSIC_SEGMENTS_PER_TRACK:
        pick = np.linspace(0, len(starts) - 1, MUSIC_SEGMENTS_PER_TRACK).round().astype(int)
        starts = [starts[i] for i in pick]
    return [x[s:s + SEGMENT] for s in starts
            if np.sqrt(np.mean(x[s:s + SEGMENT].astype(np.float64) ** 2)) >= 1e-4]


def process_key(path):
    x = trim(load_48k(path), rel_db=-50.0)
    return [x] if x.size >= RATE // 200 and np.abs(x).max() >= 1e-4 else []


def save_bank(out_dir, name, segs):
    # Each segment at its own peak of 0.9: levels are set per mixture.
    audio = np.concatenate([s / max(np.abs(s).max(), 1e-6) * 0.9 for s in segs])
    offsets = np.cumsum([0] + [s.size for s in segs]).astype(np.int64)
    # Plain .npy files, so each data worker maps them rather than holding a copy.
    np.save(os.path.join(out_dir, f"{name}.audio.npy"), np.round(audio * 32767).astype(np.int16))
    np.save(os.path.join(out_dir, f"{name}.offsets.npy"), offsets)
    print(f"{name}: {len(segs)} segments, {audio.size / RATE / 60:.1f} min", flush=True)


def click_segments(clips, index):
    """The short clicks and buttons among the effects' impacts, which join
    the keyboard bank of their split after its keys: {split: segments} and
    their index rows (family "keyboard", "also_in": "impacts"; they stay in
    the impacts bank too), so that a reader of the keyboard bank's rows finds
    one per segment, in the bank's order, as for every other bank."""
    clicks, rows = {"train": [], "held": []}, []
    for (split, fam), segs in clips.items():
        if fam != "impacts":
            continue
        own = [i for i in index if i["split"] == split and i["family"] == fam]
        for row, seg in zip(own, segs):
            if CLICK.search(os.path.basename(row["path"])) and seg.size <= RATE // 2:
                clicks[split].append(seg)
                rows.append({**row, "family": "keyboard", "also_in": "impacts"})
    return clicks, rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", required=True)
    parser.add_argument("--jobs", type=int, default=6)
    parser.add_argument("--root", help="where the TRAIN_ONLY packages were extracted, one folder "
                        "each (ROOT/PACKAGE); those not found there are read from the system")
    parser.add_argument("--no-train-only", action="store_true",
                        help="leave the TRAIN_ONLY packages out (the noise as it was before them)")
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    jobs, skipped = [], {"music or voice": 0}
    listed = [(p, package_files(p), False) for p in SOURCES]
    if not args.no_train_only:
        listed += [(p, train_only_files(p, args.root), True) for p in TRAIN_ONLY]
    for package, files, train_only in listed:
        assert not RESERVED.match(package)
        if not files:
            print(f"{package}: not installed or no sound files", flush=True)
        for path in files:
            if excluded(path, train_only):
                skipped["music or voice"] += 1
                continue
            jobs.append((package, path))
    print(f"{len(jobs)} files, left out by path: {skipped['music or voice']}", flush=True)
    clips = {(s, f): [] for s in ("train", "held") for f in FAMILIES}
    index = []
    voice_dropped = 0
    with ProcessPoolExecutor(args.jobs) as pool:
        for (package, path), (segs, dropped) in zip(jobs, pool.map(process, jobs)):
            voice_dropped += dropped
            group = group_of(package, path)
            # The later packages never reach the held-out side: it stays as it was.
            split = "held" if package not in TRAIN_ONLY and held(group) else "train"
            for k, (fam, seg) in enumerate(segs):
                clips[(split, fam)].append(seg)
                index.append({"package": package, "path": path, "segment": k, "family": fam,
                              "split": split, "seconds": round(seg.size / RATE, 2)})
    for (split, fam), segs in clips.items():
        if segs:
            save_bank(args.out, f"{split}_{fam}", segs)
    clicks, click_rows = click_segments(clips, index)
    music = {"train": [], "held": []}
    tracks = [(p, f) for p in MUSIC for f in tree_files(p, MUSIC[p])
              if not re.search(r"voice|speech|announc", f, re.I)]
    with ProcessPoolExecutor(args.jobs) as pool:
        for (package, path), segs in zip(tracks, pool.map(process_music, [f for _, f in tracks])):
            assert not RESERVED.match(package)
            split = "held" if package in MUSIC_HELD else "train"
            music[split] += segs
            index += [{"package": package, "path": path, "segment": k, "family": "music", "split": split,
                       "seconds": round(seg.size / RATE, 2)} for k, seg in enumerate(segs)]
        keys = [(p, f) for p in KEYBOARD for f in tree_files(p, KEYBOARD[p])]
        keyboard = {"train": [], "held": []}
        for (package, path), segs in zip(keys, pool.map(process_key, [f for _, f in keys])):
            # A key's press and release ("1e-0", "1e-1") are one group.
            split = "held" if held(f"{package}:{os.path.basename(path).split('-')[0]}") else "train"
            keyboard[split] += segs
            index += [{"package": package, "path": path, "segment": 0, "family": "keyboard", "split": split,
                       "seconds": round(seg.size / RATE, 2)} for seg in segs]
    # After every key's row: per split, the bank holds its keys, then its clicks.
    index += click_rows
    for split in ("train", "held"):
        if music[split]:
            save_bank(args.out, f"{split}_music", music[split])
        if keyboard[split] or clicks[split]:
            save_bank(args.out, f"{split}_keyboard", keyboard[split] + clicks[split])
    summary = {}
    for item in index:
        key = f"{item['package']} {item['split']} {item['family']}"
        summary[key] = round(summary.get(key, 0) + item["seconds"], 1)
    with open(os.path.join(args.out, "index.json"), "w") as f:
        json.dump({"segments": index, "seconds": summary, "voice_like_dropped": voice_dropped}, f, indent=0)
    print(json.dumps(summary, indent=1))
    print(f"segments left out as voice-like: {voice_dropped}")


if __name__ == "__main__":
    sys.exit(main())
