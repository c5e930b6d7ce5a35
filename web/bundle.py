#!/usr/bin/env python3
"""Makes the page one self-contained file: the style, the page's script and
the worker's script (with the WebAssembly inside it) are put inline, and the
Content-Security-Policy allows exactly those two inline blocks and nothing
from anywhere else. One file opens the same from file://, from any static
host and offline.

usage: bundle.py OUT TEMPLATE STYLE --script JS... --wasm WASM --worker JS...

The worker finds the WebAssembly module's bytes, base64, in VZ_WASM_BASE64.
"""
import argparse
import base64
import hashlib
import re
import sys


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def digest(text):
    return "'sha256-" + base64.b64encode(hashlib.sha256(text.encode("utf-8")).digest()).decode() + "'"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("template")
    ap.add_argument("style")
    ap.add_argument("--script", nargs="+", required=True)
    ap.add_argument("--wasm", required=True)
    ap.add_argument("--worker", nargs="+", required=True)
    a = ap.parse_args()

    style = read(a.style)
    script = "\n".join(read(p) for p in a.script)
    with open(a.wasm, "rb") as f:
        wasm = base64.b64encode(f.read()).decode()
    worker = 'const VZ_WASM_BASE64 = "' + wasm + '";\n' + "\n".join(read(p) for p in a.worker)
    # Raw text inside <script> ends at the first "</script" and changes
    # state at "<!--"; none may appear in what is put inline.
    for name, text in (("style", style), ("script", script), ("worker", worker)):
        if re.search(r"</(script|style)|<!--", text, re.IGNORECASE):
            sys.exit("bundle.py: the %s holds text that would end its inline block" % name)

    csp = "; ".join([
        "default-src 'none'",
        "script-src " + digest(script) + " 'wasm-unsafe-eval'",
        "style-src " + digest(style),
        "worker-src blob:",
        "img-src data:",  # the icon, inline
        "connect-src 'none'",
        "form-action 'none'",
        "base-uri 'none'",
    ])
    page = read(a.template)
    values = {"@CSP@": csp, "@STYLE@": style, "@WORKER@": worker, "@SCRIPT@": script}
    for key in values:
        if page.count(key) != 1:
            sys.exit("bundle.py: the template must hold %s once" % key)
    # One pass, so that nothing inserted is itself taken for a placeholder.
    page = re.sub("|".join(values), lambda m: values[m.group(0)], page)
    with open(a.out, "w", encoding="utf-8") as f:
        f.write(page)


if __name__ == "__main__":
    main()
