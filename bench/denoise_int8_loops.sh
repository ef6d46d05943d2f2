#!/usr/bin/env bash
# The int8 product's hot loops without running them: the innermost loop of
# each build's pass over four rows and of its row-by-row product, cut from the
# compiled objects and handed to llvm-mca on a processor model, so the AVX-512
# VNNI build can be weighed on a machine that cannot run it. Prints the
# loop's instructions and the model's cycles per block of one row (32
# weights). Usage: bench/denoise_int8_loops.sh [build dir] [llvm-mca -mcpu]
# (default build/ and icelake-server, a processor with AVX-512 VNNI). The
# model counts the core's work only; the time weights take to arrive from
# memory is what bench_denoise_hop's DenseLayersPerHop measures.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build}
cpu=${2:-icelake-server}
objects=$build/vorn-denoise/CMakeFiles/vorn_denoise.dir/src/backend_native
mca=$(command -v llvm-mca || command -v llvm-mca-14 || true)
[[ -n "$mca" ]] || { echo "denoise_int8_loops: llvm-mca not found (Debian package llvm-14)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# loop FILE FUNCTION-PATTERN BLOCK-ROWS-PER-ITERATION NAME
loop() {
  local object=$1 pattern=$2 per=$3 name=$4
  [[ -f "$object" ]] || { echo "$name: $object not built" >&2; return; }
  objdump -d --no-show-raw-insn -C "$object" >"$work/dis"
  /usr/bin/python3 - "$work/dis" "$pattern" "$work/loop.s" <<'PY'
import re, sys
lines = open(sys.argv[1]).read().splitlines()
pattern, out = sys.argv[2], sys.argv[3]
body, inside = [], False
for line in lines:
    if line.endswith('>:'):
        inside = pattern in line
        continue
    m = re.match(r'\s*([0-9a-f]+):\s+(\S.*)$', line)
    if inside and m:
        body.append((int(m.group(1), 16), m.group(2).split('<')[0].strip()))
# Innermost backward branches; the hot loop is the one with most multiply-adds.
best = None
for i, (addr, text) in enumerate(body):
    m = re.match(r'j\w+\s+([0-9a-f]+)$', text)
    if not m or int(m.group(1), 16) >= addr:
        continue
    start = int(m.group(1), 16)
    span = [t for a, t in body if start <= a <= addr]
    inner = [t for a, t in body if start <= a < addr and re.match(r'j\w+\s+([0-9a-f]+)$', t)
             and int(t.split()[-1], 16) < a]
    if inner:
        continue
    score = sum(t.startswith(('vfmadd', 'vpdpbusd', 'vpmaddubsw')) for t in span)
    if best is None or score > best[0]:
        best = (score, span)
if best is None:
    sys.exit('no loop found')
open(out, 'w').write('\n'.join(t for t in best[1] if not t.startswith('j')) + '\n')
PY
  local count cycles
  count=$(wc -l <"$work/loop.s")
  cycles=$("$mca" -mcpu="$cpu" -iterations=500 "$work/loop.s" 2>/dev/null |
           awk '/^Total Cycles:/ {print $3}')
  awk -v n="$name" -v c="$count" -v cy="$cycles" -v per="$per" 'BEGIN {
    printf "%-34s %3d instructions, %5.2f cycles per iteration, %4.2f per block of a row\n",
           n, c, cy / 500, cy / 500 / per }'
}

echo "llvm-mca model: $cpu"
loop "$objects/matvec_int8_vnni.cpp.o" "product_pass" 8 "vnni pass (4 rows x 2 blocks)"
loop "$objects/matvec_int8_vnni.cpp.o" "product_rows<8, 4ul>" 8 "vnni rows (4 rows x 2 blocks)"
loop "$objects/matvec_int8_avx2.cpp.o" "product_pass" 8 "avx2 pass (4 rows x 2 blocks)"
loop "$objects/matvec_int8_avx2.cpp.o" "product_rows<8, 4ul, true>" 8 "avx2 rows (4 rows x 2 blocks)"
