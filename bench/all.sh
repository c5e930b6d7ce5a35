#!/usr/bin/env bash
# The speed table: the packer at -1, -6 and -9 against libdeflate-gzip (CPU
# time on one core) and its sizes against gzip -9, thread scaling of one
# large file against pigz, the decoder against libdeflate-gunzip, the cost
# per small entry of -t, extraction of many small files against tar (through
# bench/many_files.sh), and the start-up of a one-file kit against gzip -t
# and unzip -t. Every timing runs the real programs, ours and the peer's in
# turn, pinned to the idlest cores; each row gives the median of the per-turn
# ratios and their range.
# Usage: bench/all.sh [BUILD_DIR]   (default build: vaveza, vaveza-pack, bench/run_timed)
# Environment: RUNS (turns per row, default 5), CORPUS_DIR (reuse a corpus
# made by bench/make_corpus.sh), SECTIONS (any of: pack nine threads decode
# small many startup; default all), MANY_COUNTS (default "10000 100000").
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$here/build}" && pwd)"
runs=${RUNS:-5}
sections=" ${SECTIONS:-pack nine threads decode small many startup} "
pack="$build/vaveza-pack"
module="$build/vaveza"
timer="$build/bench/run_timed"
# shellcheck source=bench/lib.sh
. "$here/bench/lib.sh"
need_programs "$pack" "$module" "$timer" -- libdeflate-gzip libdeflate-gunzip pigz gzip taskset
have() { command -v "$1" >/dev/null 2>&1; }
on() { [[ "$sections" == *" $1 "* ]]; }

work="$(mktemp -d)"
trap 'chmod -R u+w "$work" 2>/dev/null; rm -rf "$work"' EXIT

corpus=${CORPUS_DIR:-$work/corpus}
[ -s "$corpus/text.bin" ] || "$here/bench/make_corpus.sh" "$corpus" >/dev/null
mkdir -p "$work/parts"
cp "$corpus/text.bin" "$work/parts/TEXT.BIN"
cp "$corpus/binaries.bin" "$work/parts/BINARIES.BIN"
cp "$corpus/compressed.bin" "$work/parts/COMPRESS.BIN"
cat "$work"/parts/TEXT.BIN "$work"/parts/BINARIES.BIN "$work"/parts/COMPRESS.BIN > "$work/all.bin"
total=$(stat -c %s "$work/all.bin")
parts="TEXT.BIN BINARIES.BIN COMPRESS.BIN"

echo "machine: $(nproc) cores ($(idle_cpu_count) idle now), $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'), $(date -u '+%Y-%m-%d %H:%M UTC')"
echo "corpus: $total bytes (text $(stat -c %s "$work/parts/TEXT.BIN"), binaries $(stat -c %s "$work/parts/BINARIES.BIN"), compressed $(stat -c %s "$work/parts/COMPRESS.BIN")); $runs turns per row"
echo

rows=()
row() {  # measure, figure, goal, verdict
    rows+=("$1|$2|$3|$4")
    printf '  %-44s %-34s goal %-16s %s\n' "$1" "$2" "$3" "$4"
}
meets() {  # value, "<=" limit or ">=" limit
    awk -v v="$1" -v op="$2" -v l="$3" 'BEGIN { ok = op == "<=" ? v <= l : v >= l; print ok ? "met" : "NOT met" }'
}

