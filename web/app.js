// The page: opens a file, shows what the worker lists, runs tests and saves.
// Everything from the archive reaches the document as text (textContent),
// never as markup.
"use strict";

/* global VZNames */

(function () {
  const $ = (id) => document.getElementById(id);

  const VERDICT_TEXT = {
    ok: "OK",
    bad_data: "Data error",
    bad_password: "Wrong password",
    password: "Needs the password",
    truncated: "File ends early",
    read: "Read error",
    invalid: "Not readable",
  };

  const COLUMNS = [
    { key: "name", label: "Name", cls: "name" },
    { key: "size", label: "Size", cls: "num" },
    { key: "packed", label: "Packed", cls: "num" },
    { key: "ratio", label: "Ratio", cls: "num" },
    { key: "date", label: "Date", cls: "date" },
    { key: "attr", label: "Attributes", cls: "attr" },
    { key: "crc", label: "CRC-32", cls: "crc" },
    { key: "method", label: "Method", cls: "method" },
    { key: "scrambled", label: "Scrambled", cls: "flag" },
    { key: "verdict", label: "Verdict", cls: "verdict" },
  ];

  let worker = null;
  let workerFile = null;
  let nextId = 1;
  let current = null; // the running request: { id, resolve, onMessage }
  let cancelPending = false; // Cancel pressed before the request was sent
  let file = null;
  let listing = null;
  let rows = []; // one per entry, in archive order
  let sortKey = null;
  let sortUp = true;
  let password = null; // held in memory only, for this page's life
  // Files up to this size are read whole; larger ones slice by slice. The
  // address may ask for slices always (?read=slices), so that the way
  // large files take can be tried on small ones.
  const WHOLE_FILE_LIMIT = new URLSearchParams(location.search).get("read") === "slices" ? -1 : 512 * 1024 * 1024;

  // ---- the worker ---------------------------------------------------------

  function startWorker() {
    // From a Blob: works from file:// as from any host, with no request.
    const source = $("worker-source").textContent;
    const url = URL.createObjectURL(new Blob([source], { type: "text/javascript" }));
    worker = new Worker(url);
    URL.revokeObjectURL(url);
    workerFile = null;
    worker.onmessage = (event) => {
      if (current && event.data.id === current.id) current.onMessage(event.data);
    };
    worker.onerror = (event) => {
      event.preventDefault();
      if (current) current.onMessage({ id: current.id, op: "failed", message: "The worker stopped: " + event.message });
    };
  }

  // One request at a time; resolves with its final reply.
  function request(message, onMessage) {
    if (cancelPending) return Promise.resolve({ op: "cancelled" });
    return new Promise((resolve) => {
      const id = nextId++;
      current = {
        id,
        onMessage(reply) {
          const final = ["opened", "saved", "zipped", "done", "failed", "cancelled"].includes(reply.op);
          if (onMessage) onMessage(reply);
          if (reply.op === "failed" && worker) {
            // A worker that failed inside the library may be left in any
            // state: the next request starts a fresh one.
            worker.terminate();
            worker = null;
          }
          if (final) {
            current = null;
            resolve(reply);
          }
        },
      };
      worker.postMessage(Object.assign({ id }, message));
    });
  }

  // The worker that holds the current file, reopened after a cancel.
  async function ready() {
    if (!worker) startWorker();
    if (workerFile !== file) {
      const reply = await request({ op: "open", file, wholeFileLimit: WHOLE_FILE_LIMIT });
      if (reply.op !== "opened") return reply;
      workerFile = file;
      return { op: "ready", listing: reply.listing };
    }
    return { op: "ready" };
  }

  function cancel() {
    if (document.body.dataset.state !== "busy") return;
    if (!current) {
      cancelPending = true;
      return;
    }
    worker.terminate();
    worker = null;
    const c = current;
    c.onMessage({ id: c.id, op: "cancelled" });
  }

  // ---- state shown to the user -------------------------------------------

  function setBusy(text, cancellable) {
    document.body.dataset.state = text ? "busy" : "idle";
    if (!text) cancelPending = false;
    for (const b of document.querySelectorAll(".needs-idle")) b.disabled = !!text;
    $("cancel").hidden = !(text && cancellable);
    $("file").disabled = !!text;
    $("status").textContent = text || "";
    if (!text) $("progress").hidden = true;
  }

  function showProgress(done, total) {
    const p = $("progress");
    p.hidden = false;
    p.max = Math.max(total, 1);
    p.value = Math.min(done, total);
    const pct = total > 0 ? Math.floor((100 * done) / total) : 100;
    p.textContent = pct + " %";
  }

  function showError(text) {
    $("error").textContent = text || "";
    $("error").hidden = !text;
  }

  // ---- formatting --------------------------------------------------------

  function attributeText(e) {
    if (!e.dos_host) return "";
    const a = e.attributes;
    return (a & 0x20 ? "A" : "-") + (a & 0x04 ? "S" : "-") + (a & 0x02 ? "H" : "-") + (a & 0x01 ? "R" : "W");
  }

  function ratioOf(packed, size) {
    return size > 0 ? packed / size : 0;
  }

  function ratioText(packed, size) {
    return size > 0 ? (100 * ratioOf(packed, size)).toFixed(1) + " %" : "";
  }

  function methodText(e) {
    if (e.directory) return "folder";
    return e.method === 0 ? "stored" : "compressed (" + e.method + ")";
  }

  const number = new Intl.NumberFormat("en-US");

  // ---- the table ---------------------------------------------------------

  // The table shows a page of rows at a time: an archive may hold hundreds
  // of thousands of entries, and a table of that many rows would stall the
  // page at every change. A row's elements are made when its page is first
  // shown, cloned from one template.
  const PAGE_SIZE = 500;
  let page = 0;
  let order = []; // rows in the order shown (sorted or as stored)
  let rowTemplate = null;

  function makeRowTemplate() {
    const tr = document.createElement("tr");
    const td0 = document.createElement("td");
    const sel = document.createElement("input");
    sel.type = "checkbox";
    sel.className = "select";
    td0.appendChild(sel);
    tr.appendChild(td0);
    for (const c of COLUMNS) {
      const td = document.createElement(c.key === "name" ? "th" : "td");
      if (c.key === "name") td.scope = "row";
      td.className = c.cls;
      td.dataset.col = c.key;
      tr.appendChild(td);
    }
    return tr;
  }

  function makeRow(e, index) {
    return { e, index, name: e.name, verdict: null, selected: true, tr: null, cells: null };
  }

  function rowElement(r) {
    if (r.tr) return r.tr;
    if (!rowTemplate) rowTemplate = makeRowTemplate();
    const e = r.e;
    const shown = VZNames.visibleText(e.name, false);
    const tr = rowTemplate.cloneNode(true);
    tr.dataset.index = r.index;
    const sel = tr.firstChild.firstChild;
    sel.setAttribute("aria-label", "Select " + shown);
    const cells = {};
    COLUMNS.forEach((c, i) => (cells[c.key] = tr.children[i + 1]));
    if (e.directory || e.no_data) {
      cells.name.textContent = shown;
    } else {
      // Saved on a click through the table's one listener.
      const b = document.createElement("button");
      b.type = "button";
      b.className = "save needs-idle";
      b.textContent = shown;
      b.title = "Save this entry";
      b.disabled = document.body.dataset.state === "busy";
      cells.name.appendChild(b);
    }
    cells.size.textContent = number.format(e.size);
    cells.packed.textContent = number.format(e.packed);
    cells.ratio.textContent = ratioText(e.packed, e.size);
    cells.date.textContent = e.date;
    cells.attr.textContent = attributeText(e);
    cells.crc.textContent = e.crc.toString(16).toUpperCase().padStart(8, "0");
    cells.method.textContent = methodText(e);
    cells.scrambled.textContent = e.garbled ? "yes" : "";
    r.tr = tr;
    r.cells = cells;
    showVerdict(r);
    return tr;
  }

  const collator = new Intl.Collator();

  function sortValue(r, key) {
    switch (key) {
      case "name": return r.name;
      case "size": return r.e.size;
      case "packed": return r.e.packed;
      case "ratio": return ratioOf(r.e.packed, r.e.size);
      case "date": return r.e.unix_time;
      case "attr": return attributeText(r.e);
      case "crc": return r.e.crc;
      case "method": return r.e.method;
      case "scrambled": return r.e.garbled ? 1 : 0;
      case "verdict": return r.verdict || "";
      default: return r.index;
    }
  }

  function sortRows() {
    order = rows.slice();
    if (sortKey) {
      const dir = sortUp ? 1 : -1;
      const keyed = order.map((r) => [sortValue(r, sortKey), r]);
      keyed.sort(([x, a], [y, b]) => {
        const c = typeof x === "string" ? collator.compare(x, y) : x - y;
        return c !== 0 ? c * dir : a.index - b.index;
      });
      order = keyed.map(([, r]) => r);
    }
    for (const th of document.querySelectorAll("#entries thead th[data-key]")) {
      th.setAttribute("aria-sort", th.dataset.key === sortKey ? (sortUp ? "ascending" : "descending") : "none");
    }
  }

  function renderBody() {
    const pages = Math.max(1, Math.ceil(order.length / PAGE_SIZE));
    page = Math.min(Math.max(page, 0), pages - 1);
    const shown = order.slice(page * PAGE_SIZE, (page + 1) * PAGE_SIZE);
    const body = document.createDocumentFragment();
    for (const r of shown) {
      body.appendChild(rowElement(r));
      r.tr.firstChild.firstChild.checked = r.selected;
    }
    $("rows").replaceChildren(body);
    $("pager").hidden = pages === 1;
    $("page-text").textContent = order.length === 0 ? "" :
      "Entries " + number.format(page * PAGE_SIZE + 1) + "–" + number.format(page * PAGE_SIZE + shown.length) +
      " of " + number.format(order.length);
    $("page-prev").disabled = page === 0;
    $("page-next").disabled = page === pages - 1;
  }

  function buildHead() {
    const tr = $("head-row");
    for (const c of COLUMNS) {
      const th = document.createElement("th");
      th.scope = "col";
      th.dataset.key = c.key;
      th.className = c.cls;
      const b = document.createElement("button");
      b.type = "button";
      b.textContent = c.label;
      b.title = "Sort by " + c.label.toLowerCase();
      b.addEventListener("click", () => {
        if (sortKey === c.key) sortUp = !sortUp;
        else {
          sortKey = c.key;
          sortUp = true;
        }
        sortRows();
        page = 0;
        renderBody();
      });
      th.appendChild(b);
      tr.appendChild(th);
    }
  }

  function showTotals() {
    let size = 0;
    let packed = 0;
    for (const r of rows) {
      size += r.e.size;
      packed += r.e.packed;
    }
    $("total-count").textContent = rows.length === 1 ? "1 entry" : number.format(rows.length) + " entries";
    $("total-size").textContent = number.format(size);
    $("total-packed").textContent = number.format(packed);
    $("total-ratio").textContent = ratioText(packed, size);
  }

  function showVerdict(r) {
    if (!r.tr) return;
    if (r.verdict) r.tr.dataset.verdict = r.verdict;
    else delete r.tr.dataset.verdict;
    r.cells.verdict.textContent = r.verdict ? VERDICT_TEXT[r.verdict] || r.verdict : "";
  }

  function setVerdict(index, verdict) {
    const r = rows[index];
    r.verdict = verdict;
    showVerdict(r);
  }

  function selected() {
    return rows.filter((r) => r.selected).map((r) => r.index);
  }

  // ---- opening -----------------------------------------------------------

  const OPEN_ERRORS = {
    not_found: "No archive found in this file: it is neither a self-extractor nor an archive this page can read.",
    truncated: "The file ends early: it is truncated (an unfinished download?). The entries read so far are shown.",
    header_crc: "An archive header is damaged (its CRC does not match). The entries read before it are shown.",
    bad_header: "An archive header is damaged. The entries read before it are shown.",
    read: "The file could not be read.",
  };

  async function openFile(f) {
    if (!f || document.body.dataset.state === "busy") return;
    file = f;
    listing = null;
    rows = [];
    sortKey = null;
    showError("");
    $("archive").hidden = true;
    setBusy("Reading " + f.name + " …", true);
    const t0 = performance.now();
    const reply = await ready();
    setBusy("");
    if (reply.op === "cancelled") {
      file = null;
      return;
    }
    if (reply.op === "failed") {
      showError(reply.message);
      return;
    }
    listing = reply.listing;
    show();
    document.body.dataset.millis = (performance.now() - t0).toFixed(1);
  }

  const PROGRAM_KIND = { ELF: "a Linux (ELF) program", PE: "a Windows (PE) program", MZ: "an MZ program" };

  function whereText(a) {
    if (a.offset === 0) return "a bare archive";
    let text = "an archive at byte " + number.format(a.offset) + ", behind " + (PROGRAM_KIND[a.module] || "other data") +
      " that is not run";
    if (a.module_intact === true) text += "; the program part is intact";
    else if (a.module_intact === false) text += "; the program part is damaged (its CRC does not match)";
    return text + ".";
  }

  function show() {
    const a = listing.archive;
    $("arch-name").textContent = VZNames.visibleText(file.name, false);
    if (listing.error) showError(OPEN_ERRORS[listing.error] || "The archive is damaged: " + listing.error_text + ".");
    if (!a) return;
    $("arch-date").textContent = a.date;
    $("arch-where").textContent = whereText(a);
    const comment = a.comment;
    // Trailing line breaks carry nothing and only leave an empty line.
    $("comment").textContent = VZNames.visibleText(comment, true).replace(/\n+$/, "");
    $("comment-box").hidden = comment.length === 0;
    rows = listing.entries.map(makeRow);
    sortRows();
    page = 0;
    renderBody();
    showTotals();
    $("select-all").checked = true;
    $("summary").textContent = "";
    $("archive").hidden = false;
    $("status").textContent =
      "Listed " + rows.length + (rows.length === 1 ? " entry" : " entries") + " in " + Math.round(listing.millis) + " ms.";
  }

  // ---- passwords ---------------------------------------------------------

  function askPassword() {
    return new Promise((resolve) => {
      const d = $("pw-dialog");
      $("pw").value = "";
      d.returnValue = "";
      d.addEventListener(
        "close",
        () => {
          const value = $("pw").value;
          $("pw").value = "";
          resolve(d.returnValue === "ok" ? value : null);
        },
        { once: true }
      );
      d.showModal();
    });
  }

  // The password for a set of entries: asked once when one is scrambled.
  async function passwordFor(indices) {
    if (password === null && indices.some((i) => rows[i].e.garbled)) {
      const typed = await askPassword();
      if (typed !== null && typed !== "") password = typed;
    }
    return password;
  }

  // ---- actions -----------------------------------------------------------

  function download(blob, name) {
    const a = document.createElement("a");
    a.href = URL.createObjectURL(blob);
    a.download = name;
    document.body.appendChild(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(a.href), 60000);
  }

  // One action: busy at once (so Cancel works from the first moment), the
  // password asked when a scrambled entry is among those it touches, then
  // the request to the worker.
  async function run(label, indices, makeMessage, onFinal) {
    if (document.body.dataset.state === "busy") return;
    setBusy(label, true);
    showError("");
    const pw = await passwordFor(indices);
    const r = await ready();
    if (r.op === "ready") {
      const t0 = performance.now();
      const reply = await request(makeMessage(pw), (m) => {
        if (m.op === "progress") showProgress(m.done, m.total);
        else if (m.op === "verdict") setVerdict(m.index, m.verdict);
        else if (m.op === "verdicts") for (const [index, verdict] of m.list) setVerdict(index, verdict);
      });
      const millis = performance.now() - t0;
      document.body.dataset.millis = millis.toFixed(1);
      setBusy("");
      if (reply.op === "cancelled") $("status").textContent = "Cancelled.";
      else if (reply.op === "failed") showError(reply.message);
      else {
        $("status").textContent = "Done in " + Math.round(millis) + " ms.";
        onFinal(reply);
      }
    } else {
      setBusy("");
      if (r.op === "cancelled") $("status").textContent = "Cancelled.";
      else if (r.op === "failed") showError(r.message);
    }
  }

  function summarise(indices) {
    if (indices.length === 0) return "The archive holds no entries.";
    const counts = {};
    for (const i of indices) {
      const v = rows[i].verdict || "untested";
      counts[v] = (counts[v] || 0) + 1;
    }
    const bad = indices.length - (counts.ok || 0);
    let text = bad === 0 ? "All " + indices.length + " tested entries are OK." : bad + " of " + indices.length + " entries failed:";
    if (bad) {
      text += " " + Object.keys(counts).filter((k) => k !== "ok").map((k) => counts[k] + " " + (VERDICT_TEXT[k] || k).toLowerCase()).join(", ") + ".";
      if (counts.bad_password) text += " Use “Password…” to enter another password.";
    }
    return text;
  }

  function testAll() {
    const indices = rows.map((r) => r.index);
    return run("Testing …", indices, (password) => ({ op: "test", indices, password }), () => {
      $("summary").textContent = summarise(indices);
    });
  }

  function saveOne(index) {
    return run("Saving …", [index], (password) => ({ op: "save", index, password }), (reply) => {
      const r = rows[index];
      if (reply.op === "saved") {
        download(new Blob([reply.data]), VZNames.baseName(r.name));
        $("status").textContent = "Saved " + VZNames.visibleText(r.name, false) + ".";
      } else {
        showError("Not saved: " + VZNames.visibleText(r.name, false) + ": " + VERDICT_TEXT[r.verdict] + ".");
      }
    });
  }

  function saveZip() {
    const indices = selected();
    if (indices.length === 0) {
      showError("Select at least one entry to save.");
      return;
    }
    const deflate = $("deflate").checked;
    return run("Making the zip …", indices, (password) => ({ op: "zip", indices, password, deflate }), (reply) => {
      const base = file.name.replace(/\.[^.]*$/, "") || "archive";
      download(reply.blob, base + ".zip");
      const saved = indices.length - reply.left.length;
      let text = "Saved " + saved + " of " + indices.length + " entries as " + base + ".zip.";
      if (reply.left.length) {
        text += " Left out: " + reply.left.map((l) =>
          VZNames.visibleText(rows[l.index].name, false) + " (" + (l.verdict ? VERDICT_TEXT[rows[l.index].verdict] : l.reason) + ")").join("; ") + ".";
      }
      $("summary").textContent = text;
    });
  }

  async function changePassword() {
    const typed = await askPassword();
    if (typed !== null) password = typed === "" ? null : typed;
    $("status").textContent = password === null ? "No password set." : "Password set for this page.";
  }

  // ---- wiring ------------------------------------------------------------

  buildHead();
  $("file").addEventListener("change", (e) => openFile(e.target.files[0]));
  $("test-all").addEventListener("click", testAll);
  $("save-zip").addEventListener("click", saveZip);
  $("password-btn").addEventListener("click", changePassword);
  $("pw-ok").addEventListener("click", () => $("pw-dialog").close("ok"));
  $("pw-cancel").addEventListener("click", () => $("pw-dialog").close("cancel"));
  $("pw").addEventListener("keydown", (e) => {
    if (e.key === "Enter") {
      e.preventDefault();
      $("pw-dialog").close("ok");
    }
  });
  $("cancel").addEventListener("click", cancel);
  $("rows").addEventListener("click", (e) => {
    const b = e.target.closest("button.save");
    if (b && !b.disabled) saveOne(Number(b.closest("tr").dataset.index));
  });
  $("rows").addEventListener("change", (e) => {
    if (e.target.classList.contains("select")) rows[Number(e.target.closest("tr").dataset.index)].selected = e.target.checked;
  });
  $("select-all").addEventListener("change", (e) => {
    for (const r of rows) r.selected = e.target.checked;
    renderBody();
  });
  $("page-prev").addEventListener("click", () => {
    page--;
    renderBody();
  });
  $("page-next").addEventListener("click", () => {
    page++;
    renderBody();
  });
  document.addEventListener("keydown", (e) => {
    // Escape in the password dialog answers the dialog, not the action.
    if (e.key === "Escape" && !$("pw-dialog").open) cancel();
  });
  for (const type of ["dragenter", "dragover"]) {
    document.addEventListener(type, (e) => {
      e.preventDefault();
      $("drop").classList.add("over");
    });
  }
  document.addEventListener("dragleave", (e) => {
    if (e.target === document.documentElement || !e.relatedTarget) $("drop").classList.remove("over");
  });
  document.addEventListener("drop", (e) => {
    e.preventDefault();
    $("drop").classList.remove("over");
    if (e.dataTransfer.files.length) openFile(e.dataTransfer.files[0]);
  });
  window.addEventListener("pagehide", () => {
    password = null;
  });
  setBusy("");
  showError("");
})();
