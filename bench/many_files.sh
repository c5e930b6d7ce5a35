#!/usr/bin/env bash
# Extraction of many small files: N files in one folder and N files spread
# over 100 folders, each packed into one self-extractor and extracted with
# -y into an empty folder, against tar -xzf of a gzip -9 tarball of the same
# files. Wall-clock time, best of R runs (the work is in the file system).
# Usage: bench/many_files.sh [build-dir] [counts, default "10000 100000"] [runs, default 3]
#                            [folders, default "1 100"]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$here/build}" && pwd)"
counts="${2:-10000 100000}"
runs="${3:-3}"
spreads="${4:-1 100}"
pack="$build/vaveza-pack"
[ -x "$pack" ] && [ -x "$build/vaveza" ] || { echo "build vaveza and vaveza-pack in $build first" >&2; exit 1; }
command -v tar >/dev/null && command -v gzip >/dev/null || { echo "needs tar and gzip" >&2; exit 1; }

work="$(mktemp -d)"
trap 'chmod -R u+w "$work" 2>/dev/null; rm -rf "$work"' EXIT

# Small text files of 100 to 1,100 bytes, 8.3 names.
make_files() {  # folder count spread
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

now_ns() { date +%s%N; }
# Best of $runs wall-clock times (seconds) of a command run in a fresh empty folder.
best_of() {
    local best="" t0 t1 t
    for ((r = 0; r < runs; r++)); do
        rm -rf "$work/out"
        mkdir "$work/out"
        sync
        t0=$(now_ns)
        (cd "$work/out" && sh -c "$1" >/dev/null 2>&1) || { echo "run failed: $1" >&2; exit 1; }
        t1=$(now_ns)
        t=$((t1 - t0))
        if [ -z "$best" ] || [ "$t" -lt "$best" ]; then best=$t; fi
    done
    awk -v ns="$best" 'BEGIN { printf "%.3f", ns / 1e9 }'
}

printf "%-28s %10s %10s %8s\n" "layout" "sfx -y s" "tar -xzf s" "ratio"
for n in $counts; do
    for spread in $spreads; do
        name="N${n}_${spread}"
        src="$work/src/$name"
        mkdir -p "$src"
        make_files "$src/FILES" "$n" "$spread"
        (cd "$src" && "$pack" -o "$work/$name.exe" FILES >/dev/null)
        tar -C "$src" -cf - FILES | gzip -9 > "$work/$name.tar.gz"
        t_sfx=$(best_of "$work/$name.exe -y")
        diff -r "$src/FILES" "$work/out/FILES" >/dev/null || { echo "extracted files differ ($name)" >&2; exit 1; }
        t_tar=$(best_of "tar -xzf $work/$name.tar.gz")
        label="$n files in $([ "$spread" -eq 1 ] && echo "one folder" || echo "100 folders")"
        awk -v l="$label" -v s="$t_sfx" -v t="$t_tar" 'BEGIN { printf "%-28s %10.3f %10.3f %8.2f\n", l, s, t, s / t }'
        rm -rf "$src" "$work/$name.exe" "$work/$name.tar.gz" "$work/out"
    done
done
echo "ratio = sfx time / tar time (goal: at most 1.5 at every size)"
