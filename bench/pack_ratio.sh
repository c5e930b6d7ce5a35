#!/usr/bin/env bash
# Packed size of a few corpora against gzip -9 (speed: bench/pack_speed.sh).
# Usage: bench/pack_ratio.sh [BUILD_DIR]   (default: build; needs vaveza and vaveza-pack built)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
pack="$build/vaveza-pack"
[ -x "$pack" ] && [ -x "$build/vaveza" ] || { echo "build $build/vaveza and $build/vaveza-pack first" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Corpora: licence texts, man pages, a large binary, and a text of several
# MB (more than one block and many windows).
cat /usr/share/common-licenses/* > "$work/licenses.txt" 2>/dev/null || true
find /usr/share/man/man1 -name '*.gz' | sort | head -400 | xargs zcat -f 2>/dev/null > "$work/manpages.txt" || true
for bin in /usr/bin/cmake /usr/bin/g++-12 /usr/bin/gcc; do
  [ -f "$bin" ] && { cp "$bin" "$work/binary.bin"; break; }
done
{ for i in 1 2 3 4 5 6 7 8; do cat "$work/manpages.txt"; done | head -c 8000000 > "$work/big.txt"; } || true

printf '%-14s %10s %10s %10s %8s %8s\n' corpus original gzip-9 packed 'pk/gz' ratio
for f in licenses.txt manpages.txt binary.bin big.txt; do
  src="$work/$f"
  [ -s "$src" ] || continue
  orig=$(stat -c %s "$src")
  gz=$(gzip -9 -c "$src" | wc -c)
  mkdir -p "$work/in"
  cp "$src" "$work/in/X.BIN"
  "$pack" -q -o "$work/x.exe" --module "$build/vaveza" -m1 "$work/in/X.BIN"
  # The Compressed column of the module's own listing.
  packed=$( (cd "$work" && ./x.exe -l </dev/null) | awk '$1 == "X.BIN" { print $3 }')
  rm -rf "$work/in" "$work/x.exe"
  awk -v f="$f" -v o="$orig" -v g="$gz" -v p="$packed" 'BEGIN {
    printf "%-14s %10d %10d %10d %8.3f %8.3f\n", f, o, g, p, p / g, p / o }'
done