# Compressed sizes of the parts in a kit, from the module's own listing.
declare -A gz9
for p in $parts; do gz9[$p]=$(gzip -9 -c "$work/parts/$p" | wc -c); done
gz9_all=$(( gz9[TEXT.BIN] + gz9[BINARIES.BIN] + gz9[COMPRESS.BIN] ))
kit_sizes() {  # kit: sets sz[part]
    local listing
    listing=$( (cd "$work" && "$1" -l </dev/null) )
    for p in $parts; do sz[$p]=$(awk -v n="$p" '$1 == n { print $3 }' <<< "$listing"); done
}
declare -A sz
size_row() {  # label, kit, goal
    kit_sizes "$2"
    local all=$(( sz[TEXT.BIN] + sz[BINARIES.BIN] + sz[COMPRESS.BIN] ))
    local tb tx bi cp
    tb=$(awk -v a="$(( sz[TEXT.BIN] + sz[BINARIES.BIN] ))" -v b="$(( gz9[TEXT.BIN] + gz9[BINARIES.BIN] ))" 'BEGIN { printf "%.4f", a / b }')
    tx=$(awk -v a="${sz[TEXT.BIN]}" -v b="${gz9[TEXT.BIN]}" 'BEGIN { printf "%.4f", a / b }')
    bi=$(awk -v a="${sz[BINARIES.BIN]}" -v b="${gz9[BINARIES.BIN]}" 'BEGIN { printf "%.4f", a / b }')
    cp=$(awk -v a="${sz[COMPRESS.BIN]}" -v b="${gz9[COMPRESS.BIN]}" 'BEGIN { printf "%.4f", a / b }')
    local ov
    ov=$(awk -v a="$all" -v b="$gz9_all" 'BEGIN { printf "%.4f", a / b }')
    echo "    sizes / gzip -9: text $tx, binaries $bi, compressed $cp; text+binaries $tb; overall $ov"
    row "$1" "$ov overall, $tb text+binaries" "$3" "$(meets "$([ "$4" = tb ] && echo "$tb" || echo "$ov")" "<=" "${3#<= }")"
}

# --- packer on one core -----------------------------------------------------
pack_cmd() {  # level, kit, paths...: run_timed arguments
    local level=$1 kit=$2; shift 2
    echo "$pack -q -$level --threads 1 --module $module -o $kit -C $work/parts $*"
}
if on pack; then
    echo "packer, one core (CPU seconds; ratio ours / peer per turn)"
    for level in 6 1; do
        cpu=$(idlest_cpus 1)
        pair "$runs" "$cpu" "$(pack_cmd "$level" "$work/k$level.exe" $parts)" "-o $work/peer.gz libdeflate-gzip -$level -c $work/all.bin"
        read -r am alo ahi < <(col_stats "$work/run.a" $CPU)
        read -r bm blo bhi < <(col_stats "$work/run.b" $CPU)
        read -r rm rlo rhi < <(ratio_stats "$work/run.a" $CPU "$work/run.b" $CPU)
        echo "    ours -$level $(fmt_range %.2f "$am" "$alo" "$ahi") s, libdeflate-gzip -$level $(fmt_range %.2f "$bm" "$blo" "$bhi") s (core $cpu)"
        row "-$level CPU vs libdeflate-gzip -$level" "$(fmt_range %.2f "$rm" "$rlo" "$rhi")x" "<= 1.0" "$(meets "$rm" "<=" 1.0)"
        if [ "$level" = 6 ]; then size_row "-6 size vs gzip -9" "$work/k6.exe" "<= 1.000" ov
        # -1: no larger than before the binary-tree round, 1.0431 on this corpus.
        else size_row "-1 size vs gzip -9" "$work/k1.exe" "<= 1.0431" ov; fi
    done
fi

if on nine; then
    # 2 MiB of each part, then the whole corpus once.
    mkdir -p "$work/sample"
    for p in $parts; do head -c 2097152 "$work/parts/$p" > "$work/sample/$p"; done
    cat "$work"/sample/TEXT.BIN "$work"/sample/BINARIES.BIN "$work"/sample/COMPRESS.BIN > "$work/sample.bin"
    cpu=$(idlest_cpus 1)
    pair "$runs" "$cpu" "$pack -q -9 --threads 1 --module $module -o $work/k9s.exe -C $work/sample $parts" \
        "-o $work/peer.gz libdeflate-gzip -12 -c $work/sample.bin"
    read -r am alo ahi < <(col_stats "$work/run.a" $CPU)
    read -r bm blo bhi < <(col_stats "$work/run.b" $CPU)
    read -r rm rlo rhi < <(ratio_stats "$work/run.a" $CPU "$work/run.b" $CPU)
    echo "    6 MiB: ours -9 $(fmt_range %.2f "$am" "$alo" "$ahi") s, libdeflate-gzip -12 $(fmt_range %.2f "$bm" "$blo" "$bhi") s (core $cpu)"
    row "-9 CPU vs libdeflate-gzip -12, 6 MiB" "$(fmt_range %.2f "$rm" "$rlo" "$rhi")x" "<= 1.0" "$(meets "$rm" "<=" 1.0)"
    cpu=$(idlest_cpus 1)
    WARM=0 pair 1 "$cpu" "$(pack_cmd 9 "$work/k9.exe" $parts)" "-o $work/peer.gz libdeflate-gzip -12 -c $work/all.bin"
    read -r a _ < <(col_stats "$work/run.a" $CPU)
    read -r b _ < <(col_stats "$work/run.b" $CPU)
    row "-9 CPU, whole corpus (one turn)" "$(printf '%.2f s vs %.2f s' "$a" "$b")" "<= 1.0" "$(meets "$(awk -v a="$a" -v b="$b" 'BEGIN { print a / b }')" "<=" 1.0)"
    size_row "-9 size vs gzip -9" "$work/k9.exe" "<= 0.978" tb
    ld=$(libdeflate-gzip -12 -c "$work/parts/TEXT.BIN" | wc -c)
    ld=$(( ld + $(libdeflate-gzip -12 -c "$work/parts/BINARIES.BIN" | wc -c) ))
    echo "    libdeflate-gzip -12, text+binaries: $(awk -v a="$ld" -v b="$(( gz9[TEXT.BIN] + gz9[BINARIES.BIN] ))" 'BEGIN { printf "%.4f", a / b }') of gzip -9"
fi

# --- threads ------------------------------------------------------------------
if on threads; then
    echo
    echo "threads: one 50 MiB file, 1 and 6 threads (wall speed-up, CPU growth)"
    idle=$(idle_cpu_count)
    if [ "$(nproc)" -lt 6 ]; then
        echo "    only $(nproc) cores: the 6-thread row needs 6; not measured"
        row "threads 1 -> 6, one 50 MiB file" "not measured ($(nproc) cores)" ">= 5.3x" "-"
    else
        [ "$idle" -ge 6 ] || echo "    note: only $idle of $(nproc) cores are idle now; the speed-up is held down by the other load"
        mkdir -p "$work/one"
        head -c 52428800 "$work/all.bin" > "$work/one/ALL.BIN"
        cpus=$(idlest_cpus 6)
        pair "$runs" "$cpus" "$pack -q --threads 1 --module $module -o $work/t.exe -C $work/one ALL.BIN" \
            "$pack -q --threads 6 --module $module -o $work/t.exe -C $work/one ALL.BIN"
        read -r sm slo shi < <(ratio_stats "$work/run.a" $WALL "$work/run.b" $WALL)
        read -r gm glo ghi < <(ratio_stats "$work/run.b" $CPU "$work/run.a" $CPU)
        pair "$runs" "$cpus" "-o $work/p.gz pigz -p 1 -6 -c $work/one/ALL.BIN" "-o $work/p.gz pigz -p 6 -6 -c $work/one/ALL.BIN"
        read -r pm plo phi < <(ratio_stats "$work/run.a" $WALL "$work/run.b" $WALL)
        read -r pg _ < <(ratio_stats "$work/run.b" $CPU "$work/run.a" $CPU)
        echo "    cores $cpus; pigz -6: $(fmt_range %.2f "$pm" "$plo" "$phi")x, CPU time growth $(awk -v g="$pg" 'BEGIN { printf "%.1f", (g - 1) * 100 }') %"
        growth=$(awk -v g="$gm" 'BEGIN { printf "%.1f", (g - 1) * 100 }')
        row "threads 1 -> 6: speed-up" "$(fmt_range %.2f "$sm" "$slo" "$shi")x (pigz $(printf %.2f "$pm")x)" ">= 5.3x" "$(meets "$sm" ">=" 5.3)"
        row "threads 1 -> 6: CPU time growth" "$growth % ($(fmt_range %.3f "$gm" "$glo" "$ghi"))" "<= 5 %" "$(meets "$growth" "<=" 5)"
    fi
fi

# --- decoder ------------------------------------------------------------------
if on decode; then
    echo
    echo "decoder: -t of one large entry (the corpus three times) against libdeflate-gunzip of the gzip -9 file (user CPU)"
    # The corpus once decodes in under a tenth of a second, too short for the
    # kernel's split of user and system time (sampled at its ticks): the
    # timed entry holds it three times. Instructions are counted on it once.
    (cd "$work" && "$pack" -q --module "$module" -o "$work/large.exe" all.bin)
    cat "$work/all.bin" "$work/all.bin" "$work/all.bin" > "$work/all3.bin"
    (cd "$work" && "$pack" -q --module "$module" -o "$work/large3.exe" all3.bin)
    gzip -9 -c "$work/all.bin" > "$work/all.gz"
    gzip -9 -c "$work/all3.bin" > "$work/all3.gz"
    rm -f "$work/all3.bin"
    "$work/large3.exe" -t -y -i </dev/null | grep -q "OK   " || { echo "the test run of the large entry did not report OK" >&2; exit 1; }
    cpu=$(idlest_cpus 1)
    pair "$runs" "$cpu" "$work/large3.exe -t -y -i" "libdeflate-gunzip -c $work/all3.gz"
    read -r rm rlo rhi < <(ratio_stats "$work/run.a" $USER "$work/run.b" $USER)
    read -r cm clo chi < <(ratio_stats "$work/run.a" $CPU "$work/run.b" $CPU)
    read -r am _ < <(col_stats "$work/run.a" $USER)
    read -r bm _ < <(col_stats "$work/run.b" $USER)
    echo "    ours $(printf %.3f "$am") s, libdeflate-gunzip $(printf %.3f "$bm") s user; user+system $(fmt_range %.2f "$cm" "$clo" "$chi")x"
    row "decoder user CPU vs libdeflate-gunzip" "$(fmt_range %.2f "$rm" "$rlo" "$rhi")x" "<= 1.0" "$(meets "$rm" "<=" 1.0)"
    if have valgrind; then
        ir() { valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null | awk '/Collected/ { print $NF }'; }
        ours=$(ir "$work/large.exe" -t -y -i </dev/null)
        theirs=$(ir libdeflate-gunzip -c "$work/all.gz")
        ipb=$(awk -v i="$ours" -v n="$total" 'BEGIN { printf "%.2f", i / n }')
        row "decoder instructions per byte" "$ipb (libdeflate-gunzip $(awk -v i="$theirs" -v n="$total" 'BEGIN { printf "%.2f", i / n }'))" "<= 9" "$(meets "$ipb" "<=" 9)"
    else
        echo "    valgrind missing: no instruction counts"
    fi
fi

# --- small entries --------------------------------------------------------------
make_small() {  # 10,000 files of 200 to 4,000 bytes in 20 folders, from the text and the binaries
    small_files "$work/SMALL" "$work/parts/TEXT.BIN" "$work/parts/BINARIES.BIN"
    head -c 1000 "$work/parts/TEXT.BIN" > "$work/ONE.TXT"
    (cd "$work" && "$pack" -q --module "$module" -o "$work/small.exe" SMALL && "$pack" -q --module "$module" -o "$work/one.exe" ONE.TXT)
}
if on small || on startup || on many; then make_small; fi
if on small; then
    echo
    echo "small entries: -t over 10,000 entries less -t over one, per entry (CPU)"
    cpu=$(idlest_cpus 1)
    pair "$runs" "$cpu" "$work/small.exe -t -y -i" "$work/one.exe -t -y -i"
    paste -d' ' "$work/run.a" "$work/run.b" | awk '{ print ($2 - $7) / 10000 * 1e6 }' | med_range > "$work/per"
    read -r pm plo phi < "$work/per"
    row "small entries, per-entry cost of -t" "$(fmt_range %.2f "$pm" "$plo" "$phi") us" "<= 4 us" "$(meets "$pm" "<=" 4)"
fi

# --- many files -------------------------------------------------------------------
if on many; then
    echo
    echo "extraction of many small files (bench/many_files.sh)"
    "$here/bench/many_files.sh" "$build" "${MANY_COUNTS:-10000 100000}" > "$work/many.txt" 2>&1 || { cat "$work/many.txt"; echo "many_files.sh failed" >&2; exit 1; }
    sed 's/^/    /' "$work/many.txt"
    while IFS= read -r line; do
        row "-x $(awk '{ print $1, $2, $3, $4, $5 }' <<< "$line") vs tar" "$(awk '{ $1 = $2 = $3 = $4 = $5 = ""; print }' <<< "$line" | sed 's/^ *//')" "<= 1.0" "see above"
    done < <(grep -E '^[0-9]+ files in' "$work/many.txt")
    if have strace; then
        # System calls per new file: 10,000 files less one, ours and tar's.
        tar -C "$work" -czf "$work/small.tgz" SMALL
        tar -C "$work" -czf "$work/one.tgz" ONE.TXT
        calls() {  # command run in an empty folder
            rm -rf "$work/x" && mkdir "$work/x"
            (cd "$work/x" && strace -f -c -o "$work/st" "$@" >/dev/null 2>&1 </dev/null)
            awk '$NF == "total" { print $4 }' "$work/st"
        }
        ours=$(( $(calls "$work/small.exe" -x -y) - $(calls "$work/one.exe" -x -y) ))
        theirs=$(( $(calls tar -xzf "$work/small.tgz") - $(calls tar -xzf "$work/one.tgz") ))
        per=$(awk -v c="$ours" 'BEGIN { printf "%.1f", c / 9999 }')
        row "-x system calls per new file" "$per (tar $(awk -v c="$theirs" 'BEGIN { printf "%.1f", c / 9999 }'))" "<= 7" "$(meets "$per" "<=" 7)"
    fi
fi

# --- start-up -----------------------------------------------------------------------
if on startup; then
    echo
    echo "start-up: -t of a one-file kit (wall, one core)"
    gzip -9 -c "$work/ONE.TXT" > "$work/one.gz"
    (cd "$work" && zip -q -9 one.zip ONE.TXT) 2>/dev/null || true
    cpu=$(idlest_cpus 1)
    n=$(( runs * 20 ))
    pair "$n" "$cpu" "$work/one.exe -t -y" "gzip -t $work/one.gz"
    read -r am alo ahi < <(col_stats "$work/run.a" $WALL)
    read -r gm _ < <(col_stats "$work/run.b" $WALL)
    # Against gzip -t turn by turn: steadier than the milliseconds when the
    # machine is busy.
    read -r rm rlo rhi < <(ratio_stats "$work/run.a" $WALL "$work/run.b" $WALL)
    uz=""
    if have unzip && [ -s "$work/one.zip" ]; then
        pair "$n" "$cpu" "$work/one.exe -t -y" "unzip -tq $work/one.zip"
        read -r um _ < <(col_stats "$work/run.b" $WALL)
        uz=", unzip -t $(awk -v v="$um" 'BEGIN { printf "%.2f", v * 1000 }')"
    fi
    ms=$(awk -v v="$am" 'BEGIN { printf "%.2f", v * 1000 }')
    row "start-up: -t of a one-file kit, wall" "$(awk -v m="$am" -v lo="$alo" -v hi="$ahi" 'BEGIN { printf "%.2f (%.2f-%.2f)", m * 1000, lo * 1000, hi * 1000 }') ms (gzip -t $(awk -v v="$gm" 'BEGIN { printf "%.2f", v * 1000 }')$uz; $(fmt_range %.2f "$rm" "$rlo" "$rhi")x gzip -t)" "<= 1.2 ms" "$(meets "$ms" "<=" 1.2)"
    echo "    module: $(stat -c %s "$module") bytes (it must end below its image end, 149580 bytes, which its ELF header fixes)"
    # The floor: any program linked against libc pays the loader, the
    # libc's own start and the process's making and ending.
    pair "$n" "$cpu" "$work/one.exe -t -y" "true"
    read -r tm _ < <(col_stats "$work/run.b" $WALL)
    read -r trm trlo trhi < <(ratio_stats "$work/run.a" $WALL "$work/run.b" $WALL)
    echo "    true (the floor of a program linked against libc): $(awk -v v="$tm" 'BEGIN { printf "%.2f", v * 1000 }') ms; ours $(fmt_range %.2f "$trm" "$trlo" "$trhi")x that"
    counts=""
    if have valgrind; then
        counts+=" $(valgrind --tool=callgrind --callgrind-out-file=/dev/null "$work/one.exe" -t -y 2>&1 >/dev/null </dev/null | awk '/Collected/ { print $NF }') instructions,"
    fi
    if have strace; then
        strace -c -o "$work/st" "$work/one.exe" -t -y >/dev/null 2>&1 </dev/null
        counts+=" $(awk '$NF == "total" { print $4 }' "$work/st") system calls,"
    fi
    if have perf; then
        counts+=" $(perf stat -x, -e page-faults "$work/one.exe" -t -y 2>&1 >/dev/null </dev/null | awk -F, '/page-faults/ { print $1 }') page faults,"
    fi
    [ -z "$counts" ] || echo "    one start-up:${counts%,}"
fi

echo
echo "| measure | figure (median, range of turns) | goal | |"
echo "|---|---|---|---|"
for r in "${rows[@]}"; do
    IFS='|' read -r m f g v <<< "$r"
    echo "| $m | $f | $g | $v |"
done
