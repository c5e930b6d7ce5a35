#!/usr/bin/env bash
# Decoder throughput: the test run (-t) over one large compressed entry
# against libdeflate-gunzip -c (gzip -dc where it is not installed) on the
# same data compressed with gzip -9, the two in turn on the idlest core: user
# and CPU time (user + system) and peak memory, medians, and the median and
# range of the per-turn ratios. The peer reads and writes whole files, so its
# system time is larger: the user-time ratio compares the decoders.
# Usage: bench/decode.sh [build-dir] [corpus-MB]   (RUNS turns, default 7)
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$here/build}" && pwd)"
mb="${2:-30}"
runs=${RUNS:-7}
pack="$build/vaveza-pack"
timer="$build/bench/run_timed"
[ -x "$pack" ] && [ -x "$build/vaveza" ] && [ -x "$timer" ] || { echo "build vaveza, vaveza-pack and bench/run_timed in $build first" >&2; exit 1; }
command -v taskset >/dev/null || { echo "needs taskset (package util-linux)" >&2; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# shellcheck source=bench/lib.sh
. "$here/bench/lib.sh"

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

(cd "$work" && "$pack" -q -o "$work/sfx" CORPUS.DAT)
gzip -9 -c "$work/CORPUS.DAT" > "$work/corpus.gz"
"$work/sfx" -t -y </dev/null | grep -q "OK   " || { echo "the test run did not report OK" >&2; exit 1; }

peer="gzip -dc"
command -v libdeflate-gunzip >/dev/null && peer="libdeflate-gunzip -c"
cpu=$(idlest_cpus 1)
pair "$runs" "$cpu" "$work/sfx -t -y" "$peer $work/corpus.gz"
read -r st _ < <(col_stats "$work/run.a" $CPU)
read -r gt _ < <(col_stats "$work/run.b" $CPU)
read -r su _ < <(col_stats "$work/run.a" $USER)
read -r gu _ < <(col_stats "$work/run.b" $USER)
read -r sr _ < <(col_stats "$work/run.a" $RSS)
read -r gr _ < <(col_stats "$work/run.b" $RSS)
read -r rm rlo rhi < <(ratio_stats "$work/run.b" $CPU "$work/run.a" $CPU)
read -r um ulo uhi < <(ratio_stats "$work/run.a" $USER "$work/run.b" $USER)

echo "timing            CPU time (user + system), median of $runs turns on core $cpu"
awk -v n="$size" -v s="$(stat -c %s "$work/sfx")" -v g="$(stat -c %s "$work/corpus.gz")" -v st="$st" -v gt="$gt" \
    -v su="$su" -v gu="$gu" -v sr="$sr" -v gr="$gr" -v peer="$peer" 'BEGIN {
    printf "corpus            %d bytes\n", n
    printf "self-extractor    %d bytes (%.3f)   gzip -9 %d bytes (%.3f)\n", s, s / n, g, g / n
    printf "sfx -t -y         %.4f s CPU  %.4f s user  %6.1f MB/s  peak RSS %d kB\n", st, su, n / st / 1048576, sr
    printf "%-17s %.4f s CPU  %.4f s user  %6.1f MB/s  peak RSS %d kB\n", peer, gt, gu, n / gt / 1048576, gr
    printf "memory            %s (target: peak RSS under 4096 kB)\n", sr < 4096 ? "ok" : "OVER"
}'
echo "speed ratio       $(fmt_range %.2f "$rm" "$rlo" "$rhi") (peer CPU time / sfx CPU time per turn)"
echo "user-time ratio   $(fmt_range %.2f "$um" "$ulo" "$uhi") (sfx user time / peer user time per turn; target <= 1.0)"
