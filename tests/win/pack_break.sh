#!/usr/bin/env bash
# A break (Ctrl-C) while vaveza-pack.exe writes, sent as a Unix SIGINT to the
# wine process, which delivers it as CTRL_C_EVENT: the packer ends with a
# failure status and leaves neither the output nor its temporary file.
#   pack_break.sh WINDOWS_BUILD
# Exits 77 (skipped) when wine is missing.
set -uo pipefail

win=$(cd "$1" && pwd)
command -v wine >/dev/null || { echo "no wine"; exit 77; }
work=$(mktemp -d /tmp/vaveza-pack-break-XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"
cp "$win/vaveza-pack.exe" "$win/vaveza.exe" .
mkdir IN
seq 1 6000000 > IN/NUMBERS.TXT

# (A background job starts with SIGINT ignored; the packer gets the default.)
(exec env --default-signal=INT wine ./vaveza-pack.exe -9 --threads 1 -o kit.exe IN > log 2>&1) &
pid=$!
# Wait until the temporary output exists, so the break lands while writing.
for _ in $(seq 1 200); do
  compgen -G 'kit.exe.*' >/dev/null && break
  sleep 0.05
done
compgen -G 'kit.exe.*' >/dev/null || { echo "FAIL the packer never started writing"; cat log; exit 1; }
kill -INT "$pid"
wait "$pid"
status=$?
sleep 0.3
failures=0
[ "$status" != 0 ] && echo "ok   a break ends with a failure status ($status)" || { echo "FAIL status 0 after a break"; failures=1; }
left=$(ls | grep '^kit\.exe' || true)
[ -z "$left" ] && echo "ok   neither the output nor its temporary file is left" || { echo "FAIL left behind: $left"; failures=1; }
exit "$failures"
