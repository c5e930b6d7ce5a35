#!/usr/bin/env bash
# Cost of a whole run: a corpus of text and binary files packed into one
# self-extractor, then the test run (-t) and the extraction (-x -y) timed
# against gzip -dc of the same files compressed with gzip -9, with the peak
# resident set of each, and the start-up cost of a run over an empty archive.
# Usage: bench/run_cost.sh [build-dir] [corpus-MB]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$here/build}" && pwd)"
mb="${2:-40}"
pack="$build/vaveza-pack"
[ -x "$pack" ] && [ -x "$build/vaveza" ] || { echo "build vaveza and vaveza-pack in $build first" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (package time)" >&2; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/CORPUS"

# Text: headers and documentation in files of about 1 MB; binaries: large
# programs and libraries, one file each, until the share is reached.
text_bytes=$((mb * 1024 * 1024 * 3 / 5))
bin_bytes=$((mb * 1024 * 1024 - text_bytes))
{ find /usr/include /usr/share/doc /usr/share/perl* -type f \( -name '*.h' -o -name '*.txt' -o -name '*.pm' -o -name 'copyright' \) -print0 2>/dev/null \
    | sort -z | xargs -0 cat 2>/dev/null || true; } | head -c "$text_bytes" | split -b 1048576 -d - "$work/CORPUS/TEXT"
{ find /usr/lib /usr/bin -type f -size +200k -print0 2>/dev/null | sort -z | xargs -0 cat 2>/dev/null || true; } \
    | head -c "$bin_bytes" | split -b 4194304 -d - "$work/CORPUS/BIN"
size=$(cat "$work"/CORPUS/* | wc -c)
files=$(ls "$work/CORPUS" | wc -l)

(cd "$work" && "$pack" -o "$work/sfx" CORPUS >/dev/null)
mkdir -p "$work/gz"
for f in "$work"/CORPUS/*; do gzip -9 -c "$f" > "$work/gz/$(basename "$f").gz"; done
: > "$work/EMPTY.TXT"
(cd "$work" && "$pack" -o "$work/empty" EMPTY.TXT >/dev/null)

if command -v perf >/dev/null 2>&1 && perf stat -x, -e task-clock true >/dev/null 2>&1; then
    clock="cpu (perf task-clock)"
    one_run() { perf stat -x, -e task-clock -o "$work/ps" sh -c "$1" >/dev/null 2>&1 || return 1; awk -F, '/task-clock/ { printf "%d", $1 * 1e6 }' "$work/ps"; }
else
    clock="wall"
    one_run() { local t0 t1; t0=$(date +%s%N); sh -c "$1" >/dev/null 2>&1 || return 1; t1=$(date +%s%N); echo $((t1 - t0)); }
fi
# Best of five; then the peak resident set in kB of one more run.
measure() {
    local best="" t
    for _ in 1 2 3 4 5; do
        t=$(one_run "$1") || { echo "run failed: $1" >&2; exit 1; }
        if [ -z "$best" ] || [ "$t" -lt "$best" ]; then best=$t; fi
    done
    /usr/bin/time -v -o "$work/tv" sh -c "$1" >/dev/null 2>&1
    echo "$(awk -v ns="$best" 'BEGIN { printf "%.4f", ns / 1e9 }') $(awk -F': ' '/Maximum resident set size/ { print $2 }' "$work/tv")"
}

read -r t_test rss_test < <(measure "$work/sfx -t -y")
read -r t_extract rss_extract < <(measure "rm -rf $work/out && $work/sfx -x -yoj $work/out/")
read -r t_gz rss_gz < <(measure "gzip -dc $work/gz/*.gz")
read -r t_gzx rss_gzx < <(measure "rm -rf $work/gzout && mkdir $work/gzout && for f in $work/gz/*.gz; do gzip -dc \$f > $work/gzout/\$(basename \$f .gz); done")
read -r t_empty rss_empty < <(measure "$work/empty -t -y")
"$work/sfx" -t -y | grep -q "Data error\|error(s)" && { echo "the test run reported errors" >&2; exit 1; }
cmp <(cat "$work"/CORPUS/*) <(cat "$work"/out/CORPUS/*) || { echo "extracted files differ" >&2; exit 1; }

echo "timing              $clock, best of 5"
awk -v n="$size" -v f="$files" -v s="$(stat -c %s "$work/sfx")" -v g="$(cat "$work"/gz/*.gz | wc -c)" \
    -v tt="$t_test" -v rt="$rss_test" -v tx="$t_extract" -v rx="$rss_extract" \
    -v tg="$t_gz" -v rg="$rss_gz" -v tgx="$t_gzx" -v rgx="$rss_gzx" -v te="$t_empty" -v re="$rss_empty" 'BEGIN {
    printf "corpus              %d bytes in %d files\n", n, f
    printf "self-extractor      %d bytes (%.3f)   gzip -9 %d bytes (%.3f)\n", s, s / n, g, g / n
    printf "sfx -t -y           %.4f s  %6.1f MB/s  peak RSS %d kB\n", tt, n / tt / 1048576, rt
    printf "gzip -dc (to null)  %.4f s  %6.1f MB/s  peak RSS %d kB\n", tg, n / tg / 1048576, rg
    printf "sfx -x -y           %.4f s  %6.1f MB/s  peak RSS %d kB\n", tx, n / tx / 1048576, rx
    printf "gzip -dc (to files) %.4f s  %6.1f MB/s  peak RSS %d kB\n", tgx, n / tgx / 1048576, rgx
    printf "empty run           %.4f s  peak RSS %d kB\n", te, re
    printf "test ratio          %.2f (gzip time / sfx time; target >= 1.5)\n", tg / tt
    printf "extract ratio       %.2f\n", tgx / tx
    printf "memory              %s (target: peak RSS under 4096 kB)\n", (rt < 4096 && rx < 4096) ? "ok" : "OVER"
}'
