// The worker: holds the opened file, runs the format library (WebAssembly)
// over it, and answers the page. A file of up to wholeFileLimit bytes is
// read into memory once (one read of a whole file costs a fraction of many
// small ones); a larger one is read in place, slice by slice, with
// FileReaderSync. Nothing of it leaves this worker but what the page asks
// for.
//
// Requests (page -> worker), each with an id echoed in every reply:
//   { op: "open", file, wholeFileLimit }
//   { op: "test", indices, password }             a verdict per entry
//   { op: "save", index, password }               one entry's bytes
//   { op: "zip", indices, password, deflate }     a zip of those entries
// Replies: "opened", "progress", "verdict" (one), "verdicts" (a batch: an
// archive may hold very many small entries, and the page takes them a
// tenth of a second's worth at a time), "saved", "zipped", "done", "failed"
// (with a message the page can show as it stands).
"use strict";

/* global createVavezaModule, VZ_WASM_BASE64, VZNames, VZZip */

// vaveza::Result, in its order.
const RESULT = ["ok", "end", "not_found", "bad_header", "header_crc", "truncated", "bad_data", "bad_password",
  "password", "cancelled", "read", "invalid"];

let lib = null;
let file = null;
let bytes = null; // the whole file, when it is small enough
let listing = null;
const reader = new FileReaderSync();

function post(message, transfer) {
  self.postMessage(message, transfer || []);
}

async function library() {
  if (!lib) {
    const wasm = Uint8Array.from(atob(VZ_WASM_BASE64), (c) => c.charCodeAt(0));
    lib = await createVavezaModule({
      wasmBinary: wasm,
      // The library reads through this: a slice of the file, synchronously.
      vzRead(offset, count) {
        if (!file || offset >= file.size) return new Uint8Array(0);
        if (bytes) return bytes.subarray(offset, offset + count);
        return new Uint8Array(reader.readAsArrayBuffer(file.slice(offset, offset + count)));
      },
      vzSink: null,
      vzProgress: null,
    });
  }
  return lib;
}

function withBytes(m, bytes, body) {
  const ptr = m._malloc(Math.max(1, bytes.length));
  m.HEAPU8.set(bytes, ptr);
  try {
    return body(ptr, bytes.length);
  } finally {
    m.HEAPU8.fill(0, ptr, ptr + bytes.length); // the password does not linger in the heap
    m._free(ptr);
  }
}

function readCString(m, ptr) {
  let end = ptr;
  while (m.HEAPU8[end] !== 0) end++;
  return new TextDecoder().decode(m.HEAPU8.subarray(ptr, end));
}

async function open(id, f, wholeFileLimit) {
  const m = await library();
  const t0 = performance.now();
  file = null;
  bytes = null;
  try {
    bytes = f.size <= wholeFileLimit ? new Uint8Array(await f.arrayBuffer()) : null;
  } catch (err) {
    post({ id, op: "failed", message: "The file could not be read (" + err.name + "): " + err.message });
    return;
  }
  file = f;
  m._vz_open(file.size);
  listing = JSON.parse(readCString(m, m._vz_listing_json()));
  listing.millis = performance.now() - t0;
  listing.fileName = file.name;
  listing.fileSize = file.size;
  post({ id, op: "opened", listing });
}

// What a run over many entries tells the page: verdicts and progress, at
// most every REPORT_MS, and whatever is left at the end.
const REPORT_MS = 100;

class Reporter {
  constructor(id, total) {
    this.id = id;
    this.total = total;
    this.before = 0; // bytes of the entries already done
    this.done = 0;
    this.verdicts = [];
    this.last = -Infinity;
  }

  progress(done) {
    this.done = this.before + done;
    if (performance.now() - this.last > REPORT_MS) this.flush();
  }

  verdict(index, verdict, size) {
    this.verdicts.push([index, verdict]);
    this.before += size;
    this.progress(0);
  }

  flush() {
    this.last = performance.now();
    if (this.verdicts.length) post({ id: this.id, op: "verdicts", list: this.verdicts });
    this.verdicts = [];
    post({ id: this.id, op: "progress", done: this.done, total: this.total });
  }
}

