#!/usr/bin/env bash
# Decoder speed against the fastest inflaters, measured as ratios in one run:
#   - the test run (-t -y -i) over one large compressed entry against
#     libdeflate-gunzip -c > /dev/null on the same data compressed with
#     gzip -9 (target: at most 1.00), gzip -dc and zstd -d for information;
#   - the extraction (-x) against libdeflate-gunzip -c > file (target: at
#     most 1.00);
#   - the cost per entry of a test run over 10,000 small entries (that run
#     less an empty one, over 10,000); given a second build, the same for
#     its module over the same archives, and the ratio (target: at most 0.50).
# The corpora are made from files on this machine in a fixed order: one
# entry of about 50 MB (text, programs and libraries, already-compressed
# files) and 10,000 files of 200 to 4,000 bytes. CPU time (user + system)
# comes from perf stat where it works, else from /usr/bin/time; each figure
# is the best and the median of RUNS runs (default 7), the two commands of a
# pair taking turns. At the end bench/pack_speed.sh runs too, if it is there.
# Usage: bench/speed.sh [build-dir] [baseline-build-dir]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$here/build}" && pwd)"
base="${2:-}"
[ -z "$base" ] || base="$(cd "$base" && pwd)"
runs="${RUNS:-7}"
pack="$build/vaveza-pack"
[ -x "$pack" ] && [ -x "$build/vaveza" ] || { echo "build vaveza and vaveza-pack in $build first" >&2; exit 1; }
[ -z "$base" ] || [ -x "$base/vaveza" ] || { echo "no vaveza in $base" >&2; exit 1; }

need() {  # command, Debian package
    command -v "$1" >/dev/null 2>&1 && return 0
    if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
        echo "installing $2" >&2
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$2" >/dev/null 2>&1 || true
    fi
    command -v "$1" >/dev/null 2>&1
}
need libdeflate-gunzip libdeflate-tools || { echo "needs libdeflate-gunzip (package libdeflate-tools)" >&2; exit 1; }
need gzip gzip || { echo "needs gzip" >&2; exit 1; }
have_zstd=1
need zstd zstd || have_zstd=0
command -v python3 >/dev/null 2>&1 || { echo "needs python3" >&2; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# --- corpora ---------------------------------------------------------------
collect() {  # byte count, then find arguments; files in name order, cut at the count
    local bytes=$1; shift
    { find "$@" -print0 2>/dev/null | sort -z | xargs -0 cat 2>/dev/null || true; } | head -c "$bytes"
}
collect 22000000 /usr/include /usr/share/doc /usr/share/perl* -type f \
    \( -name '*.h' -o -name '*.txt' -o -name '*.pm' -o -name 'copyright' \) > "$work/text"
collect 20000000 /usr/lib /usr/bin -type f -size +100k > "$work/binary"
collect 10000000 /usr/share -type f -name '*.gz' -size +4k > "$work/packed"
cat "$work/text" "$work/binary" "$work/packed" > "$work/CORPUS.DAT"
size=$(stat -c %s "$work/CORPUS.DAT")

# 10,000 small files cut from the text (three in four) and the binaries, in
# 20 folders, their sizes from a fixed sequence.
# shellcheck source=bench/lib.sh
. "$here/bench/lib.sh"
small_files "$work/SMALL" "$work/text" "$work/binary"
rm "$work/text" "$work/binary" "$work/packed"
: > "$work/EMPTY.TXT"

make_sfx() {  # output, module, input
    (cd "$work" && "$pack" --module "$2" -o "$work/$1" "$3" >/dev/null)
}
make_sfx large.exe "$build/vaveza" CORPUS.DAT
make_sfx small.exe "$build/vaveza" SMALL
make_sfx empty.exe "$build/vaveza" EMPTY.TXT
if [ -n "$base" ]; then
    make_sfx large-base.exe "$base/vaveza" CORPUS.DAT
    make_sfx small-base.exe "$base/vaveza" SMALL
    make_sfx empty-base.exe "$base/vaveza" EMPTY.TXT
fi
gzip -9 -c "$work/CORPUS.DAT" > "$work/corpus.gz"
[ "$have_zstd" = 0 ] || zstd -q -c "$work/CORPUS.DAT" > "$work/corpus.zst"

"$work/large.exe" -t -y -i | grep -q "OK   " || { echo "the test run did not report OK" >&2; exit 1; }
"$work/small.exe" -t -y -i | grep -q "error" && { echo "the small-entry test run reported errors" >&2; exit 1; }
mkdir "$work/xout"
"$work/large.exe" -x -y -i "$work/xout/" >/dev/null
cmp -s "$work/CORPUS.DAT" "$work/xout/CORPUS.DAT" || { echo "the extracted file differs" >&2; exit 1; }

# --- timing ----------------------------------------------------------------
# Every run is pinned to the core that was idlest when the timing began.
pin_cpu=$( { grep '^cpu[0-9]' /proc/stat; sleep 0.5; grep '^cpu[0-9]' /proc/stat; } | awk '
    { id = substr($1, 4); busy = $2 + $3 + $4 + $7 + $8; idle = $5 + $6
      if (id in b0) printf "%s %.4f\n", id, (busy - b0[id]) / (busy - b0[id] + idle - i0[id] + 1e-9); else { b0[id] = busy; i0[id] = idle } }' |
    sort -k2,2n | head -n 1 | cut -d' ' -f1)
pin() { if command -v taskset >/dev/null 2>&1; then taskset -c "$pin_cpu" "$@"; else "$@"; fi; }
if command -v perf >/dev/null 2>&1 && perf stat -x, -e task-clock true >/dev/null 2>&1; then
    clock="cpu time (perf stat task-clock)"
    cpu_ns() {  # shell command; prints CPU nanoseconds
        pin perf stat -x, -e task-clock -o "$work/ps" sh -c "$1" >/dev/null 2>&1 || return 1
        awk -F, '/task-clock/ { printf "%d\n", $1 * 1e6 }' "$work/ps"
    }
else
    clock="cpu time (/usr/bin/time, 10 ms steps)"
    [ -x /usr/bin/time ] || { echo "needs perf or /usr/bin/time (package time)" >&2; exit 1; }
    cpu_ns() {
        pin /usr/bin/time -f "%U %S" -o "$work/tv" sh -c "$1" >/dev/null 2>&1 || return 1
        awk '{ printf "%d\n", ($1 + $2) * 1e9 }' "$work/tv"
    }
fi

stats() {  # file of nanoseconds; prints best and median in seconds
    sort -n "$1" | awk '{ v[NR] = $1 } END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2;
        printf "%.4f %.4f\n", v[1] / 1e9, m / 1e9 }'
}

