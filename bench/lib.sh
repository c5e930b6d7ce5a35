# Shared by the bench scripts (sourced, not run): timing of whole programs,
# ours and a peer taking turns, pinned to the idlest cores, with medians and
# the range of the per-turn ratios (these need $timer, bench/run_timed, and
# $work); the scratch folder and the small test files of the extraction
# benchmarks.
#
# Each timed run gives one line from run_timed: wall cpu user sys rss_kB.

# need_programs BUILT... -- COMMAND...: ends the script with a message unless every
# BUILT file is a program (built beside the others) and every COMMAND is
# installed.
need_programs() {
    local f
    while [ $# -gt 0 ] && [ "$1" != -- ]; do
        [ -x "$1" ] || { echo "build $1 first (cmake --build $(dirname "$1"))" >&2; exit 1; }
        shift
    done
    [ $# -gt 0 ] && shift
    for f in "$@"; do
        command -v "$f" >/dev/null 2>&1 ||
            { echo "needs $f (Debian packages libdeflate-tools, pigz, gzip, util-linux): its rows cannot be measured" >&2; exit 1; }
    done
}

# The N idlest processors over a short look at /proc/stat, as a taskset list.
idlest_cpus() {  # N
    local n=$1
    { grep '^cpu[0-9]' /proc/stat; sleep 0.5; grep '^cpu[0-9]' /proc/stat; } | awk -v n="$n" '
        { id = substr($1, 4); busy = $2 + $3 + $4 + $7 + $8; idle = $5 + $6
          if (id in b0) { db[id] = busy - b0[id]; di[id] = idle - i0[id] } else { b0[id] = busy; i0[id] = idle } }
        END { for (id in db) printf "%s %.4f\n", id, db[id] / (db[id] + di[id] + 1e-9) }' |
        sort -k2,2n -k1,1n | head -n "$n" | awk '{ printf "%s%s", (NR > 1 ? "," : ""), $1 }'
}

# How many processors were at least 80 % idle over the same look.
idle_cpu_count() {
    { grep '^cpu[0-9]' /proc/stat; sleep 0.5; grep '^cpu[0-9]' /proc/stat; } | awk '
        { id = substr($1, 4); busy = $2 + $3 + $4 + $7 + $8; idle = $5 + $6
          if (id in b0) { if ((idle - i0[id]) >= 0.8 * (busy - b0[id] + idle - i0[id])) ++n } else { b0[id] = busy; i0[id] = idle } }
        END { print n + 0 }'
}

# "median min max" of the numbers on standard input.
med_range() {
    sort -g | awk '{ v[NR] = $1 } END {
        if (NR == 0) { print "nan nan nan"; exit }
        m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
        printf "%.6g %.6g %.6g\n", m, v[1], v[NR] }'
}

# column COL of a run file: "median min max"
col_stats() { awk -v c="$2" '{ print $c }' "$1" | med_range; }
# per-turn ratios FILE_A COL_A / FILE_B COL_B: "median min max"
ratio_stats() { paste -d' ' "$1" "$3" | awk -v a="$2" -v b="$(( $4 + 5 ))" '{ print $a / $b }' | med_range; }

# timed_runs OUT_FILE PIN RUNS ARGS...: RUNS runs of run_timed ARGS (PIN: a
# taskset list or "" for no pinning), one line each.
one_run() {  # PIN ARGS...
    local pin=$1; shift
    if [ -n "$pin" ]; then taskset -c "$pin" "$timer" "$@"; else "$timer" "$@"; fi
}

# pair RUNS PIN "A" "B": A and B (each run_timed arguments, split as words)
# in turn RUNS times after one untimed turn (none with WARM=0); the runs go
# to $work/run.a and $work/run.b. PREP_A / PREP_B, when set, are shell
# commands run untimed before each run of A / B.
pair() {
    local runs=$1 pin=$2 a=$3 b=$4 i
    : > "$work/run.a"
    : > "$work/run.b"
    if [ "${WARM:-1}" != 0 ]; then
        [ -z "${PREP_A:-}" ] || sh -c "$PREP_A"
        one_run "$pin" $a >/dev/null || { echo "run failed: $a" >&2; exit 1; }
        [ -z "${PREP_B:-}" ] || sh -c "$PREP_B"
        one_run "$pin" $b >/dev/null || { echo "run failed: $b" >&2; exit 1; }
    fi
    for ((i = 0; i < runs; i++)); do
        [ -z "${PREP_A:-}" ] || sh -c "$PREP_A"
        one_run "$pin" $a >> "$work/run.a" || { echo "run failed: $a" >&2; exit 1; }
        [ -z "${PREP_B:-}" ] || sh -c "$PREP_B"
        one_run "$pin" $b >> "$work/run.b" || { echo "run failed: $b" >&2; exit 1; }
    done
}

# Columns of a run line.
WALL=1 CPU=2 USER=3 SYS=4 RSS=5

# "m (lo-hi)" from "m lo hi", with a printf format for each number.
fmt_range() {  # FORMAT m lo hi
    awk -v f="$1" -v m="$2" -v lo="$3" -v hi="$4" 'BEGIN { fmt = f " (" f "-" f ")"; printf fmt, m, lo, hi }'
}

# small_files DEST TEXT BINARY: 10,000 files of 200 to 4,000 bytes in 20
# folders under DEST, three in four cut from TEXT, the rest from BINARY,
# their sizes from a fixed sequence.
small_files() {
    python3 - "$1" "$2" "$3" <<'EOF'
import os, sys
dest = sys.argv[1]
text = open(sys.argv[2], "rb").read()
binary = open(sys.argv[3], "rb").read()
x, t, b = 12345, 0, 0
for i in range(10000):
    x = (x * 1103515245 + 12345) & 0x7FFFFFFF
    n = 200 + x % 3800
    folder = os.path.join(dest, "D%02d" % (i // 500))
    os.makedirs(folder, exist_ok=True)
    if i % 4 == 3:
        data, b = binary[b:b + n], b + n
    else:
        data, t = text[t:t + n], t + n
    open(os.path.join(folder, "F%04d.DAT" % i), "wb").write(data)
EOF
}

# make_work: a fresh scratch folder in $work, removed at exit even where a
# test left parts of it read-only.
make_work() {
    work="$(mktemp -d)"
    trap 'chmod -R u+w "$work" 2>/dev/null; rm -rf "$work"' EXIT
}

now_ns() { date +%s%N; }

# small_text_files FOLDER COUNT SPREAD: COUNT text files of 100 to 1,100
# bytes with 8.3 names (F0000000.TXT, ...) in FOLDER, or with SPREAD above 1
# dealt in turn into the folders D00, D01, ... below it.
small_text_files() {
    local folder="$1" n="$2" spread="$3" i d k sub name line
    line="The quick brown fox jumps over the lazy dog, file number"
    for ((d = 0; d < spread; d++)); do
        if [ "$spread" -eq 1 ]; then mkdir -p "$folder"; else printf -v sub 'D%02d' "$d"; mkdir -p "$folder/$sub"; fi
    done
    sub=""
    for ((i = 0; i < n; i++)); do
        [ "$spread" -eq 1 ] || printf -v sub 'D%02d/' $((i % spread))
        printf -v name 'F%07d.TXT' "$i"
        {
            for ((k = 0; k <= (i * 7919) % 17; k++)); do printf '%s %d, line %d\n' "$line" "$i" "$k"; done
        } > "$folder/$sub$name"
    done
}
