#!/usr/bin/env bash
# The packer's compression against gzip on a mixed corpus of about 50 MB
# (text, binaries, already-compressed data; see make_corpus.sh), all figures
# measured in this one run:
#   - size against gzip -9 for each part and overall, at every level 1..9;
#   - single-core speed (CPU time, median of RUNS runs, with the range)
#     against gzip -6 and gzip -9, and peers for information;
#   - when vaveza-pack has --threads: one large file and many files at
#     --threads 1 and 4, and the scaling.
# Usage: bench/pack_speed.sh [BUILD_DIR]   (default build; needs bench/compress_tool built)
# Environment: RUNS (default 3), CORPUS_MB (default 50), CORPUS_DIR (reuse a built corpus).
set -eu
cd "$(dirname "$0")/.."
build=${1:-build}
tool="$build/bench/compress_tool"
pack="$build/vaveza-pack"
runs=${RUNS:-3}
[ -x "$tool" ] || { echo "build $tool first (cmake --build $build --target compress_tool)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (Debian package time)" >&2; exit 1; }
missing=()
command -v libdeflate-gzip >/dev/null || missing+=(libdeflate-tools)
command -v pigz >/dev/null || missing+=(pigz)
command -v zstd >/dev/null || missing+=(zstd)
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" = 0 ]; then DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
  else echo "peers missing (${missing[*]}); their rows are left out" >&2; fi
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
corpus=${CORPUS_DIR:-$work/corpus}
[ -s "$corpus/text.bin" ] || bench/make_corpus.sh "$corpus" "${CORPUS_MB:-50}" >/dev/null
parts="text binaries compressed"
cat "$corpus/text.bin" "$corpus/binaries.bin" "$corpus/compressed.bin" > "$work/all.bin"
total=$(stat -c %s "$work/all.bin")
echo "corpus: $(awk -v t="$total" 'BEGIN { printf "%.1f", t / 1048576 }') MB ($(for p in $parts; do
  awk -v p="$p" -v s="$(stat -c %s "$corpus/$p.bin")" 'BEGIN { printf "%s %.1f MB  ", p, s / 1048576 }'; done))"
echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'), $(date -u '+%Y-%m-%d %H:%M UTC')"

# CPU seconds (user + system) of one run of the command, output discarded.
cpu() { /usr/bin/time -f '%U %S' -o "$work/t" "$@" > /dev/null; awk '{ printf "%.3f\n", $1 + $2 }' "$work/t"; }
# "median min max" of RUNS runs.
timed() {
  local i
  for ((i = 0; i < runs; i++)); do cpu "$@"; done | sort -n | awk '{ v[NR] = $1 } END { printf "%s %s %s\n", v[int((NR + 1) / 2)], v[1], v[NR] }'
}

echo
echo "size against gzip -9 (lower is better)"
declare -A gz
gz_all=0
printf '%-8s' ''
for p in $parts; do
  gz[$p]=$(gzip -9 -c "$corpus/$p.bin" | wc -c)
  gz_all=$((gz_all + gz[$p]))
  printf ' %11s' "$p"
done
printf ' %11s\n' overall
printf '%-8s' 'gzip -9'
for p in $parts; do printf ' %11d' "${gz[$p]}"; done
printf ' %11d   bytes\n' "$gz_all"
for level in 1 2 3 4 5 6 7 8 9; do
  printf '%-8s' "-$level"
  sum=0
  for p in $parts; do
    s=$("$tool" -$level "$corpus/$p.bin" - | wc -c)
    sum=$((sum + s))
    awk -v s="$s" -v g="${gz[$p]}" 'BEGIN { printf " %11.4f", s / g }'
  done
  awk -v s="$sum" -v g="$gz_all" 'BEGIN { printf " %11.4f\n", s / g }'
done
for peer in "gzip -6" "libdeflate-gzip -6" "libdeflate-gzip -12" "zstd -19"; do
  command -v "${peer%% *}" >/dev/null || continue
  printf '%-8s' "${peer/libdeflate-gzip/ldgz}"
  sum=0
  for p in $parts; do
    s=$($peer -c "$corpus/$p.bin" | wc -c)
    sum=$((sum + s))
    awk -v s="$s" -v g="${gz[$p]}" 'BEGIN { printf " %11.4f", s / g }'
  done
  awk -v s="$sum" -v g="$gz_all" 'BEGIN { printf " %11.4f\n", s / g }'
done

echo
echo "single-core speed over the whole corpus: CPU seconds, median (min-max) of $runs runs"
read -r g6 g6lo g6hi < <(timed gzip -6 -c "$work/all.bin")
read -r g9 g9lo g9hi < <(timed gzip -9 -c "$work/all.bin")
row() {  # name median min max
  awk -v n="$1" -v m="$2" -v lo="$3" -v hi="$4" -v t="$total" -v g6="$g6" -v g9="$g9" 'BEGIN {
    printf "%-20s %7.2f s (%6.2f-%6.2f) %7.1f MB/s   speed vs gzip -6 %5.2f   vs gzip -9 %5.2f\n",
      n, m, lo, hi, t / 1048576 / m, g6 / m, g9 / m }'
}
row "gzip -6" "$g6" "$g6lo" "$g6hi"
row "gzip -9" "$g9" "$g9lo" "$g9hi"
for level in 1 2 3 4 5 6 7 8 9; do
  read -r m lo hi < <(timed "$tool" -$level "$work/all.bin" -)
  row "ours -$level" "$m" "$lo" "$hi"
done
for peer in "libdeflate-gzip -6" "libdeflate-gzip -12" "pigz -p 1 -6" "zstd -3" "zstd -19"; do
  command -v "${peer%% *}" >/dev/null || continue
  read -r m lo hi < <(timed $peer -c "$work/all.bin")
  row "$peer" "$m" "$lo" "$hi"
done

if [ -x "$pack" ] && "$pack" --help 2>&1 | grep -q -- '--threads'; then
  echo
  echo "threads: wall seconds, median of $runs runs (vaveza-pack, default level)"
  mkdir -p "$work/one" "$work/many"
  cp "$work/all.bin" "$work/one/ALL.BIN"
  split -b 262144 -d -a 4 "$work/all.bin" "$work/many/F"
  wall() {
    local i
    for ((i = 0; i < runs; i++)); do
      /usr/bin/time -f '%e' -o "$work/t" "$pack" "$@" > /dev/null 2>&1
      cat "$work/t"
    done | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
  }
  for what in one many; do
    t1=$(wall --threads 1 -o "$work/x.exe" -C "$work/$what" .)
    t4=$(wall --threads 4 -o "$work/x.exe" -C "$work/$what" .)
    awk -v w="$what" -v a="$t1" -v b="$t4" 'BEGIN { printf "%-10s threads 1 %7.2f s   threads 4 %7.2f s   scaling %5.2f\n", w, a, b, a / b }'
  done
fi
