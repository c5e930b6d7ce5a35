#!/usr/bin/env python3
"""Seed corpora for the fuzz targets, made from vaveza-pack output.

Usage: make_seeds.py PACKER SOURCE_FOLDER OUT_DIR
"""
import os
import struct
import subprocess
import sys
import tempfile
import zlib


def archive_part(sfx):
    pages, last = struct.unpack_from("<HH", sfx, 4)[0], struct.unpack_from("<H", sfx, 2)[0]
    image_end = ((pages - 1) * 512 + last) & 0xFFFFFFFF
    return sfx[image_end + 8:]


def entries(archive):
    """(original_size, data) of each local entry."""
    out = []
    p = 0
    main = True
    while p + 4 <= len(archive) and archive[p:p + 2] == b"\x60\xea":
        n = struct.unpack_from("<H", archive, p + 2)[0]
        if n == 0:
            break
        fixed = p + 4
        compressed, original = struct.unpack_from("<II", archive, fixed + 12)
        method = archive[fixed + 5]
        q = fixed + n + 4
        while True:
            e = struct.unpack_from("<H", archive, q)[0]
            q += 2
            if e == 0:
                break
            q += e + 4
        if main:
            compressed = 0
        else:
            out.append((method, original, archive[q:q + compressed]))
        main = False
        p = q + compressed
    return out


def main():
    packer, source, out = sys.argv[1:4]
    for d in ("headers", "decoder", "run", "options", "match", "library"):
        os.makedirs(os.path.join(out, d), exist_ok=True)
    small = bytearray(512)
    small[0:2] = b"MZ"
    small[4] = 2
    trailer = struct.pack("<HHI", 0, 0xABC0, zlib.crc32(bytes(small)))
    with tempfile.TemporaryDirectory() as tmp:
        for tag, flags in (("stored", ["-m0"]), ("packed", []), ("scrambled", ["-p", "secret"])):
            sfx_path = os.path.join(tmp, tag + ".exe")
            subprocess.run([packer, "-o", sfx_path, "-c", "))-y\nseed comment\n", *flags, source],
                           check=True, stdout=subprocess.DEVNULL)
            archive = archive_part(open(sfx_path, "rb").read())
            def put(target, name, data):
                with open(os.path.join(out, target, name), "wb") as f:
                    f.write(data)
            put("headers", tag + "-walk", b"\x00" + archive)
            put("library", tag + "-bare", archive)
            put("library", tag + "-foreign", bytes(small) + trailer + archive)
            put("headers", tag + "-check", b"\x01" + bytes(small) + trailer + archive)
            for control in (0, 1, 2, 4, 5, 6):
                if tag == "scrambled" or not control & 4:
                    put("run", "%s-%d" % (tag, control), bytes([control]) + archive)
            for i, (method, original, data) in enumerate(entries(archive)):
                if original >= 1 << 18:
                    continue
                control = (1 if method else 0) | (4 if tag == "scrambled" else 0)
                head = bytes([control, original & 0xFF, (original >> 8) & 0xFF, (original >> 16) & 0x03])
                put("decoder", "%s-%d" % (tag, i), head + data)
                # The same with the decoder reading 7 bytes at a time.
                put("decoder", "%s-%d-small-reads" % (tag, i), head[:3] + bytes([head[3] | 7 << 2]) + data)
    for i, line in enumerate([b"-y -o\nrest", b"\"-gpass word\" -x\n", b"\\\"a\\\\b\\c d", b"-!echo hi"]):
        open(os.path.join(out, "options", "line%d" % i), "wb").write(line)
    for i, text in enumerate([b"\x00README.TXT\x00*.TXT\x00R?ADME.*", b"\x01DIR\\SUB\\A.B\x00dir\\sub\\*.*\x00*"]):
        open(os.path.join(out, "match", "case%d" % i), "wb").write(text)


main()
