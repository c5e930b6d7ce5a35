#!/usr/bin/env bash
# Extraction of many small files: N files in one folder and N files spread
# over 100 folders, each packed into one self-extractor and extracted with
# -y into an empty folder, against tar -xzf of a gzip -9 tarball of the same
# files; and 500 one-byte files at the bottom of a chain of D folders (the
# cost of an entry must not grow with its depth), against tar -xf of the same
# tree. Wall-clock time; ours and tar's runs alternate, so a busy spell of
# the shared machine falls on both. With strace, each layout's line is
# followed by the system calls per new file of one run of each (tar's count
# includes its gzip).
# Usage: bench/many_files.sh [build-dir] [counts, default "10000 100000"] [runs, default 3]
#                            [folders, default "1 100"] [depths, default "1 60 120"]
# An empty counts or depths list leaves those cases out. One line per case.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$here/build}" && pwd)"
counts="${2-10000 100000}"
runs="${3:-3}"
spreads="${4:-1 100}"
depths="${5-1 60 120}"
pack="$build/vaveza-pack"
# shellcheck source=bench/lib.sh
. "$here/bench/lib.sh"
need_programs "$pack" "$build/vaveza" -- tar gzip
make_work

# 500 one-byte files in the folder at depth D (FILES is depth 1).
make_deep() {  # folder depth
    local folder="$1" depth="$2" i
    for ((i = 1; i < depth; i++)); do folder="$folder/D"; done
    mkdir -p "$folder"
    for ((i = 0; i < 500; i++)); do printf 'x' > "$folder/$(printf 'F%04d.TXT' "$i")"; done
}

# System calls per file of one run in a fresh empty folder (all processes).
calls_per_file() {  # files command
    rm -rf "$work/out"
    mkdir "$work/out"
    (cd "$work/out" && strace -f -c -o "$work/calls.txt" sh -c "$2" >/dev/null 2>&1) || return 0
    awk -v n="$1" '$NF == "total" { printf "%.1f", $4 / n }' "$work/calls.txt"
}
have_strace=$(command -v strace >/dev/null && echo 1 || echo 0)
# Wall-clock nanoseconds of a command run in a fresh empty folder.
time_in_empty() {
    local t0 t1
    rm -rf "$work/out"
    mkdir "$work/out"
    sync
    t0=$(now_ns)
    (cd "$work/out" && sh -c "$1" >/dev/null 2>&1) || { echo "run failed: $1" >&2; exit 1; }
    t1=$(now_ns)
    echo $((t1 - t0))
}

# Alternated runs of ours and tar's; prints "sfx tar sfx tar ..." in ns and
# checks the first extraction against the source.
alternate() {  # src name exe tar-command
    local src="$1" name="$2" exe="$3" tarcmd="$4" r t_sfx t_tar times=""
    for ((r = 0; r < runs; r++)); do
        t_sfx=$(time_in_empty "$exe -y")
        if [ "$r" -eq 0 ]; then
            diff -r "$src/FILES" "$work/out/FILES" >/dev/null || { echo "extracted files differ ($name)" >&2; exit 1; }
        fi
        t_tar=$(time_in_empty "$tarcmd")
        times="$times $t_sfx $t_tar"
    done
    echo "$times"
}

# One line: label, best of each in seconds (or per entry in µs), the ratio of
# the bests, the median and the range of the per-turn ratios.
summarize() {  # label per-entry-divisor times...
    local label="$1" per="$2"
    shift 2
    echo "$*" | awk -v l="$label" -v per="$per" '{
        n = 0
        for (i = 1; i < NF; i += 2) {
            s = $i; t = $(i + 1); q[++n] = s / t
            if (i == 1 || s < bs) bs = s
            if (i == 1 || t < bt) bt = t
        }
        for (i = 2; i <= n; i++) { v = q[i]; for (j = i - 1; j >= 1 && q[j] > v; j--) q[j + 1] = q[j]; q[j + 1] = v }
        med = n % 2 ? q[(n + 1) / 2] : (q[n / 2] + q[n / 2 + 1]) / 2
        if (per > 0) printf "%-28s %10.1f %10.1f %8.2f %8.2f %6.2f-%-6.2f\n", l, bs / 1e3 / per, bt / 1e3 / per, bs / bt, med, q[1], q[n]
        else printf "%-28s %10.3f %10.3f %8.2f %8.2f %6.2f-%-6.2f\n", l, bs / 1e9, bt / 1e9, bs / bt, med, q[1], q[n]
    }'
}

if [ -n "$counts" ]; then
    printf "%-28s %10s %10s %8s %8s %13s\n" "layout" "sfx -y s" "tar -xzf s" "ratio" "median" "pair ratios"
fi
for n in $counts; do
    for spread in $spreads; do
        name="N${n}_${spread}"
        src="$work/src/$name"
        mkdir -p "$src"
        small_text_files "$src/FILES" "$n" "$spread"
        (cd "$src" && "$pack" -o "$work/$name.exe" FILES >/dev/null)
        tar -C "$src" -cf - FILES | gzip -9 > "$work/$name.tar.gz"
        times=$(alternate "$src" "$name" "$work/$name.exe" "tar -xzf $work/$name.tar.gz")
        label="$n files in $([ "$spread" -eq 1 ] && echo "one folder" || echo "100 folders")"
        summarize "$label" 0 $times
        if [ "$have_strace" = 1 ]; then
            printf "%-28s %10s %10s\n" "  system calls per file" "$(calls_per_file "$n" "$work/$name.exe -y")" \
                "$(calls_per_file "$n" "tar -xzf $work/$name.tar.gz")"
        fi
        rm -rf "$src" "$work/$name.exe" "$work/$name.tar.gz" "$work/out"
    done
done

if [ -n "$depths" ]; then
    printf "%-28s %10s %10s %8s %8s %13s\n" "layout" "sfx µs/e" "tar -xf µs/e" "ratio" "median" "pair ratios"
fi
for depth in $depths; do
    name="DEPTH$depth"
    src="$work/src/$name"
    mkdir -p "$src"
    make_deep "$src/FILES" "$depth"
    (cd "$src" && "$pack" -o "$work/$name.exe" FILES >/dev/null)
    tar -C "$src" -cf "$work/$name.tar" FILES
    times=$(alternate "$src" "$name" "$work/$name.exe" "tar -xf $work/$name.tar")
    summarize "500 files at depth $depth" 500 $times
    rm -rf "$src" "$work/$name.exe" "$work/$name.tar" "$work/out"
done
echo "ratio = best sfx time / best tar time; median and range of each turn's sfx / tar (goal: at most 1.0);"
echo "system calls per new file goal: at most 7;"
echo "µs/e = microseconds per entry (goal: depth 120 within 1.5x of depth 1)"
