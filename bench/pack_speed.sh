#!/usr/bin/env bash
# The packer against libdeflate-gzip on a mixed corpus of about 50 MB (text,
# binaries, already-compressed data; see make_corpus.sh), all figures from
# this one run of the real programs:
#   - every level 1..9: vaveza-pack on one thread against libdeflate-gzip at
#     the same level (-12 for our -9), the two in turn on the idlest core, CPU
#     time: medians, and the median and range of the per-turn ratios; the
#     sizes of the parts against gzip -9, from the kit's own listing;
#   - threads: one large file and many files on 1 and THREADS threads (wall
#     speed-up and CPU growth, against pigz for the large file), refused
#     when the machine has fewer cores than THREADS.
# Usage: bench/pack_speed.sh [BUILD_DIR]   (default build; needs bench/run_timed built)
# Environment: RUNS (turns, default 3), LEVELS (default "1 2 3 4 5 6 7 8 9"),
# THREADS (default 6), CORPUS_MB (default 50), CORPUS_DIR (reuse a built corpus).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$here/build}" && pwd)"
runs=${RUNS:-3}
levels=${LEVELS:-1 2 3 4 5 6 7 8 9}
threads=${THREADS:-6}
pack="$build/vaveza-pack"
module="$build/vaveza"
timer="$build/bench/run_timed"
# shellcheck source=bench/lib.sh
. "$here/bench/lib.sh"
need_programs "$pack" "$module" "$timer" -- libdeflate-gzip pigz gzip taskset

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
corpus=${CORPUS_DIR:-$work/corpus}
[ -s "$corpus/text.bin" ] || "$here/bench/make_corpus.sh" "$corpus" "${CORPUS_MB:-50}" >/dev/null
mkdir -p "$work/parts"
cp "$corpus/text.bin" "$work/parts/TEXT.BIN"
cp "$corpus/binaries.bin" "$work/parts/BINARIES.BIN"
cp "$corpus/compressed.bin" "$work/parts/COMPRESS.BIN"
parts="TEXT.BIN BINARIES.BIN COMPRESS.BIN"
cat "$work"/parts/TEXT.BIN "$work"/parts/BINARIES.BIN "$work"/parts/COMPRESS.BIN > "$work/all.bin"
total=$(stat -c %s "$work/all.bin")
echo "corpus: $(awk -v t="$total" 'BEGIN { printf "%.1f", t / 1048576 }') MB (text, binaries, already-compressed)"
echo "machine: $(nproc) cores ($(idle_cpu_count) idle), $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'), $(date -u '+%Y-%m-%d %H:%M UTC')"

declare -A gz9
for p in $parts; do gz9[$p]=$(gzip -9 -c "$work/parts/$p" | wc -c); done
gz_all=$(( gz9[TEXT.BIN] + gz9[BINARIES.BIN] + gz9[COMPRESS.BIN] ))

echo
echo "one core: CPU seconds, median of $runs turns; ratio: per turn, median (min-max); sizes against gzip -9"
printf '%-6s %-22s %-10s %-22s %8s %8s %8s %8s\n' level ours peer "ours / peer" text binaries compr overall
for level in $levels; do
    peer_level=$level
    [ "$level" = 9 ] && peer_level=12
    cpu=$(idlest_cpus 1)
    pair "$runs" "$cpu" "$pack -q -$level --threads 1 --module $module -o $work/k.exe -C $work/parts $parts" \
        "-o $work/peer.gz libdeflate-gzip -$peer_level -c $work/all.bin"
    read -r am alo ahi < <(col_stats "$work/run.a" $CPU)
    read -r bm _ < <(col_stats "$work/run.b" $CPU)
    read -r rm rlo rhi < <(ratio_stats "$work/run.a" $CPU "$work/run.b" $CPU)
    listing=$( (cd "$work" && ./k.exe -l </dev/null) )
    sizes=""
    sum=0
    for p in $parts; do
        s=$(awk -v n="$p" '$1 == n { print $3 }' <<< "$listing")
        sum=$((sum + s))
        sizes="$sizes $(awk -v s="$s" -v g="${gz9[$p]}" 'BEGIN { printf "%8.4f", s / g }')"
    done
    printf '%-6s %-22s %-10s %-22s%s %8.4f\n' "-$level" "$(fmt_range %.2f "$am" "$alo" "$ahi")" \
        "$(printf '%.2f -%s' "$bm" "$peer_level")" "$(fmt_range %.2f "$rm" "$rlo" "$rhi")" "$sizes" \
        "$(awk -v s="$sum" -v g="$gz_all" 'BEGIN { print s / g }')"
done

echo
echo "threads: 1 against $threads (wall speed-up and CPU growth; medians of $runs turns, ranges)"
if [ "$(nproc)" -lt "$threads" ]; then
    echo "  only $(nproc) cores: $threads threads cannot be measured here"
    exit 0
fi
idle=$(idle_cpu_count)
[ "$idle" -ge "$threads" ] || echo "  note: only $idle of $(nproc) cores are idle now: other load holds the speed-up down"
cpus=$(idlest_cpus "$threads")
mkdir -p "$work/one" "$work/many"
head -c 52428800 "$work/all.bin" > "$work/one/ALL.BIN"
split -b 262144 -d -a 4 "$work/all.bin" "$work/many/F"
for what in one many; do
    pair "$runs" "$cpus" "$pack -q --threads 1 --module $module -o $work/t.exe -C $work/$what ." \
        "$pack -q --threads $threads --module $module -o $work/t.exe -C $work/$what ."
    read -r sm slo shi < <(ratio_stats "$work/run.a" $WALL "$work/run.b" $WALL)
    read -r gm glo ghi < <(ratio_stats "$work/run.b" $CPU "$work/run.a" $CPU)
    label=$([ "$what" = one ] && echo "one 50 MiB file" || echo "200 files of 256 KiB")
    printf '  %-22s speed-up %s   CPU time x %s\n' "$label" "$(fmt_range %.2f "$sm" "$slo" "$shi")" "$(fmt_range %.3f "$gm" "$glo" "$ghi")"
done
pair "$runs" "$cpus" "-o $work/p.gz pigz -p 1 -6 -c $work/one/ALL.BIN" "-o $work/p.gz pigz -p $threads -6 -c $work/one/ALL.BIN"
read -r pm plo phi < <(ratio_stats "$work/run.a" $WALL "$work/run.b" $WALL)
read -r qm qlo qhi < <(ratio_stats "$work/run.b" $CPU "$work/run.a" $CPU)
printf '  %-22s speed-up %s   CPU time x %s\n' "pigz -6, one file" "$(fmt_range %.2f "$pm" "$plo" "$phi")" "$(fmt_range %.3f "$qm" "$qlo" "$qhi")"
echo "  cores used: $cpus"