// Runs one entry through the library; with keep, returns its bytes too.
function processEntry(m, index, password, keep, onProgress) {
  const chunks = [];
  m.vzSink = keep ? (bytes) => chunks.push(bytes.slice()) : null;
  m.vzProgress = onProgress;
  const pw = new TextEncoder().encode(password || "");
  const code = withBytes(m, pw, (ptr, len) => m._vz_process(index, ptr, len, keep ? 1 : 0));
  m.vzSink = null;
  m.vzProgress = null;
  pw.fill(0);
  return { verdict: RESULT[code] || "invalid", chunks };
}

function joined(chunks) {
  let size = 0;
  for (const c of chunks) size += c.length;
  const out = new Uint8Array(size);
  let at = 0;
  for (const c of chunks) {
    out.set(c, at);
    at += c.length;
  }
  return out;
}

function totalOf(indices) {
  let total = 0;
  for (const i of indices) total += listing.entries[i].size;
  return total;
}

async function test(id, indices, password) {
  const m = await library();
  const report = new Reporter(id, totalOf(indices));
  for (const i of indices) {
    const r = processEntry(m, i, password, false, (done) => report.progress(done));
    report.verdict(i, r.verdict, listing.entries[i].size);
  }
  report.flush();
  post({ id, op: "done" });
}

async function save(id, index, password) {
  const m = await library();
  const report = new Reporter(id, listing.entries[index].size);
  const r = processEntry(m, index, password, true, (done) => report.progress(done));
  post({ id, op: "verdict", index, verdict: r.verdict });
  if (r.verdict !== "ok") {
    post({ id, op: "done" });
    return;
  }
  const data = joined(r.chunks);
  post({ id, op: "saved", index, data }, [data.buffer]);
}

// Entries whose name fails the safe-name rules, or whose data does not
// verify, stay out of the zip; the page lists them with the reason.
async function zip(id, indices, password, deflate) {
  const m = await library();
  const writer = new VZZip.ZipWriter();
  const left = [];
  const seen = new Set();
  const report = new Reporter(id, totalOf(indices));
  for (const i of indices) {
    const e = listing.entries[i];
    const target = VZNames.zipPath(e.name, e.directory);
    if (target.error) {
      left.push({ index: i, reason: target.error });
    } else if (seen.has(target.path.toLowerCase())) {
      left.push({ index: i, reason: "same name as an earlier entry" });
    } else if (e.no_data) {
      left.push({ index: i, reason: "holds no data" });
    } else if (e.directory) {
      seen.add(target.path.toLowerCase());
      await writer.add({ path: target.path, dosStamp: e.dos_stamp, unixTime: e.stored_unix ? e.unix_time : null,
        attributes: e.dos_host ? e.attributes : 0 });
    } else {
      const r = processEntry(m, i, password, true, (done) => report.progress(done));
      report.verdict(i, r.verdict, 0);
      if (r.verdict === "ok") {
        seen.add(target.path.toLowerCase());
        await writer.add({ path: target.path, data: joined(r.chunks), crc: e.crc, dosStamp: e.dos_stamp,
          unixTime: e.stored_unix ? e.unix_time : null, attributes: e.dos_host ? e.attributes : 0, deflate });
      } else {
        left.push({ index: i, verdict: r.verdict });
      }
    }
    report.before += e.size;
    report.progress(0);
  }
  report.flush();
  post({ id, op: "zipped", blob: writer.finish(), left });
}

self.onmessage = async (event) => {
  const q = event.data;
  try {
    if (q.op === "open") await open(q.id, q.file, q.wholeFileLimit);
    else if (q.op === "test") await test(q.id, q.indices, q.password);
    else if (q.op === "save") await save(q.id, q.index, q.password);
    else if (q.op === "zip") await zip(q.id, q.indices, q.password, q.deflate);
  } catch (err) {
    post({ id: q.id, op: "failed", message: "Internal error: " + String(err && err.message ? err.message : err) });
  }
};
