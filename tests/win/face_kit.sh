#!/usr/bin/env bash
# A kit as it is shipped to Windows users, made on Linux: icon and version
# text, a password outside ASCII, names outside ASCII, hidden and system
# files; signed with a throwaway certificate, then verified, tested and
# extracted under wine to a target outside ASCII. Then the kit on a console
# of its own (a pseudo-terminal, which wine serves as a console): names and
# typed answers in every script, and the key it waits for before its window
# would close.
#   face_kit.sh WINDOWS_BUILD LINUX_BUILD
# Exits 77 (skipped) when the Linux build or a tool is missing.
set -uo pipefail

win=$(cd "$1" && pwd)
linux=${2:-}
[ -n "$linux" ] && [ -x "$linux/vaveza-pack" ] || { echo "no Linux build at '$linux'"; exit 77; }
linux=$(cd "$linux" && pwd)
for tool in wine osslsigncode openssl python3 script x86_64-w64-mingw32-windres x86_64-w64-mingw32-objdump; do
  command -v "$tool" >/dev/null || { echo "no $tool"; exit 77; }
done

# In the build tree: a file system that keeps extended attributes, where
# /tmp (a tmpfs) may not.
work=$(mktemp -d "$win/face-kit-XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
failures=0
check() {  # check WHAT COMMAND (a string, redirections and all)
  if eval "$2"; then echo "ok   $1"; else echo "FAIL $1"; failures=$((failures + 1)); fi
}

password='pässwörd'
mkdir -p 'TREE/Über uns' TREE/SYSTEM
head -c 50000 /dev/urandom > 'TREE/ファイル データ.bin'
printf 'Grüße aus Köln\n' > 'TREE/Über uns/Jörg.txt'
printf '[.ShellClassInfo]\nIconResource=kit.ico,0\n' > TREE/desktop.ini
printf 'hidden\n' > TREE/SECRET.TXT
printf 'system\n' > TREE/SYSTEM/IO.SYS
# The bits the Linux module keeps beside the files it extracts: the packer
# reads them from there.
attributes_kept=yes
python3 - <<'PY' || { attributes_kept=; echo "skip the attribute checks: the file system keeps no extended attributes"; }
import os
for path, bits in (("TREE/desktop.ini", 0x26), ("TREE/SECRET.TXT", 0x22), ("TREE/SYSTEM/IO.SYS", 0x24)):
    os.setxattr(path, "user.dos_attributes", bytes([bits]))
PY

python3 - kit.ico <<'PY'
import struct, sys, zlib
def bitmap(size, rgba):
    mask_row = (size + 31) // 32 * 4
    header = struct.pack('<IiiHHIIiiII', 40, size, size * 2, 1, 32, 0, size * size * 4 + mask_row * size, 0, 0, 0, 0)
    return header + bytes(rgba) * (size * size) + b'\0' * (mask_row * size)
def png(size, rgba):
    raw = b''.join(b'\0' + bytes(rgba) * size for _ in range(size))
    chunk = lambda t, d: struct.pack('>I', len(d)) + t + d + struct.pack('>I', zlib.crc32(t + d) & 0xffffffff)
    return (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', size, size, 8, 6, 0, 0, 0)) +
            chunk(b'IDAT', zlib.compress(raw)) + chunk(b'IEND', b''))
images = [(16, bitmap(16, (0, 0, 255, 255))), (32, bitmap(32, (0, 255, 0, 255))), (256, png(256, (255, 0, 0, 255)))]
out, body = struct.pack('<HHH', 0, 1, len(images)), b''
for size, data in images:
    out += struct.pack('<BBBBHHII', size % 256, size % 256, 0, 0, 1, 32, len(data), 6 + 16 * len(images) + len(body))
    body += data
open(sys.argv[1], 'wb').write(out + body)
PY

check "the Linux packer makes the kit with icon and version text" \
  '"$linux/vaveza-pack" --module "$win/vaveza.exe" -q -p "$password" --icon kit.ico \
     --version-info "ProductName=Jörgs Werkzeugkiste" --version-info ProductVersion=4.5.6 \
     --version-info "CompanyName=Beispiel GmbH" --version-info "LegalCopyright=© 2026 Beispiel GmbH" \
     -o kit.exe TREE'
x86_64-w64-mingw32-windres -i kit.exe -O rc > resources.rc 2>&1
check "the version text reads back" 'grep -q "VALUE \"CompanyName\", \"Beispiel GmbH\"" resources.rc &&
  grep -q "PRODUCTVERSION 4, 5, 6, 0" resources.rc && grep -q "VALUE \"ProductName\", L\"J\\\\366rgs Werkzeugkiste\"" resources.rc'
check "the icon group lists the three images" 'grep -q "Has 3 elements" resources.rc'
check "and the manifest is kept" 'x86_64-w64-mingw32-objdump -p kit.exe | grep -q "Entry: ID: 0x000018"'
check "an ELF module takes no icon" '! "$linux/vaveza-pack" --module "$linux/vaveza" --icon kit.ico -o elf-kit TREE 2> elf.err &&
  grep -q "no Windows (PE) program" elf.err && test ! -e elf-kit'

openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem -days 2 -subj "/CN=Throwaway test signer" 2>/dev/null
osslsigncode sign -certs cert.pem -key key.pem -in kit.exe -out signed.exe > /dev/null
check "osslsigncode verifies the signed kit" 'osslsigncode verify -CAfile cert.pem signed.exe > /dev/null'
check "the signed kit tests OK with the password" 'wine ./signed.exe -t "-g$password" > test.log && grep -q "     5 file(s)" test.log &&
  ! grep -q "error" test.log'
target="Zielordner Ä"
mkdir run
(cd run && wine ../signed.exe -y "-g$password" "Z:$(pwd | tr / '\\')\\$target\\" > ../extract.log)
# Without j the module folds only a to z of the target: "ZIELORDNER Ä".
# (attrib writes names in the DOS code page: only ASCII is matched.)
out=$(find run -mindepth 1 -maxdepth 1 -type d)
check "the tree comes out identical to the source" 'diff -r TREE "$out/TREE"'
attributes=$(cd "$out" && wine cmd /c attrib /s 'TREE\*' | tr -d '\r')
has_bits() {  # has_bits LETTERS NAME: attrib's columns for that file
  LC_ALL=C grep -aE "$2\$" <<<"$attributes" | cut -c1-10 | tr -d ' ' | grep -qx "$1"
}
if [ -n "$attributes_kept" ]; then
  check "desktop.ini is hidden and system" 'has_bits ASH "desktop.ini"'
  check "SECRET.TXT is hidden" 'has_bits AH "SECRET.TXT"'
  check "IO.SYS is system" 'has_bits AS "IO.SYS"'
  check "Jörg.txt is plain" 'has_bits A "rg\.txt"'
fi

# And back: the Windows packer takes the bits from Windows, the Linux module
# keeps them beside the files it extracts.
if [ -n "$attributes_kept" ] && [ -x "$linux/vaveza" ]; then
  cp "$win/vaveza-pack.exe" .
  (cd "$out" && wine "$work/vaveza-pack.exe" -q --module "$linux/vaveza" -o "$work/back" TREE)
  chmod +x back
  mkdir back-out
  (cd back-out && ../back -y > ../back.log)
  check "packed on Windows, extracted on Linux: the same tree" 'diff -r TREE back-out/TREE'
  check "with the bits Windows had" 'python3 - <<PY
import os
for path, bits in (("desktop.ini", 0x26), ("SECRET.TXT", 0x22), ("SYSTEM/IO.SYS", 0x24)):
    got = os.getxattr("back-out/TREE/" + path, "user.dos_attributes")[0]
    assert got == bits, (path, hex(got))
PY'
fi

# On a console of its own, as when started from Explorer.
strip() { sed 's/\x1b\[[0-9;?]*[a-zA-Z]//g' "$1" | tr -d '\r'; }
wait_for() {  # wait_for TEXT FILE [TENTHS OF A SECOND]
  for _ in $(seq 1 "${3:-600}"); do strip "$2" | grep -qF "$1" && return 0; sleep 0.1; done
  return 1
}
mkfifo keys
mkdir typed
(cd typed && timeout 120 script -qefc "wine ../signed.exe -y -b -g$password" /dev/null < ../keys > ../console.log 2>&1
 echo $? > ../console.status) &
console=$!
exec 3> keys
# Keys that reach the console before the kit reads them may be lost on a
# busy machine (the last question empties the input first), so the answer
# is typed again until the kit goes on, and the key sent each second until
# the kit has ended: what is typed too much is emptied by the last question.
trap '' PIPE
if wait_for "Enter the install directory" console.log; then
  for _ in $(seq 1 20); do
    printf 'Ordner Ü\r' >&3 2>/dev/null || break
    wait_for "OK" console.log 30 && break
  done
fi
if wait_for "Press any key to close this window." console.log; then
  for _ in $(seq 1 60); do
    sleep 1
    kill -0 "$console" 2>/dev/null || break
    printf 'k' >&3 2>/dev/null || break
  done
fi
wait "$console"
exec 3>&-
trap - PIPE
if [ "$(cat console.status)" != 0 ] || ! strip console.log | grep -qF "Press any key to close this window."; then
  echo "the console showed (status $(cat console.status)):"
  strip console.log | tail -n 30 | sed 's/^/  | /'
fi
check "on a console of its own the kit waits for a key, and ends with it" 'test "$(cat console.status)" = 0 &&
  strip console.log | grep -qF "Press any key to close this window."'
check "the typed directory is taken whole" 'diff -r TREE "typed/ORDNER Ü/TREE"'
check "names show on the console as they are" 'strip console.log | grep -qF "TREE\\ファイル データ.bin"'
check "the banner names the program" 'strip console.log | grep -qF "signed.exe -? for help."'
check "from a command prompt it waits for nothing" 'timeout 60 script -qefc "wine cmd /c signed.exe -l" /dev/null < /dev/null > prompt.log 2>&1 &&
  strip prompt.log | grep -qF "     5 files" && ! strip prompt.log | grep -qF "Press any key"'
check "nor when all it printed went to NUL" 'timeout 60 script -qefc "wine ./signed.exe -y -\* -t -g$password" /dev/null < /dev/null > silent.log 2>&1 &&
  ! strip silent.log | grep -qF "Press any key"'
check "with its output redirected neither" 'timeout 60 wine ./signed.exe -l < /dev/null > piped.log && ! grep -qF "Press any key" piped.log'

echo "$failures failed"
[ "$failures" = 0 ]
