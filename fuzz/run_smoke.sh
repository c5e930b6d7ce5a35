#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each for a bounded time.
# Usage: fuzz/run_smoke.sh [seconds-per-target] [build-dir] [packer]
# Seeds are made from the packer's output (default: build/vaveza-pack).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-20}
build=${2:-$top/build-fuzz}
packer=${3:-$top/build/vaveza-pack}
mkdir -p "$build"
build=$(cd "$build" && pwd)
# The fuzz preset (clang, instrumented, no tests); options already in the
# build folder's cache (such as VAVEZA_WERROR) stay.
(cd "$top" && cmake --preset fuzz -B "$build" >/dev/null)
cmake --build "$build" -j"${VAVEZA_JOBS:-$(nproc)}" >/dev/null
rm -rf "$build/seeds"
if [ -x "$packer" ]; then
  python3 "$top/fuzz/make_seeds.py" "$packer" "$top/examples/hello" "$build/seeds"
fi
for target in "$build"/fuzz/*_fuzz; do
  name=$(basename "$target")
  corpus="$build/corpus/$name"
  mkdir -p "$corpus"
  seeds="$build/seeds/${name%_fuzz}"
  [ -d "$seeds" ] || seeds=
  echo "fuzz: $name for ${seconds}s"
  ASAN_OPTIONS=detect_leaks=0 "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=1024 \
    -print_final_stats=0 -artifact_prefix="$build/$name-" "$corpus" $seeds 2>"$build/$name.log" || { tail -60 "$build/$name.log"; exit 1; }
done
