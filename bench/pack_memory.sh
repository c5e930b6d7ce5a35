#!/usr/bin/env bash
# The packer's peak memory on a large input, and its speed on 1 and N threads
# for one large file and for many small files.
#
# Usage: bench/pack_memory.sh [BUILD_DIR] [GB] [THREADS]
#   BUILD_DIR  default build (vaveza and vaveza-pack built there)
#   GB         size of the large input in GB (default 1)
#   THREADS    the thread count compared with one thread (default 4)
#
# Inputs are generated, not downloaded: the large file repeats the installed
# programs and licence texts of this machine (binary and text, compressible
# about as well as a software release) up to the size asked; the many-files
# set is 2,000 files of 2 to 30 KB (32 MB) cut from it. Memory is the peak
# resident set (/usr/bin/time); thread scaling takes 1 and N threads in turns
# on the N idlest cores (wall time of whole runs, medians and the range of the
# per-turn speed-ups), and is refused on fewer than N cores.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
gb=${2:-1}
threads=${3:-4}
pack="$build/vaveza-pack"
[ -x "$pack" ] && [ -x "$build/vaveza" ] || { echo "build $build/vaveza and $build/vaveza-pack first" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (Debian package time)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

bytes=$((gb * 1000000000))
seed=$(find /usr/bin /usr/share/common-licenses -maxdepth 1 -type f -size +20k 2>/dev/null | sort | awk 'NR <= 60')
[ -n "$seed" ] || { echo "no seed files found" >&2; exit 1; }
{ while :; do cat $seed 2>/dev/null || exit 0; done; } | head -c "$bytes" > "$work/large.bin" || true
head -c 32000000 "$work/large.bin" > "$work/part.bin"
mkdir -p "$work/many"
python3 - "$work/part.bin" "$work/many" <<'EOF'
import sys, os
data = open(sys.argv[1], 'rb').read()
at, n = 0, 0
while n < 2000:
    size = 2000 + (n * 7919) % 28000
    d = os.path.join(sys.argv[2], 'd%02d' % (n % 40))
    os.makedirs(d, exist_ok=True)
    open(os.path.join(d, 'f%05d.bin' % n), 'wb').write(data[at:at + size])
    at = (at + size) % (len(data) - 30000)
    n += 1
EOF

mb() { awk -v k="$1" 'BEGIN { print k / 1024 }'; }

echo "machine: $(nproc) cores, $(uname -m); $(date -u +%Y-%m-%d)"
echo
echo "Peak memory, $gb GB in one file (level -1, every core), and 32 MB on 1 and $threads threads"
/usr/bin/time -f '%e %M' -o "$work/time" "$pack" -q -1 -o "$work/out.exe" "$work/large.bin"
read -r t kb < "$work/time"
printf '  -1, all cores:   %6.1f MB peak, %6.1f s, %s bytes out\n' "$(mb "$kb")" "$t" "$(stat -c %s "$work/out.exe")"
for n in 1 "$threads"; do
  /usr/bin/time -f '%e %M' -o "$work/time" "$pack" -q -1 --threads "$n" -o "$work/out.exe" "$work/part.bin"
  read -r t kb < "$work/time"
  printf '  32 MB, -1, %2s threads: %6.1f MB peak\n' "$n" "$(mb "$kb")"
done
echo
echo "Thread scaling, default level: one thread against $threads (wall time; 1 and $threads in turns, median of 3 turns and the range)"
if [ "$(nproc)" -lt "$threads" ]; then
  echo "  only $(nproc) cores: $threads threads cannot be measured here"
else
  timer="$build/bench/run_timed"
  [ -x "$timer" ] || { echo "build $timer first" >&2; exit 1; }
  # shellcheck source=bench/lib.sh
  . bench/lib.sh
  idle=$(idle_cpu_count)
  [ "$idle" -ge "$threads" ] || echo "  note: only $idle of $(nproc) cores are idle now: other load holds the speed-up down"
  cpus=$(idlest_cpus "$threads")
  printf '  %-22s %9s %9s %s\n' input '1 thread' "$threads threads" "speed-up per turn"
  for input in part.bin many; do
    pair 3 "$cpus" "$pack -q --threads 1 -o $work/out.exe $work/$input" "$pack -q --threads $threads -o $work/out.exe $work/$input"
    read -r one _ < <(col_stats "$work/run.a" $WALL)
    read -r n _ < <(col_stats "$work/run.b" $WALL)
    read -r sm slo shi < <(ratio_stats "$work/run.a" $WALL "$work/run.b" $WALL)
    if [ -f "$work/$input" ]; then label="32 MB, one file"; else label="2,000 files, 32 MB"; fi
    printf '  %-22s %8.2fs %8.2fs %s\n' "$label" "$one" "$n" "$(fmt_range %.2f "$sm" "$slo" "$shi")"
  done
fi
# The same bytes for any thread count (same output name, same archive time).
mkdir -p "$work/a" "$work/b"
SOURCE_DATE_EPOCH=1700000000 "$pack" -q --threads 1 -o "$work/a/x.exe" "$work/many"
SOURCE_DATE_EPOCH=1700000000 "$pack" -q --threads "$threads" -o "$work/b/x.exe" "$work/many"
cmp -s "$work/a/x.exe" "$work/b/x.exe" && echo "  output identical for 1 and $threads threads" || echo "  OUTPUT DIFFERS between 1 and $threads threads"
