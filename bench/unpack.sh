#!/usr/bin/env bash
# vaveza-unpack against the module on the same self-extractor: -t and -x of
# one large entry, and of 10,000 small files. Runs alternate between the two
# programs (module, tool, module, tool, ...); each pair gives a ratio
# tool/module, and the median and range of the ratios are shown with the
# median times: wall-clock time, and CPU time (user and system, from perf
# stat) where perf works, which a machine shared with other work disturbs
# less. Extraction goes into a fresh empty folder each time.
# Usage: bench/unpack.sh [build-dir] [runs, default 7] [large MB, default 64] [small files, default 10000]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$here/build}" && pwd)"
runs="${2:-7}"
mb="${3:-64}"
count="${4:-10000}"
pack="$build/vaveza-pack"
tool="$build/vaveza-unpack"
# shellcheck source=bench/lib.sh
. "$here/bench/lib.sh"
need_programs "$pack" "$build/vaveza" "$tool"
make_work

# One large entry: text and programs from the machine, cut to size.
mkdir -p "$work/large"
# (head ends the pipe early on purpose.)
{ find /usr/share/doc /usr/share/man /usr/bin /usr/lib -type f -size +8k 2>/dev/null | sort | head -4000 |
    while read -r f; do cat "$f" 2>/dev/null || true; done | head -c "$((mb * 1024 * 1024))" > "$work/large/BIG.DAT"; } || true
(cd "$work/large" && "$pack" -q -o "$work/large.exe" BIG.DAT)

# Many small text files of 100 to 1,100 bytes in 100 folders.
small_text_files "$work/small/FILES" "$count" 100
(cd "$work/small" && "$pack" -q -o "$work/small.exe" FILES)

use_perf=0
perf stat -x, -e task-clock -o /dev/null -- true >/dev/null 2>&1 && use_perf=1
# "wall-ns cpu-ns" of a command run in a fresh empty folder $work/out (cpu 0
# without perf).
timed() {
    local t0 t1 cpu=0
    rm -rf "$work/out"
    mkdir "$work/out"
    sync
    t0=$(now_ns)
    if [ "$use_perf" = 1 ]; then
        (cd "$work/out" && perf stat -x, -e task-clock -o "$work/perf.txt" -- sh -c "$1" >/dev/null 2>&1) ||
            { echo "run failed: $1" >&2; exit 1; }
    else
        (cd "$work/out" && sh -c "$1" >/dev/null 2>&1) || { echo "run failed: $1" >&2; exit 1; }
    fi
    t1=$(now_ns)
    [ "$use_perf" = 1 ] && cpu=$(awk -F, '/task-clock/ { printf "%.0f", $1 * 1e6 }' "$work/perf.txt")
    echo "$((t1 - t0)) $cpu"
}

median() { med_range | awk '{ print $1 }'; }
range() { med_range | awk '{ printf "%.3f-%.3f", $2, $3 }'; }

printf "%-28s %9s %9s %7s %12s %9s %9s %7s %12s\n" "case" "module s" "tool s" "ratio" "range" \
    "mod cpu" "tool cpu" "ratio" "range"
bench() {  # label module-command tool-command
    local label="$1" module_cmd="$2" tool_cmd="$3" i m t
    local mw=() tw=() wr=() mc=() tc=() cr=()
    timed "$module_cmd" >/dev/null  # warm the caches
    timed "$tool_cmd" >/dev/null
    for ((i = 0; i < runs; i++)); do
        m=($(timed "$module_cmd"))
        t=($(timed "$tool_cmd"))
        mw+=("${m[0]}") tw+=("${t[0]}") mc+=("${m[1]}") tc+=("${t[1]}")
        wr+=("$(awk -v a="${t[0]}" -v b="${m[0]}" 'BEGIN { printf "%.4f", a / b }')")
        cr+=("$(awk -v a="${t[1]}" -v b="${m[1]}" 'BEGIN { printf "%.4f", b ? a / b : 0 }')")
    done
    printf "%-28s %9.3f %9.3f %7.3f %12s %9.3f %9.3f %7.3f %12s\n" "$label" \
        "$(printf '%s\n' "${mw[@]}" | median | awk '{ print $1 / 1e9 }')" \
        "$(printf '%s\n' "${tw[@]}" | median | awk '{ print $1 / 1e9 }')" \
        "$(printf '%s\n' "${wr[@]}" | median)" "$(printf '%s\n' "${wr[@]}" | range)" \
        "$(printf '%s\n' "${mc[@]}" | median | awk '{ print $1 / 1e9 }')" \
        "$(printf '%s\n' "${tc[@]}" | median | awk '{ print $1 / 1e9 }')" \
        "$(printf '%s\n' "${cr[@]}" | median)" "$(printf '%s\n' "${cr[@]}" | range)"
}

bench "-t, one ${mb} MB entry" "'$work/large.exe' -t -y -i" "'$tool' -t -q '$work/large.exe'"
bench "-x, one ${mb} MB entry" "'$work/large.exe' -y -i" "'$tool' -x -q '$work/large.exe'"
bench "-t, $count small files" "'$work/small.exe' -t -y -i" "'$tool' -t -q '$work/small.exe'"
bench "-x, $count small files" "'$work/small.exe' -y -i" "'$tool' -x -q '$work/small.exe'"
