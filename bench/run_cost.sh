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

# The run and its peer in turn on the idlest core, RUNS times (default 5):
# CPU time (user + system), medians, the per-turn ratios' median and range,
# and the peak resident set.
runs=${RUNS:-5}
timer="$build/bench/run_timed"
[ -x "$timer" ] || { echo "build $timer first" >&2; exit 1; }
# shellcheck source=bench/lib.sh
. "$here/bench/lib.sh"
cpu=$(idlest_cpus 1)
# measure_pair A B: sets a_t a_rss b_t b_rss r_m r_lo r_hi (r: B's time / A's)
measure_pair() {
    pair "$runs" "$cpu" "sh $1" "sh $2"
    read -r a_t _ < <(col_stats "$work/run.a" $CPU)
    read -r a_rss _ < <(col_stats "$work/run.a" $RSS)
    read -r b_t _ < <(col_stats "$work/run.b" $CPU)
    read -r b_rss _ < <(col_stats "$work/run.b" $RSS)
    read -r r_m r_lo r_hi < <(ratio_stats "$work/run.b" $CPU "$work/run.a" $CPU)
}
# The commands are single words for run_timed: each is a script.
script() { printf '%s\n' "$2" > "$work/$1.sh"; echo "$work/$1.sh"; }
measure_pair "$(script t "$work/sfx -t -y")" "$(script g "gzip -dc $work/gz/*.gz")"
t_test=$a_t rss_test=$a_rss t_gz=$b_t rss_gz=$b_rss test_ratio=$(fmt_range %.2f "$r_m" "$r_lo" "$r_hi")
measure_pair "$(script x "rm -rf $work/out && $work/sfx -x -yoj $work/out/")" \
    "$(script gx "rm -rf $work/gzout && mkdir $work/gzout && for f in $work/gz/*.gz; do gzip -dc \$f > $work/gzout/\$(basename \$f .gz); done")"
t_extract=$a_t rss_extract=$a_rss t_gzx=$b_t rss_gzx=$b_rss extract_ratio=$(fmt_range %.2f "$r_m" "$r_lo" "$r_hi")
measure_pair "$(script e "$work/empty -t -y")" "$(script n "true")"
t_empty=$a_t rss_empty=$a_rss
"$work/sfx" -t -y | grep -q "Data error\|error(s)" && { echo "the test run reported errors" >&2; exit 1; }
cmp <(cat "$work"/CORPUS/*) <(cat "$work"/out/CORPUS/*) || { echo "extracted files differ" >&2; exit 1; }

echo "timing              CPU time (user + system), median of $runs turns on core $cpu"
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
    printf "memory              %s (target: peak RSS under 4096 kB)\n", (rt < 4096 && rx < 4096) ? "ok" : "OVER"
}'
echo "test ratio          $test_ratio (gzip time / sfx time per turn; target >= 1.5)"
echo "extract ratio       $extract_ratio"
