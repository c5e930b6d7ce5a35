"""Files for the page's tests: kits made by the built packer, bare archives
cut out of them, archives behind a made-up MZ program, damaged copies, and
small hand-made archives with names and comments no packer would write."""
import os
import struct
import subprocess
import zlib

HEADER_ID = b"\x60\xea"


# ---- reading the layout (to cut and to damage files) ----------------------------------------

def header_at(data, pos):
    """(size N, body, crc_ok) of the basic header at pos, or None."""
    if data[pos:pos + 2] != HEADER_ID or pos + 4 > len(data):
        return None
    n = struct.unpack_from("<H", data, pos + 2)[0]
    if n == 0 or n > 2588 or pos + 8 + n > len(data):
        return None
    body = data[pos + 4:pos + 4 + n]
    stored = struct.unpack_from("<I", data, pos + 4 + n)[0]
    return n, body, zlib.crc32(body) == stored


def archive_offset(data):
    """Where the main header starts: 0 for a bare archive, else the first
    header with a good CRC at or after the MZ image end."""
    found = header_at(data, 0)
    if found and found[2]:
        return 0
    last, pages = struct.unpack_from("<HH", data, 2)
    pos = ((pages - 1) * 512 + last) & 0xFFFFFFFF
    while pos < min(len(data), 0x40000):
        pos = data.find(HEADER_ID, pos)
        if pos < 0:
            break
        found = header_at(data, pos)
        if found and found[2]:
            return pos
        pos += 1
    raise ValueError("no archive in file")


def skip_extended(data, pos):
    while True:
        e = struct.unpack_from("<H", data, pos)[0]
        pos += 2
        if e == 0:
            return pos
        pos += e + 4


def walk(data):
    """The main header's offset and, per entry: header offset, data offset,
    compressed size and stored name."""
    start = archive_offset(data)
    n = header_at(data, start)[0]
    pos = skip_extended(data, start + 8 + n)
    entries = []
    while data[pos:pos + 2] == HEADER_ID:
        n = struct.unpack_from("<H", data, pos + 2)[0]
        if n == 0:
            break
        body = data[pos + 4:pos + 4 + n]
        packed = struct.unpack_from("<I", body, 12)[0]
        name = body[body[0]:body.index(b"\0", body[0])]
        data_at = skip_extended(data, pos + 8 + n)
        entries.append({"header": pos, "data": data_at, "packed": packed, "name": name})
        pos = data_at + packed
    return start, entries


# ---- hand-made archives -----------------------------------------------------------------------

def header(name, comment=b"", host=0, flags=0, method=0, file_type=0, stamp=0x5A6B3C21,
           packed=0, size=0, crc=0, attributes=0x20, modifier=0):
    body = struct.pack("<BBBBBBBBIIIIHH", 30, 11, 1, host, flags, method, file_type, modifier,
                       stamp, packed, size, crc, 0, attributes) + b"\0\0"
    body += name + b"\0" + comment + b"\0"
    return HEADER_ID + struct.pack("<H", len(body)) + body + struct.pack("<I", zlib.crc32(body)) + b"\0\0"


def bare_archive(entries, comment=b"", host=0):
    """entries: (name bytes, data bytes[, dict of header fields]); stored."""
    out = header(b"HANDMADE.QOV", comment, host=host, file_type=2)
    for item in entries:
        name, data = item[0], item[1]
        fields = item[2] if len(item) > 2 else {}
        out += header(name, packed=len(data), size=len(data), crc=zlib.crc32(data), host=host, **fields) + data
    return out + HEADER_ID + b"\0\0"


def behind_mz(archive, image_end=1000):
    """A made-up MZ program of image_end bytes in front of an archive, with a
    stray header id in it that a search must pass over."""
    last = image_end % 512
    pages = image_end // 512 + (1 if last else 0)
    program = bytearray(b"MZ" + struct.pack("<HH", last, pages) + bytes(image_end - 6))
    program[600:606] = HEADER_ID + b"\x10\x00\x01\x02"
    return bytes(program) + archive


# ---- the set the tests use --------------------------------------------------------------------

SOURCE = {
    "readme.txt": b"Read me first.\r\nSecond line.\r\n" * 40,
    "data/table.csv": b"".join(b"%d,%d,%d\n" % (i, i * i, i * 7 % 13) for i in range(6000)),
    "data/noise.bin": bytes((i * 7919 + (i >> 5) * 104729) % 251 for i in range(70000)),
    "empty.txt": b"",
    "tief/ünter/Grüße — ☃.txt": "Grüße aus dem Schnee ☃\n".encode() * 3,
}
PASSWORD = "sésame 7"
COMMENT = "Welcome to the test kit.\nSecond line of the comment."


