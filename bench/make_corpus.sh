#!/usr/bin/env bash
# Builds the mixed packer corpus in DIR: text.bin (documentation and man
# pages, uncompressed), binaries.bin (programs and libraries) and
# compressed.bin (.gz, .xz, .bz2, .zst, .png, .jpg files found on the
# machine), about 50 MB in all. The choice goes by sorted path and size, so
# the same machine gives the same corpus.
# Usage: bench/make_corpus.sh DIR [MB]
set -eu
dir=${1:?usage: make_corpus.sh DIR [MB]}
mb=${2:-50}
mkdir -p "$dir"
export LC_ALL=C

# take BUDGET_BYTES: reads paths, appends whole files (each at most 2 MB, so
# no single file dominates) until the budget is spent.
take() {
  local budget=$1 out=$2 f s min=${4:-4096}
  : > "$out"
  while IFS= read -r f; do
    [ "$(stat -c %s "$out")" -ge "$budget" ] && break
    s=$(stat -c %s "$f" 2>/dev/null) || continue
    [ "$s" -ge "$min" ] && [ "$s" -le 2097152 ] || continue
    "${3:-cat}" "$f" >> "$out" 2>/dev/null || true
  done
  truncate -s "<$budget" "$out"
}
zcat_man() { zcat -f "$1"; }
is_elf() { [ "$(head -c 4 "$1" 2>/dev/null | od -An -tx1 | tr -d ' ')" = 7f454c46 ]; }
elf_cat() { is_elf "$1" && cat "$1"; }

part=$((mb * 1048576))
# Text: two fifths, half documentation files (changelogs unpacked), half man pages.
find /usr/share/doc -type f ! -name '*.xz' ! -name '*.bz2' ! -name '*.png' \
     ! -name '*.jpg' ! -name '*.gif' ! -name '*.pdf' | sort |
  take $((part / 5)) "$dir/doc.tmp" zcat_man
find /usr/share/man -type f -name '*.gz' | sort | awk 'NR % 3 == 0' | take $((part / 5)) "$dir/man.tmp" zcat_man
cat "$dir/doc.tmp" "$dir/man.tmp" > "$dir/text.bin"
rm -f "$dir/doc.tmp" "$dir/man.tmp"
# Binaries: two fifths, programs and shared libraries.
{ find /usr/bin -type f | sort | awk 'NR % 5 == 0'
  find /usr/lib -type f -name '*.so*' | sort | awk 'NR % 11 == 0'; } |
  take $((part * 2 / 5)) "$dir/binaries.bin" elf_cat
# Already-compressed data: the last fifth, files of 64 KB and more, so that
# near-copies of one small file side by side (a package's changelog in
# several packages) do not turn this part into a test of window size.
find /usr/share /usr/lib -type f \( -name '*.gz' -o -name '*.xz' -o -name '*.bz2' -o -name '*.zst' \
     -o -name '*.png' -o -name '*.jpg' \) | sort | awk 'NR % 2 == 0' |
  take $((part / 5)) "$dir/compressed.bin" cat 65536
ls -l "$dir"
