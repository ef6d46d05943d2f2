#!/usr/bin/env python3
"""Builds the zip archives the Maxine runtime tests serve and unpack.

make_zips.py release OUTDIR
    The three release zips (core, effect, four models) with random payloads;
    prints {file name: {"sha256": hex, "size": bytes}}.
make_zips.py entries OUT.zip RECIPE.json
    One zip from a list of entries [{"name": ..., "data": text} or
    {"name": ..., "size": n}]; "corrupt": i in the recipe object breaks the
    local header of entry i; "repeat": n lists entry 0 n times in the central
    directory, every copy pointing at the one compressed body.
"""
import hashlib
import json
import os
import struct
import sys
import zipfile


def add(archive, name, data, compress=zipfile.ZIP_DEFLATED):
    info = zipfile.ZipInfo(name, date_time=(2024, 1, 1, 0, 0, 0))
    info.compress_type = compress
    info.external_attr = 0o644 << 16
    archive.writestr(info, data)


def release(out):
    os.makedirs(out, exist_ok=True)
    rnd = lambda n: os.urandom(n)
    with zipfile.ZipFile(os.path.join(out, "core-win-x64.zip"), "w") as z:
        # Random bytes do not compress: the zip is as large as its payload.
        add(z, "bin/x64/NVAudioEffects.dll", rnd(300_000))
        for name in ["cublas64_12.dll", "cublasLt64_12.dll", "cufft64_11.dll", "nvrtc64_120_0.dll",
                     "nvinfer_10.dll"]:
            add(z, "bin/x64/" + name, rnd(2000))
        add(z, "LIBCRYPTO-3-X64.DLL", rnd(1000))
        add(z, "ThirdPartyLicenses.txt", b"licences\n")
        add(z, "readme.txt", b"not installed\n")
        add(z, "bin/x64/", b"")
    with zipfile.ZipFile(os.path.join(out, "effect-dereverb-denoiser-win-x64.zip"), "w") as z:
        add(z, "effect/nvafxdereverbdenoiser.dll", rnd(50_000))
        add(z, "../escape.dll", b"outside")
        add(z, "docs/readme.txt", b"docs\n")
    for arch in ["turing", "ampere", "ada", "blackwell"]:
        with zipfile.ZipFile(os.path.join(out, "model-%s.zip" % arch), "w") as z:
            add(z, "models/%s/dereverb_denoiser_48k.trtpkg" % arch, arch.encode() + rnd(20_000))
    sums = {}
    for name in sorted(os.listdir(out)):
        if not name.endswith(".zip"):
            continue
        data = open(os.path.join(out, name), "rb").read()
        sums[name] = {"sha256": hashlib.sha256(data).hexdigest(), "size": len(data)}
    print(json.dumps(sums))


def repeat_first(out, times):
    data = open(out, "rb").read()
    end = data.rindex(b"PK\x05\x06")
    (_, disk, cd_disk, here, total, cd_size, cd_at, comment) = struct.unpack("<IHHHHIIH", data[end:end + 22])
    directory = data[cd_at:cd_at + cd_size]
    name_len, extra_len, note_len = struct.unpack("<HHH", directory[28:34])
    first = directory[:46 + name_len + extra_len + note_len]
    directory = first * times + directory[len(first):]
    count = total + times - 1
    tail = struct.pack("<IHHHHIIH", 0x06054B50, disk, cd_disk, count, count, len(directory), cd_at, 0)
    open(out, "wb").write(data[:cd_at] + directory + tail)


def entries(out, recipe_path):
    recipe = json.load(open(recipe_path))
    with zipfile.ZipFile(out, "w") as z:
        for entry in recipe["entries"]:
            data = entry["data"].encode() if "data" in entry else os.urandom(entry["size"])
            add(z, entry["name"], data)
    if "repeat" in recipe:
        repeat_first(out, recipe["repeat"])
    if "corrupt" in recipe:
        with zipfile.ZipFile(out) as z:
            offset = z.infolist()[recipe["corrupt"]].header_offset
        with open(out, "r+b") as f:
            f.seek(offset)
            f.write(b"XXXX")


if __name__ == "__main__":
    if sys.argv[1] == "release":
        release(sys.argv[2])
    else:
        entries(sys.argv[2], sys.argv[3])
