#!/usr/bin/python3
"""The web page's size and speed, in headless Chromium:

  - the size of the page with its WebAssembly (target: under 400 KB);
  - listing a kit of about 50 MB (stored), as one large entry and as 5,000
    files, and the compressed kit of one entry (target: under 1 s from
    choosing the file to the table shown);
  - "Test all" over the large entry against the native module's -t on the
    same kit (target: the page at least half the module's speed), the two
    taking turns, RUNS times (default 5): median and range of the ratio.

The corpus is bench/make_corpus.sh's (text, programs, compressed files found
on this machine). Times are wall-clock: the page's own (from its action to
the reply, as it reports in data-millis) and the module's process.

usage: bench/web_page.py [--web build-web] [--native build] [--mb 50]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "tests", "web"))
from test_page import start_browser  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402


def wait_idle(d):
    WebDriverWait(d, 600, poll_frequency=0.02).until(
        lambda d: d.execute_script("return document.body.dataset.state") == "idle")


def open_in_page(d, url, kit):
    d.get(url)
    wait_idle(d)
    d.find_element(By.ID, "file").send_keys(kit)
    WebDriverWait(d, 600, poll_frequency=0.02).until(lambda d: d.execute_script(
        "return document.body.dataset.state === 'idle' && !document.getElementById('archive').hidden"))
    return float(d.execute_script("return document.body.dataset.millis"))


def test_in_page(d):
    d.find_element(By.ID, "test-all").click()
    WebDriverWait(d, 600, poll_frequency=0.02).until(
        lambda d: d.execute_script("return document.body.dataset.state") == "busy" or
        d.execute_script("return document.getElementById('summary').textContent") != "")
    wait_idle(d)
    verdicts = d.execute_script("return [...document.querySelectorAll('#rows tr')].map(t => t.dataset.verdict)")
    assert set(verdicts) == {"ok"}, verdicts
    return float(d.execute_script("return document.body.dataset.millis"))


def test_native(kit):
    t0 = time.perf_counter()
    subprocess.run([kit, "-t", "-y", "-i"], stdout=subprocess.DEVNULL, check=True)
    return (time.perf_counter() - t0) * 1000


def main():
    root = os.path.join(here, "..")
    ap = argparse.ArgumentParser()
    ap.add_argument("--web", default=os.path.join(root, "build-web"))
    ap.add_argument("--native", default=os.path.join(root, "build"))
    ap.add_argument("--mb", type=int, default=50)
    a = ap.parse_args()
    runs = int(os.environ.get("RUNS", "5"))
    page = os.path.join(a.web, "web", "index.html")
    pack = os.path.join(a.native, "vaveza-pack")

    work = tempfile.mkdtemp(prefix="vaveza-web-bench-")
    try:
        corpus = os.path.join(work, "corpus")
        subprocess.run(["bash", os.path.join(here, "make_corpus.sh"), corpus, str(a.mb)], check=True,
                       stdout=subprocess.DEVNULL)
        big = os.path.join(corpus, "big.dat")
        with open(big, "wb") as out:
            for part in ("text.bin", "binaries.bin", "compressed.bin"):
                with open(os.path.join(corpus, part), "rb") as f:
                    shutil.copyfileobj(f, out)
                os.remove(os.path.join(corpus, part))
        one = os.path.join(work, "one.exe")
        subprocess.run([pack, "-q", "-o", one, big], check=True)
        # Stored, the kits are as large as the corpus.
        one_stored = os.path.join(work, "one-stored.exe")
        subprocess.run([pack, "-q", "-m0", "-o", one_stored, big], check=True)
        # The same bytes as 5,000 files in 50 folders.
        many_dir = os.path.join(work, "many")
        with open(big, "rb") as f:
            data = f.read()
        step = len(data) // 5000 + 1
        for i in range(5000):
            folder = os.path.join(many_dir, "d%02d" % (i % 50))
            os.makedirs(folder, exist_ok=True)
            with open(os.path.join(folder, "f%04d.bin" % i), "wb") as out:
                out.write(data[i * step:(i + 1) * step])
        many = os.path.join(work, "many.exe")
        subprocess.run([pack, "-q", "-m0", "-o", many, "-C", work, "many"], check=True)

        print("page with its WebAssembly: %d bytes (%.1f KB; target under 400 KB)"
              % (os.path.getsize(page), os.path.getsize(page) / 1024))
        print("kits: one entry %.1f MB compressed and %.1f MB stored, 5,000 entries %.1f MB stored"
              % (os.path.getsize(one) / 1e6, os.path.getsize(one_stored) / 1e6, os.path.getsize(many) / 1e6))

        d = start_browser(work)
        url = "file://" + os.path.abspath(page)
        try:
            for name, kit in (("one entry, compressed", one), ("one entry, stored", one_stored),
                              ("5,000 entries, stored", many)):
                times = [open_in_page(d, url, kit) for _ in range(runs)]
                print("listing, %s: median %.0f ms (%.0f to %.0f); target under 1000 ms"
                      % (name, statistics.median(times), min(times), max(times)))
            ratios, web, native = [], [], []
            open_in_page(d, url, one)
            test_in_page(d)  # warm: the worker has compiled its module
            for _ in range(runs):
                n = test_native(one)
                w = test_in_page(d)
                native.append(n)
                web.append(w)
                ratios.append(n / w)
            mb = len(data) / 1e6
            print("test, one entry of %.1f MB: page median %.0f ms (%.0f MB/s), module %.0f ms (%.0f MB/s)"
                  % (mb, statistics.median(web), mb / statistics.median(web) * 1000,
                     statistics.median(native), mb / statistics.median(native) * 1000))
            print("page speed / module speed: median %.2f (%.2f to %.2f); target at least 0.50"
                  % (statistics.median(ratios), min(ratios), max(ratios)))
        finally:
            d.quit()
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
