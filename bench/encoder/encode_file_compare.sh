#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# What encoding a file costs as a whole process, start-up and reading included: encode_file (the
# recorder's encoder, fed as the window feeds it) against encode_file_direct (the direct libvorbis loop),
# in alternating rounds, each round with the other one first, so that noise from other work on the
# machine falls on both alike. Prints each round's CPU time (user plus system, every thread), the
# medians and their ratio, and the page faults and largest resident size of each.
#
#   bench/encoder/encode_file_compare.sh [--build DIR] [--rounds N] [--quality Q] [IN.wav]
#     --build DIR   build folder (default build); the two targets are built first
#     --rounds N    rounds (default 5)
#     --quality Q   Vorbis quality (default 0.5, the window's default)
#     IN.wav        16-bit stereo 44100 Hz; by default 180 s of pink noise under a slow sweep (sox)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"

build="$root/build"
rounds=5
quality=0.5
input=""
while [ $# -gt 0 ]; do
    case "$1" in
        --build) build=$(realpath -m "$2"); shift 2 ;;
        --rounds) rounds=$2; shift 2 ;;
        --quality) quality=$2; shift 2 ;;
        -*) echo "usage: $0 [--build DIR] [--rounds N] [--quality Q] [IN.wav]" >&2; exit 2 ;;
        *) input=$(realpath "$1"); shift ;;
    esac
done

[ -f "$build/CMakeCache.txt" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target encode_file encode_file_direct >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/hibarune-encode-file.XXXXXX")
trap 'rm -rf "$work"' EXIT
if [ -z "$input" ]; then
    command -v sox >/dev/null || { echo "'sox' is not installed (scripts/deps installs it); or name a WAV file" >&2; exit 1; }
    input="$work/in.wav"
    sox -q -n -r 44100 -b 16 -c 2 "$work/noise.wav" synth 180 pinknoise pinknoise gain -14
    sox -q -n -r 44100 -b 16 -c 2 "$work/sweep.wav" synth 180 sine 100-6000 sine 6000-100 gain -12
    sox -q -m "$work/noise.wav" "$work/sweep.wav" "$input"
    rm "$work/noise.wav" "$work/sweep.wav"
fi

# One run of tool $1; its line of figures goes to $work/$1.log.
run() { "$build/bench/encoder/$1" "$input" "$work/$1.ogg" "$quality" >>"$work/$1.log"; }
# The field after the word $2 in every line of $1.
field() { awk -v w="$2" '{ for (i = 1; i < NF; i++) if ($i == w) print $(i + 1) }' "$work/$1.log" | tr -d ,; }
# The field before the word $2 in every line of $1.
before() { awk -v w="$2" '{ for (i = 2; i <= NF; i++) if ($i == w) print $(i - 1) }' "$work/$1.log"; }
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# One untimed run of each first, so that both find the input and the libraries in the page cache.
run encode_file
run encode_file_direct
rm "$work"/*.log
for ((round = 0; round < rounds; round++)); do
    if ((round % 2 == 0)); then run encode_file; run encode_file_direct; else run encode_file_direct; run encode_file; fi
done

echo "$(awk '{ print $2; exit }' "$work/encode_file.log") s of $(basename "$input") at quality $quality, $rounds rounds, alternating:"
printf '  %-6s %12s %12s %7s\n' round encode_file direct ratio
paste <(field encode_file cpu) <(field encode_file_direct cpu) |
    awk '{ printf "  %-6d %11.3fs %11.3fs %6.3fx\n", NR, $1, $2, $1 / $2 }'
pipe=$(field encode_file cpu | median)
direct=$(field encode_file_direct cpu | median)
# A round's two runs meet the same load, so the median of the rounds' ratios is the steadier figure
# where the load drifts during the run.
paired=$(paste <(field encode_file cpu) <(field encode_file_direct cpu) | awk '{ print $1 / $2 }' | median)
awk -v p="$pipe" -v d="$direct" -v r="$paired" \
    'BEGIN { printf "  %-6s %11.3fs %11.3fs %6.3fx   (median of the rounds\x27 ratios %.3fx)\n", "median", p, d, p / d, r }'
for tool in encode_file encode_file_direct; do
    printf '  %-20s %6s minor faults, %6s KB resident at most (medians)\n' "$tool" \
        "$(before "$tool" minor | median)" "$(before "$tool" KB | median)"
done