# pair NAME PREP_A CMD_A PREP_B CMD_B: the two in turn, RUNS times each; the
# preparations (removing earlier output) are not timed.
pair() {
    local name=$1 prep_a=$2 cmd_a=$3 prep_b=$4 cmd_b=$5
    : > "$work/a"; : > "$work/b"
    sh -c "$prep_a"; sh -c "$cmd_a" >/dev/null 2>&1; sh -c "$prep_b"; sh -c "$cmd_b" >/dev/null 2>&1  # warm-up
    for _ in $(seq "$runs"); do
        sh -c "$prep_a"; cpu_ns "$cmd_a" >> "$work/a" || { echo "run failed: $cmd_a" >&2; exit 1; }
        sh -c "$prep_b"; cpu_ns "$cmd_b" >> "$work/b" || { echo "run failed: $cmd_b" >&2; exit 1; }
    done
    read -r a_best a_med < <(stats "$work/a")
    read -r b_best b_med < <(stats "$work/b")
    # The per-turn ratios a / b: median, min and max, for ratio().
    paste -d' ' "$work/a" "$work/b" | awk '$2 > 0 { print $1 / $2 }' | sort -g | awk '{ v[NR] = $1 } END {
        m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.3f %.3f %.3f\n", m, v[1], v[NR] }' > "$work/turns.$name"
    echo "$name $a_best $a_med $b_best $b_med"
}

row() {  # label, seconds best, median
    awk -v l="$1" -v b="$2" -v m="$3" -v n="$size" 'BEGIN {
        printf "  %-36s %8.4f s %8.4f s %8.1f MB/s\n", l, b, m, n / m / 1e6 }'
}
ratio() {  # label, a best, a median, b best, b median, target or "", [pair name: per-turn ratios]
    local turns="nan nan nan"
    [ -z "${7:-}" ] || [ ! -s "$work/turns.$7" ] || turns=$(cat "$work/turns.$7")
    awk -v l="$1" -v ab="$2" -v am="$3" -v bb="$4" -v bm="$5" -v t="$6" -v turns="$turns" 'BEGIN {
        split(turns, q, " ")
        r = q[1] == "nan" ? am / bm : q[1]
        verdict = t == "" ? "" : (r <= t ? sprintf("(target <= %.2f: met)", t) : sprintf("(target <= %.2f: NOT met)", t))
        if (q[1] == "nan") printf "  %-36s %6.3f of median, %6.3f of best %s\n", l, r, ab / bb, verdict
        else printf "  %-36s %6.3f per turn (%.3f-%.3f), %6.3f of best %s\n", l, r, q[2], q[3], ab / bb, verdict }'
}

