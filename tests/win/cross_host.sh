#!/usr/bin/env bash
# Self-extractors across hosts, run under wine: the Linux packer with the
# Windows module, the Windows packer with either module, a signed copy, a
# damaged one, and a break from the Unix side.
#   cross_host.sh WINDOWS_BUILD LINUX_BUILD
# Exits 77 (skipped) when the Linux build or a tool is missing.
set -uo pipefail

win=$(cd "$1" && pwd)
linux=${2:-}
[ -n "$linux" ] && [ -x "$linux/vaveza-pack" ] && [ -x "$linux/vaveza" ] || { echo "no Linux build at '$linux'"; exit 77; }
linux=$(cd "$linux" && pwd)
for tool in wine osslsigncode openssl; do
  command -v "$tool" >/dev/null || { echo "no $tool"; exit 77; }
done

work=$(mktemp -d /tmp/vaveza-cross-XXXXXX)
trap 'chmod -R u+w "$work"; rm -rf "$work"' EXIT
cd "$work"
failures=0
check() {  # check WHAT COMMAND (a string, redirections and all)
  if eval "$2"; then echo "ok   $1"; else echo "FAIL $1"; failures=$((failures + 1)); fi
}

export SOURCE_DATE_EPOCH=1719835262 TZ=${TZ:-Europe/Berlin}
mkdir -p KIT/DOCS KIT/EMPTY
printf 'first line\nsecond line\n' > KIT/README.TXT
seq 1 20000 > KIT/DOCS/NUMBERS.TXT
head -c 70000 /dev/urandom > KIT/DATA.BIN
touch -d '2024-07-01 12:34:56' KIT/README.TXT
touch -d '2024-02-01 08:00:01' KIT/DOCS/NUMBERS.TXT KIT/DATA.BIN
chmod a-w KIT/DATA.BIN

# The same archive in front of either module gives the same lines, paths aside.
"$linux/vaveza-pack" --module "$linux/vaveza" -o kit KIT
"$linux/vaveza-pack" --module "$win/vaveza.exe" -o kit.exe KIT
same_lines() {
  local arg=$1
  diff <(./kit "$arg" | sed '1d;/^Processing archive/d') \
       <(wine ./kit.exe "$arg" | sed '1d;/^Processing archive/d')
}
for arg in -l -v -t; do check "Linux packer, Windows module: $arg as on Linux" "same_lines $arg"; done

mkdir out
(cd out && wine ../kit.exe -y > log) 
check "extracted tree equals the packed one" 'diff -r KIT out/KIT'
stamps_match() {
  local f a b
  for f in README.TXT DOCS/NUMBERS.TXT DATA.BIN; do
    a=$(stat -c %Y "KIT/$f") b=$(stat -c %Y "out/KIT/$f")
    [ $((a - b)) -ge 0 ] && [ $((a - b)) -le 1 ] || { echo "$f: $a against $b"; return 1; }
  done
}
check "stamps within 2 s" 'stamps_match'
check "read-only stays read-only" 'test -z "$(find out/KIT/DATA.BIN -perm /222)"'
check "writable stays writable" 'test -n "$(find out/KIT/README.TXT -perm -200)"'

cp kit.exe damaged.exe
printf '\x55' | dd of=damaged.exe bs=1 seek=4000 conv=notrunc status=none
check "a changed module byte is damage" 'grep -q '\''Damaged self-extractor. Could be virus damage.'\'' <(wine ./damaged.exe -t)'

openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem -days 2 -subj "/CN=Throwaway test signer" 2>/dev/null
osslsigncode sign -certs cert.pem -key key.pem -in kit.exe -out signed.exe > /dev/null
check "osslsigncode verifies the signed copy" 'osslsigncode verify -CAfile cert.pem signed.exe > /dev/null'
check "the signed copy passes its self-check and tests" 'wine ./signed.exe -t > signed.log'
mkdir signed-out
(cd signed-out && wine ../signed.exe -y > log)
check "the signed copy extracts" 'diff -r KIT signed-out/KIT'
cp signed.exe signed-damaged.exe
printf '\x55' | dd of=signed-damaged.exe bs=1 seek=4000 conv=notrunc status=none
check "a changed byte in a signed copy is damage" 'grep -q '\''Damaged self-extractor'\'' <(wine ./signed-damaged.exe -t)'

# The Windows packer: its own module by default, the ELF module on request.
cp "$win/vaveza-pack.exe" "$win/vaveza.exe" .
check "the Windows packer makes a Windows self-extractor" 'wine ./vaveza-pack.exe -o win-kit.exe KIT'
check "which tests clean" 'wine ./win-kit.exe -t > win-kit.log'
check "the Windows packer makes a Linux self-extractor" 'wine ./vaveza-pack.exe --module "$linux/vaveza" -o linux-kit KIT'
chmod +x linux-kit
check "which tests clean on Linux" './linux-kit -t > linux-kit.log'
check "and lists as the Linux packer's does" 'diff <(./kit -l | sed '\''1d;/^Processing/d'\'') <(./linux-kit -l | sed '\''1d;/^Processing/d'\'')'

# A Unix SIGINT reaches the console handler as Ctrl-C: the module stops at
# its next service call and leaves no partial file.
# (A background job starts with SIGINT ignored; the module gets the default.)
mkdir -p BIG && head -c 800000000 /dev/zero > BIG/ZEROS.BIN
"$linux/vaveza-pack" --module "$win/vaveza.exe" -o big.exe BIG
rm -rf BIG
mkdir big-out
(cd big-out && exec env --default-signal=INT wine ../big.exe -y > log) &
pid=$!
# The break goes in as soon as the entry's file appears: a fixed wait can
# outlast the whole extraction now that the decoder is fast.
for _ in $(seq 1 1000); do [ -e big-out/BIG/ZEROS.BIN ] && break; sleep 0.01; done
kill -INT "$pid"
wait "$pid"
status=$?
check "a break ends with status 1" 'test "$status" = 1'
check "and says so" 'grep -q '\''Break signaled!'\'' big-out/log'
check "and leaves no partial file" 'test ! -e big-out/BIG/ZEROS.BIN'

echo "$failures failed"
[ "$failures" = 0 ]