def write_tree(root):
    for rel, data in SOURCE.items():
        path = os.path.join(root, "kit", rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    os.makedirs(os.path.join(root, "kit", "leer"), exist_ok=True)


def pack(packer, out, args, cwd):
    subprocess.run([packer, "-q", "-o", out] + args, cwd=cwd, check=True)
    return out


def make_all(native_build, out_dir, windows_module=None):
    """Every kit the tests open, by name -> path."""
    packer = os.path.abspath(os.path.join(native_build, "vaveza-pack"))
    if windows_module:
        windows_module = os.path.abspath(windows_module)
    src = os.path.join(out_dir, "src")
    write_tree(src)
    k = {}
    common = ["-c", COMMENT, "-C", src, "kit"]
    k["compressed"] = pack(packer, os.path.join(out_dir, "compressed.exe"), common, src)
    k["stored"] = pack(packer, os.path.join(out_dir, "stored.exe"), ["-m0"] + common, src)
    k["scrambled"] = pack(packer, os.path.join(out_dir, "scrambled.exe"),
                          ["-p", PASSWORD, "--garble-modifier", "201"] + common, src)
    if windows_module:
        # A module the packer refuses (the Windows suite says why) leaves the
        # Windows kit out; the tests say so.
        out = os.path.join(out_dir, "windows.exe")
        r = subprocess.run([packer, "-q", "-o", out, "--module", windows_module] + common, cwd=src,
                           capture_output=True, text=True)
        if r.returncode == 0:
            k["windows"] = out
        else:
            k["windows_refused"] = r.stderr.strip()

    # One entry of a gigabyte of zeros (a sparse file, packed small): long
    # enough to test that something can be cancelled while it runs.
    os.makedirs(os.path.join(out_dir, "big"))
    with open(os.path.join(out_dir, "big", "zeros.bin"), "wb") as f:
        f.truncate(1 << 30)
    k["big"] = pack(packer, os.path.join(out_dir, "big.exe"), ["-C", os.path.join(out_dir, "big"), "zeros.bin"], src)
    os.remove(os.path.join(out_dir, "big", "zeros.bin"))

    with open(k["compressed"], "rb") as f:
        kit = f.read()
    start, entries = walk(kit)
    variants = {
        "bare": kit[start:],
        "behind_mz": behind_mz(kit[start:]),
        "truncated": kit[:entries[-1]["data"] + entries[-1]["packed"] // 2],
        "not_archive": b"MZ" + bytes(range(256)) * 64,
    }
    # One byte of the noise entry's data changed: that entry fails, the rest pass.
    noise = next(e for e in entries if e["name"].endswith(b"noise.bin"))
    damaged = bytearray(kit)
    damaged[noise["data"] + noise["packed"] // 2] ^= 0x55
    variants["damaged_data"] = bytes(damaged)
    # A header's name changed: its CRC no longer holds.
    broken = bytearray(kit)
    broken[entries[2]["header"] + 40] ^= 0x01
    variants["damaged_header"] = bytes(broken)
    # A byte of the program part changed: the archive still reads.
    program = bytearray(kit)
    program[5000] ^= 0x01
    variants["damaged_module"] = bytes(program)
    for name, data in variants.items():
        k[name] = os.path.join(out_dir, name + (".qov" if name == "bare" else ".exe"))
        with open(k[name], "wb") as f:
            f.write(data)

    # Names and a comment as a hostile archive could hold them, behind our module.
    hostile = bare_archive([
        (b"ok.txt", b"fine\n"),
        (b'<img src=x onerror="document.title=1">.txt', b"markup\n"),
        (b"..\\..\\evil.txt", b"escape\n"),
        (b"\\abs.txt", b"absolute\n"),
        (b"C:win.txt", b"drive\n"),
        (b"dir\\CON.txt", b"device\n"),
        (b"ctl\x1b[31mred.txt", b"control\n"),
        (b"abc\xe2\x80\xaetxt.exe", b"reversed\n"),
    ], comment=b"\x1b[2J<b>bold?</b>\x07 & done\r\nline two")
    k["many"] = os.path.join(out_dir, "many.qov")
    with open(k["many"], "wb") as f:
        f.write(bare_archive([(b"d%d\\f%04d.txt" % (i % 7, i), b"%d\n" % i) for i in range(1200)]))
    k["empty"] = os.path.join(out_dir, "empty.qov")
    with open(k["empty"], "wb") as f:
        f.write(bare_archive([], comment=b"nothing here"))
    hostile_bare = os.path.join(out_dir, "hostile.qov")
    with open(hostile_bare, "wb") as f:
        f.write(hostile)
    k["hostile"] = pack(packer, os.path.join(out_dir, "hostile.exe"), ["--archive", hostile_bare], out_dir)
    return k
