// Text from an archive: showing it safely, and the rules a stored name must
// pass before it goes into a saved zip.
// Loaded both by the page and by the worker; everything hangs off one
// global so the two see the same functions.
"use strict";

(function (root) {
  // Characters that would act rather than show: C0 and C1 controls, DEL,
  // and the invisible format characters that reorder or hide text (a
  // right-to-left override can make "txt.exe" read as "exe.txt").
  function isHidingChar(cp) {
    return (
      cp < 0x20 ||
      (cp >= 0x7f && cp <= 0x9f) ||
      (cp >= 0x200b && cp <= 0x200f) ||
      (cp >= 0x202a && cp <= 0x202e) ||
      (cp >= 0x2060 && cp <= 0x2069) ||
      cp === 0xfeff ||
      cp === 0x061c
    );
  }

  // In plain ASCII: the symbols made for control characters are missing
  // from many fonts and would show as empty boxes.
  function visibleCode(cp) {
    return "<U+" + cp.toString(16).toUpperCase().padStart(4, "0") + ">";
  }

  // A text made safe to show: every hiding character becomes a visible
  // stand-in. With keepLines, tab and line breaks stay as they are (the
  // archive comment); a CR LF pair becomes one line break.
  function visibleText(text, keepLines) {
    let out = "";
    for (const ch of keepLines ? text.replace(/\r\n/g, "\n") : text) {
      const cp = ch.codePointAt(0);
      if (keepLines && (cp === 9 || cp === 10 || cp === 13)) out += cp === 13 ? "\n" : ch;
      else out += isHidingChar(cp) ? visibleCode(cp) : ch;
    }
    return out;
  }

  // The names DOS and Windows reserve for devices, with or without an
  // extension, and with blanks before the dot ("COM1 .txt" is COM1 too).
  const DEVICE_RE = /^(CON|NUL|AUX|PRN|CLOCK\$|CONIN\$|CONOUT\$|COM[0-9]|LPT[0-9]) *(\..*)?$/i;
  const FORBIDDEN_RE = /["*:<>?|]/;

  // The path a stored name takes inside a saved zip, or a reason to leave
  // the entry out. The rules are those of extraction on either host: no
  // root, no drive, no "..", no device names, nothing a DOS or Windows name
  // cannot hold. Both separators count; the zip gets "/".
  function zipPath(name, isDir) {
    if (name.length === 0) return { error: "empty name" };
    if (name[0] === "\\" || name[0] === "/") return { error: "absolute path" };
    if (name.length > 1 && name[1] === ":") return { error: "names a drive" };
    const parts = name.split(/[\\/]/);
    if (isDir && parts.length > 1 && parts[parts.length - 1] === "") parts.pop();
    for (const part of parts) {
      if (part === "..") return { error: "leaves the folder (..)" };
      if (part === "" || part === ".") return { error: "empty or '.' path component" };
      for (const ch of part) {
        const cp = ch.codePointAt(0);
        if (cp < 0x20 || cp === 0x7f) return { error: "control character in name" };
      }
      if (FORBIDDEN_RE.test(part)) return { error: "character a file name cannot hold" };
      if (DEVICE_RE.test(part)) return { error: "names a device" };
      if (/[. ]$/.test(part)) return { error: "component ends in a dot or a space" };
    }
    return { path: parts.join("/") + (isDir ? "/" : "") };
  }

  // A file name for a single saved entry: its last component.
  function baseName(path) {
    const parts = path.split("/").filter((p) => p !== "");
    return parts.length ? parts[parts.length - 1] : "entry";
  }

  const api = { visibleText, zipPath, baseName };
  root.VZNames = api;
})(typeof self !== "undefined" ? self : this);