x="$work/large.exe"
gz="$work/corpus.gz"
echo "machine           $(nproc) cores, $(awk -F': ' '/model name/ { print $2; exit }' /proc/cpuinfo), $(date -u '+%Y-%m-%d %H:%M UTC')"
echo "timing            $clock on core $pin_cpu; best and median of $runs runs, per-turn ratios with their range"
awk -v n="$size" -v s="$(stat -c %s "$x")" -v g="$(stat -c %s "$gz")" 'BEGIN {
    printf "large entry       %d bytes; self-extractor %d bytes (%.3f), gzip -9 %d bytes (%.3f)\n", n, s, s / n, g, g / n }'
echo
echo "one large entry                          best     median    MB/s (median)"
read -r _ t_b t_m l_b l_m < <(pair test "true" "$x -t -y -i" "true" "libdeflate-gunzip -c $gz > /dev/null")
row "sfx -t -y -i" "$t_b" "$t_m"
row "libdeflate-gunzip -c > /dev/null" "$l_b" "$l_m"
read -r _ e_b e_m f_b f_m < <(pair extract "rm -rf $work/xout && mkdir $work/xout" "$x -x -y -i $work/xout/" \
    "rm -f $work/gz.out" "libdeflate-gunzip -c $gz > $work/gz.out")
row "sfx -x -y -i" "$e_b" "$e_m"
row "libdeflate-gunzip -c > file" "$f_b" "$f_m"
read -r _ _ _ g_b g_m < <(pair gzip "true" "true" "true" "gzip -dc $gz > /dev/null")
row "gzip -dc > /dev/null" "$g_b" "$g_m"
if [ "$have_zstd" = 1 ]; then
    read -r _ _ _ z_b z_m < <(pair zstd "true" "true" "true" "zstd -q -dc $work/corpus.zst > /dev/null")
    row "zstd -dc > /dev/null" "$z_b" "$z_m"
fi
if [ -n "$base" ]; then
    read -r _ bt_b bt_m _ _ < <(pair base "true" "$work/large-base.exe -t -y -i" "true" "true")
    row "baseline module -t -y -i" "$bt_b" "$bt_m"
fi
/usr/bin/time -v -o "$work/tv" "$x" -t -y -i >/dev/null 2>&1 || true
rss=$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$work/tv" 2>/dev/null || echo "?")
echo
echo "ratios (CPU time, sfx / peer)"
ratio "-t vs libdeflate-gunzip > /dev/null" "$t_b" "$t_m" "$l_b" "$l_m" 1.0 test
ratio "-x vs libdeflate-gunzip > file" "$e_b" "$e_m" "$f_b" "$f_m" 1.0 extract
ratio "-t vs gzip -dc" "$t_b" "$t_m" "$g_b" "$g_m" ""
[ "$have_zstd" = 0 ] || ratio "-t vs zstd -dc" "$t_b" "$t_m" "$z_b" "$z_m" ""
[ -z "$base" ] || ratio "-t vs the baseline module" "$t_b" "$t_m" "$bt_b" "$bt_m" ""
echo "  peak resident set of -t             ${rss} kB"

echo
echo "10,000 small entries (cost per entry: the run less an empty one)"
per_entry() {  # small sfx, empty sfx; prints microseconds per entry, best and median
    read -r _ s_b s_m e_b e_m < <(pair small "true" "$1 -t -y -i" "true" "$2 -t -y -i")
    awk -v sb="$s_b" -v sm="$s_m" -v eb="$e_b" -v em="$e_m" 'BEGIN {
        printf "%.3f %.3f\n", (sb - eb) / 1e4 * 1e6, (sm - em) / 1e4 * 1e6 }'
}
read -r p_b p_m < <(per_entry "$work/small.exe" "$work/empty.exe")
awk -v b="$p_b" -v m="$p_m" 'BEGIN { printf "  %-36s %8.2f us %8.2f us (best, median)\n", "this build", b, m }'
if [ -n "$base" ]; then
    read -r q_b q_m < <(per_entry "$work/small-base.exe" "$work/empty-base.exe")
    awk -v b="$q_b" -v m="$q_m" 'BEGIN { printf "  %-36s %8.2f us %8.2f us (best, median)\n", "baseline build", b, m }'
    awk -v pm="$p_m" -v qm="$q_m" -v pb="$p_b" -v qb="$q_b" 'BEGIN {
        r = pm / qm
        printf "  %-36s %6.3f of median, %6.3f of best (target <= 0.50: %s)\n", "per entry, this / baseline", r, pb / qb,
            r <= 0.5 ? "met" : "NOT met" }'
fi

if [ -x "$here/bench/pack_speed.sh" ]; then
    echo
    "$here/bench/pack_speed.sh" "$build"
fi
