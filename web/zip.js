// A zip writer for the worker: stored or deflated entries (deflate through
// the browser's CompressionStream), UTF-8 names with the language-encoding
// flag, DOS date and attributes as the archive holds them, and zip64 records
// once offsets or counts outgrow the classic fields.
"use strict";

(function (root) {
  const MAX16 = 0xffff;
  const MAX32 = 0xffffffff;
  const UTF8_FLAG = 0x0800;
  const DOS_DIRECTORY = 0x10;
  const encoder = new TextEncoder();

  function le(bytes, at, value, size) {
    for (let i = 0; i < size; i++) {
      bytes[at + i] = value % 256;
      value = Math.floor(value / 256);
    }
  }

  // The fields the local and the central header share, in the same order:
  // version needed, flags, method, time, date, CRC, sizes, name and extra
  // lengths (26 bytes from `at`).
  function putShared(h, at, c, version, extraLength) {
    le(h, at, version, 2);
    le(h, at + 2, UTF8_FLAG, 2);
    le(h, at + 4, c.method, 2);
    le(h, at + 6, c.time, 2);
    le(h, at + 8, c.date, 2);
    le(h, at + 10, c.crc, 4);
    le(h, at + 14, c.packed, 4);
    le(h, at + 18, c.size, 4);
    le(h, at + 22, c.name.length, 2);
    le(h, at + 24, extraLength, 2);
  }

  async function deflateRaw(data) {
    const stream = new Blob([data]).stream().pipeThrough(new CompressionStream("deflate-raw"));
    return new Uint8Array(await new Response(stream).arrayBuffer());
  }

  class ZipWriter {
    constructor() {
      this.parts = [];
      this.central = [];
      this.offset = 0;
    }

    // entry: { path, data (Uint8Array, empty for a folder), crc, dosStamp,
    // unixTime (null unless the archive stored one), attributes, deflate }.
    // The path must already have passed the safe-name rules.
    async add(entry) {
      const name = encoder.encode(entry.path);
      const isDir = entry.path.endsWith("/");
      const data = isDir ? new Uint8Array(0) : entry.data;
      let method = 0;
      let body = data;
      if (entry.deflate && data.length > 0) {
        const packed = await deflateRaw(data);
        if (packed.length < data.length) {
          method = 8;
          body = packed;
        }
      }
      // Unix time as stored, where the archive had one: finer than the DOS
      // stamp's two seconds.
      const hasUnix = entry.unixTime !== null && entry.unixTime !== undefined;
      const extra = new Uint8Array(hasUnix ? 9 : 0);
      if (hasUnix) {
        le(extra, 0, 0x5455, 2);
        le(extra, 2, 5, 2);
        extra[4] = 1;
        le(extra, 5, entry.unixTime >>> 0, 4);
      }
      const time = entry.dosStamp & MAX16;
      const date = (entry.dosStamp >>> 16) & MAX16;
      const crc = isDir ? 0 : entry.crc >>> 0;

      const record = {
        name, extra, method, time, date, crc,
        packed: body.length, size: data.length,
        attributes: ((entry.attributes || 0) & 0xff) | (isDir ? DOS_DIRECTORY : 0),
        offset: this.offset,
      };
      const local = new Uint8Array(30);
      le(local, 0, 0x04034b50, 4);
      putShared(local, 4, record, 20, extra.length);
      this.parts.push(local, name, extra, body);
      this.central.push(record);
      this.offset += local.length + name.length + extra.length + body.length;
    }

    finish() {
      const cdStart = this.offset;
      let cdSize = 0;
      for (const c of this.central) {
        const far = c.offset >= MAX32;
        const zip64 = new Uint8Array(far ? 12 : 0);
        if (far) {
          le(zip64, 0, 0x0001, 2);
          le(zip64, 2, 8, 2);
          le(zip64, 4, c.offset, 8);
        }
        const h = new Uint8Array(46);
        le(h, 0, 0x02014b50, 4);
        le(h, 4, far ? 45 : 20, 2); // made by MS-DOS: the attributes are DOS ones
        putShared(h, 6, c, far ? 45 : 20, zip64.length + c.extra.length);
        le(h, 38, c.attributes, 4);
        le(h, 42, far ? MAX32 : c.offset, 4);
        this.parts.push(h, c.name, zip64, c.extra);
        cdSize += h.length + c.name.length + zip64.length + c.extra.length;
      }
      const count = this.central.length;
      const cdEnd = cdStart + cdSize;
      const needs64 = count >= MAX16 || cdStart >= MAX32 || cdSize >= MAX32;
      if (needs64) {
        const rec = new Uint8Array(56 + 20);
        le(rec, 0, 0x06064b50, 4);
        le(rec, 4, 44, 8);
        le(rec, 12, 45, 2);
        le(rec, 14, 45, 2);
        le(rec, 24, count, 8);
        le(rec, 32, count, 8);
        le(rec, 40, cdSize, 8);
        le(rec, 48, cdStart, 8);
        le(rec, 56, 0x07064b50, 4);
        le(rec, 64, cdEnd, 8);
        le(rec, 72, 1, 4);
        this.parts.push(rec);
      }
      const end = new Uint8Array(22);
      le(end, 0, 0x06054b50, 4);
      le(end, 8, Math.min(count, MAX16), 2);
      le(end, 10, Math.min(count, MAX16), 2);
      le(end, 12, Math.min(cdSize, MAX32), 4);
      le(end, 16, Math.min(cdStart, MAX32), 4);
      this.parts.push(end);
      const blob = new Blob(this.parts, { type: "application/zip" });
      this.parts = [];
      this.central = [];
      return blob;
    }
  }

  root.VZZip = { ZipWriter };
})(typeof self !== "undefined" ? self : this);
