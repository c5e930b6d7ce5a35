#!/usr/bin/env bash
# Decoder throughput: the test run (-t) over one large compressed entry
# against gzip -dc on the same data compressed with gzip -9.
# Usage: bench/decode.sh [build-dir] [corpus-MB]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build-decode}"
mb="${2:-30}"
pack="$build/vaveza-pack"
[ -x "$pack" ] && [ -x "$build/vaveza" ] || { echo "build vaveza and vaveza-pack in $build first" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (package time)" >&2; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# Corpus: two thirds text (headers, documentation), one third binaries.
text_bytes=$((mb * 1024 * 1024 * 2 / 3))
bin_bytes=$((mb * 1024 * 1024 - text_bytes))
{ find /usr/include /usr/share/doc /usr/share/perl* -type f \( -name '*.h' -o -name '*.txt' -o -name '*.pm' -o -name 'copyright' \) -print0 2>/dev/null \
    | sort -z | xargs -0 cat 2>/dev/null || true; } | head -c "$text_bytes" > "$work/text"
{ find /usr/lib /usr/bin -type f -size +100k -print0 2>/dev/null | sort -z | xargs -0 cat 2>/dev/null || true; } \
    | head -c "$bin_bytes" > "$work/bin"
cat "$work/text" "$work/bin" > "$work/CORPUS.DAT"
rm "$work/text" "$work/bin"
size=$(stat -c %s "$work/CORPUS.DAT")

(cd "$work" && "$pack" -o "$work/sfx" CORPUS.DAT >/dev/null)
gzip -9 -c "$work/CORPUS.DAT" > "$work/corpus.gz"
sfx_size=$(stat -c %s "$work/sfx")
gz_size=$(stat -c %s "$work/corpus.gz")

# Best of seven runs: CPU time (task-clock through perf when it is there, so
# other load on the machine counts less), else wall-clock time; then the
# peak resident set in kB from /usr/bin/time.
if command -v perf >/dev/null 2>&1 && perf stat -x, -e task-clock true >/dev/null 2>&1; then
    clock="cpu (perf task-clock)"
    one_run() { perf stat -x, -e task-clock -o "$work/ps" "$@" >/dev/null 2>&1 || return 1; awk -F, '/task-clock/ { printf "%d", $1 * 1e6 }' "$work/ps"; }
else
    clock="wall"
    one_run() { local t0 t1; t0=$(date +%s%N); "$@" >/dev/null 2>&1 || return 1; t1=$(date +%s%N); echo $((t1 - t0)); }
fi
measure() {
    local best="" t
    for _ in 1 2 3 4 5 6 7; do
        t=$(one_run "$@") || { echo "run failed: $*" >&2; exit 1; }
        if [ -z "$best" ] || [ "$t" -lt "$best" ]; then best=$t; fi
    done
    /usr/bin/time -v -o "$work/tv" "$@" >/dev/null 2>&1
    echo "$(awk -v ns="$best" 'BEGIN { printf "%.4f", ns / 1e9 }') $(awk -F': ' '/Maximum resident set size/ { print $2 }' "$work/tv")"
}

read -r sfx_t sfx_rss < <(measure "$work/sfx" -t -y)
read -r gz_t gz_rss < <(measure gzip -dc "$work/corpus.gz")
"$work/sfx" -t -y | grep -q "OK   " || { echo "the test run did not report OK" >&2; exit 1; }

echo "timing            $clock, best of 7"
awk -v n="$size" -v s="$sfx_size" -v g="$gz_size" -v st="$sfx_t" -v gt="$gz_t" -v sr="$sfx_rss" -v gr="$gz_rss" 'BEGIN {
    printf "corpus            %d bytes\n", n
    printf "self-extractor    %d bytes (%.3f)   gzip -9 %d bytes (%.3f)\n", s, s / n, g, g / n
    printf "sfx -t -y         %.4f s  %6.1f MB/s  peak RSS %d kB\n", st, n / st / 1048576, sr
    printf "gzip -dc          %.4f s  %6.1f MB/s  peak RSS %d kB\n", gt, n / gt / 1048576, gr
    printf "speed ratio       %.2f (gzip time / sfx time; target >= 1.5)\n", gt / st
    printf "memory            %s (target: peak RSS under 4096 kB)\n", sr < 4096 ? "ok" : "OVER"
}'
