#!/usr/bin/python3
"""The web page in headless Chromium: it opens kits through the file input,
lists them, tests them and saves entries and zips, and the results are
checked against vaveza-unpack --json of the same files (and against the
files the kits were made from).

usage: test_page.py --page build-web/web/index.html --native build --out build-web [unittest args]
"""
import argparse
import base64
import functools
import http.server
import io
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import zipfile
import zlib

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import WebDriverWait

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kits  # noqa: E402

ARGS = None
TIMEOUT = 60


def start_browser(download_dir):
    o = webdriver.ChromeOptions()
    o.binary_location = "/usr/bin/chromium"
    for a in ["--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
              "--window-size=1400,1000", "--no-first-run", "--no-default-browser-check",
              "--disable-background-networking", "--disable-component-update", "--disable-sync",
              "--disable-default-apps", "--disable-extensions", "--metrics-recording-only", "--no-pings",
              "--disable-domain-reliability", "--disable-client-side-phishing-detection",
              "--disable-features=Translate,OptimizationHints,MediaRouter,AutofillServerCommunication",
              # Nothing may leave the machine: no name resolves, and a proxy
              # that does not exist takes whatever else would go out.
              "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
              "--proxy-server=http://127.0.0.1:9", "--proxy-bypass-list=<-loopback>;127.0.0.1",
              "--allow-file-access-from-files=false"]:
        o.add_argument(a)
    o.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    o.add_experimental_option("prefs", {
        "download.default_directory": download_dir,
        "download.prompt_for_download": False,
        "profile.default_content_setting_values.automatic_downloads": 1,
    })
    d = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=o)
    d.execute_cdp_cmd("Browser.setDownloadBehavior", {"behavior": "allow", "downloadPath": download_dir})
    return d


class Server:
    """The build folder over http, on the loopback address only."""

    def __init__(self, root):
        handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=root)
        handler.log_message = lambda *a: None
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.port = self.httpd.server_address[1]
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def unpack_json(path, *args):
    """vaveza-unpack --json of a file, or None when the build has none."""
    tool = os.path.join(ARGS.native, "vaveza-unpack")
    if not os.path.exists(tool):
        return None
    r = subprocess.run([tool, "--json"] + list(args) + [path], capture_output=True, env=dict(os.environ, TZ="UTC"))
    return json.loads(r.stdout.decode("utf-8"))


def expected_entries():
    """name -> (size, crc, is folder) for the kits made from kits.SOURCE."""
    e = {"kit/" + rel: (len(data), zlib.crc32(data), False) for rel, data in kits.SOURCE.items()}
    e["kit/leer"] = (0, 0, True)
    return e


class BrowserCase(unittest.TestCase):
    """One browser for a class of tests, downloading into a scratch folder."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="vaveza-web-")
        cls.downloads = os.path.join(cls.work, "downloads")
        os.makedirs(cls.downloads)
        cls.driver = start_browser(cls.downloads)

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        shutil.rmtree(cls.work, ignore_errors=True)

    def clear_downloads(self):
        for f in os.listdir(self.downloads):
            os.remove(os.path.join(self.downloads, f))


class PageTest(BrowserCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        win = ARGS.windows_module if ARGS.windows_module and os.path.exists(ARGS.windows_module) else None
        cls.kits = kits.make_all(ARGS.native, cls.work, win)
        if "windows_refused" in cls.kits:
            print("no Windows kit: " + cls.kits["windows_refused"], file=sys.stderr)
        elif "windows" not in cls.kits:
            print("no Windows kit: no Windows module at " + str(ARGS.windows_module), file=sys.stderr)
        cls.url = "file://" + os.path.abspath(ARGS.page)

    def setUp(self):
        self.clear_downloads()
        self.driver.set_window_size(1400, 1000)
        self.load(self.url)

    def tearDown(self):
        # Whatever a test did, the page and its worker logged no error (a
        # refused request or a CSP violation would show here).
        errors = [e for e in self.driver.get_log("browser") if e["level"] == "SEVERE"]
        self.assertEqual(errors, [])

    # ---- helpers -------------------------------------------------------------------------------

    def load(self, url):
        self.driver.get(url)
        self.wait(lambda d: d.execute_script("return document.body.dataset.state") == "idle")

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def wait(self, condition, timeout=TIMEOUT):
        return WebDriverWait(self.driver, timeout, poll_frequency=0.05).until(condition)

    def wait_idle(self):
        self.wait(lambda d: d.execute_script("return document.body.dataset.state") == "idle")

    def open_kit(self, name):
        self.driver.find_element(By.ID, "file").send_keys(self.kits[name])
        self.wait(lambda d: d.execute_script(
            "return document.body.dataset.state === 'idle' &&"
            " (!document.getElementById('archive').hidden || !document.getElementById('error').hidden)"))

    def rows(self):
        return self.js("""
            return [...document.querySelectorAll('#rows tr')].map(tr => {
              const r = {index: +tr.dataset.index, code: tr.dataset.verdict || null};
              for (const c of tr.children) if (c.dataset.col) r[c.dataset.col] = c.textContent;
              return r;
            });""")

    def text(self, element_id):
        return self.js("return document.getElementById(arguments[0]).textContent", element_id)

    def click(self, element_id):
        self.driver.find_element(By.ID, element_id).click()

    def answer_password(self, password):
        self.wait(lambda d: d.execute_script("return document.getElementById('pw-dialog').open"))
        field = self.driver.find_element(By.ID, "pw")
        if password is None:
            field.send_keys(Keys.ESCAPE)
        else:
            field.send_keys(password)
            field.send_keys(Keys.ENTER)
        self.wait(lambda d: not d.execute_script("return document.getElementById('pw-dialog').open"))

    def run_tests(self, password=None):
        self.click("test-all")
        if password is not False:
            if self.js("return document.getElementById('pw-dialog').open"):
                self.answer_password(password)
        self.wait_idle()
        return {r["name"]: r["code"] for r in self.rows()}

    def downloaded(self, name):
        path = os.path.join(self.downloads, name)
        self.wait(lambda d: os.path.exists(path) and not os.path.exists(path + ".crdownload"))
        # The size settles once Chromium has renamed the finished file.
        time.sleep(0.1)
        with open(path, "rb") as f:
            return f.read()

    def save_zip(self, deflate=True, password=None):
        box = self.driver.find_element(By.ID, "deflate")
        if box.is_selected() != deflate:
            box.click()
        self.click("save-zip")
        if password is not None:
            self.answer_password(password)
        self.wait_idle()

    # ---- listing -------------------------------------------------------------------------------

    def check_listing(self, kit, scrambled=False):
        rows = self.rows()
        want = expected_entries()
        self.assertEqual(sorted(r["name"] for r in rows), sorted(want), kit)
        for r in rows:
            size, crc, folder = want[r["name"]]
            self.assertEqual(r["size"], f"{size:,}", r["name"])
            self.assertEqual(r["crc"], "%08X" % crc, r["name"])
            self.assertEqual(r["scrambled"], "yes" if scrambled and not folder else "", r["name"])
            self.assertEqual(r["method"] == "folder", folder, r["name"])
        self.assertEqual(self.text("total-count"), f"{len(want)} entries")
        self.assertEqual(self.text("total-size"), f"{sum(v[0] for v in want.values()):,}")
        self.assertEqual(self.text("comment"), kits.COMMENT)

        ref = unpack_json(self.kits[kit], "-l")
        if ref is not None:
            self.compare_with_unpack(rows, ref)

    def compare_with_unpack(self, rows, ref):
        """The page's rows against vaveza-unpack's entries, in archive order.
        Names outside ASCII are left to the comparison with the packed tree:
        the tool reads a DOS host's names as code page 437 where the page
        takes valid UTF-8 as it stands, as the packer wrote it."""
        entries = ref["entries"]
        self.assertEqual(len(rows), len(entries))
        for row, e in zip(sorted(rows, key=lambda r: r["index"]), entries):
            if row["name"].isascii():
                self.assertEqual(e["name"], row["name"])
            self.assertEqual(row["size"], f"{e['size']:,}", e["name"])
            self.assertEqual(row["packed"], f"{e['compressed_size']:,}", e["name"])
            self.assertEqual(row["crc"], e["crc32"], e["name"])
            self.assertEqual(row["date"], e["mtime"], e["name"])
            self.assertEqual(row["scrambled"] == "yes", e["scrambled"], e["name"])
            if "verdict" in e:
                self.assertEqual(row["code"] == "ok", e["verdict"] == "ok", e["name"])

    def test_lists_every_kind_of_file(self):
        linux = "behind a Linux (ELF) program that is not run; the program part is intact."
        cases = [("compressed", linux), ("stored", linux), ("scrambled", linux),
                 ("bare", "a bare archive"), ("behind_mz", "an archive at byte 1,000, behind an MZ program"),
                 ("damaged_module", "the program part is damaged (its CRC does not match).")]
        if "windows" in self.kits:
            cases.append(("windows", "behind a Windows (PE) program that is not run; the program part is intact."))
        for kit, where in cases:
            with self.subTest(kit=kit):
                self.load(self.url)
                self.open_kit(kit)
                self.assertEqual(self.text("error"), "")
                self.assertIn(where, self.text("arch-where"))
                self.check_listing(kit, scrambled=(kit == "scrambled"))

    def test_drop_opens_a_file(self):
        # A file picked in an input of the test's own, then dropped on the page.
        self.js("const i = document.createElement('input'); i.type = 'file'; i.id = 'test-source';"
                " document.body.appendChild(i);")
        self.driver.find_element(By.ID, "test-source").send_keys(self.kits["bare"])
        self.js("""const t = new DataTransfer();
            t.items.add(document.getElementById('test-source').files[0]);
            document.querySelector('main').dispatchEvent(
              new DragEvent('drop', {dataTransfer: t, bubbles: true, cancelable: true}));""")
        self.wait(lambda d: d.execute_script(
            "return document.body.dataset.state === 'idle' && !document.getElementById('archive').hidden"))
        self.assertEqual(self.text("arch-name"), "bare.qov")
        self.assertEqual(len(self.rows()), len(expected_entries()))

    def test_sorting_by_keyboard(self):
        self.open_kit("compressed")
        size_button = self.driver.find_element(By.CSS_SELECTOR, "th[data-key=size] button")
        sizes = lambda: [int(r["size"].replace(",", "")) for r in self.rows()]  # noqa: E731
        size_button.send_keys(Keys.ENTER)
        self.assertEqual(sizes(), sorted(sizes()))
        self.assertEqual(self.js("return document.querySelector('th[data-key=size]').getAttribute('aria-sort')"),
                         "ascending")
        size_button.send_keys(Keys.SPACE)
        self.assertEqual(sizes(), sorted(sizes(), reverse=True))
        self.driver.find_element(By.CSS_SELECTOR, "th[data-key=name] button").send_keys(Keys.ENTER)
        self.assertEqual([r["name"] for r in self.rows()],
                         ["kit/data/noise.bin", "kit/data/table.csv", "kit/empty.txt", "kit/leer",
                          "kit/readme.txt", "kit/tief/ünter/Grüße — ☃.txt"])

    def test_readable_at_double_zoom(self):
        # 200 % zoom of a 1400-pixel window leaves a 700-pixel viewport: the
        # page must not need sideways scrolling (the table scrolls in its box).
        self.driver.set_window_size(700, 1000)
        self.open_kit("compressed")
        overflow = self.js("return document.documentElement.scrollWidth - document.documentElement.clientWidth")
        self.assertLessEqual(overflow, 0)

    # ---- tests of the data ---------------------------------------------------------------------

    def test_verdicts(self):
        names = expected_entries()
        cases = [
            ("compressed", None, {}),
            ("stored", None, {}),
            ("scrambled", kits.PASSWORD, {}),
            ("bare", None, {}),
            ("behind_mz", None, {}),
            ("damaged_data", None, {"kit/data/noise.bin": "bad_data"}),
        ]
        if "windows" in self.kits:
            cases.append(("windows", None, {}))
        for kit, password, failing in cases:
            with self.subTest(kit=kit):
                self.load(self.url)
                self.open_kit(kit)
                self.js("""window.progressSeen = false;
                    new MutationObserver(() => { if (!document.getElementById('progress').hidden)
                      window.progressSeen = true; }).observe(document.getElementById('progress'),
                      {attributes: true});""")
                verdicts = self.run_tests(password)
                want = {n: failing.get(n, "ok") for n in names}
                self.assertEqual(verdicts, want)
                self.assertTrue(self.js("return window.progressSeen"))
                summary = self.text("summary")
                if failing:
                    self.assertIn("1 of 6 entries failed", summary)
                else:
                    self.assertEqual(summary, "All 6 tested entries are OK.")
                ref = unpack_json(self.kits[kit], "-t", *(["-g", password] if password else []))
                if ref is not None:
                    self.compare_with_unpack(self.rows(), ref)

    def test_large_file_reading(self):
        # Read slice by slice, as a file too large to read whole is.
        self.load(self.url + "?read=slices")
        self.open_kit("scrambled")
        self.assertEqual(set(self.run_tests(kits.PASSWORD).values()), {"ok"})
        self.save_zip()
        self.assertEqual(len(zipfile.ZipFile(io.BytesIO(self.downloaded("scrambled.zip"))).namelist()), 6)

    def test_password_asked_kept_and_changed(self):
        self.open_kit("scrambled")
        # Without a password the scrambled entries are not tested.
        verdicts = self.run_tests(None)
        self.assertEqual(set(v for n, v in verdicts.items() if expected_entries()[n][0]), {"password"})
        # A wrong one: every scrambled entry says so, and the summary says how to retry.
        self.click("password-btn")
        self.answer_password("wrong")
        verdicts = self.run_tests(False)
        self.assertEqual(set(v for n, v in verdicts.items() if expected_entries()[n][0]), {"bad_password"})
        self.assertIn("Password…", self.text("summary"))
        # The right one, given once, serves every later action.
        self.click("password-btn")
        self.answer_password(kits.PASSWORD)
        self.assertEqual(set(self.run_tests(False).values()), {"ok"})
        self.assertEqual(set(self.run_tests(False).values()), {"ok"})

    def test_broken_files(self):
        # Each lists what it could read; where that is a whole header, its
        # data's end is missing and the test says so.
        cases = [
            ("truncated", "truncated", 6, {"kit/tief/ünter/Grüße — ☃.txt": "truncated"}),
            ("damaged_header", "header is damaged", 2, {}),
            ("not_archive", "No archive found", None, {}),
        ]
        for kit, message, listed, failing in cases:
            with self.subTest(kit=kit):
                self.load(self.url)
                self.open_kit(kit)
                self.assertIn(message, self.text("error"))
                if listed is None:
                    self.assertTrue(self.js("return document.getElementById('archive').hidden"))
                else:
                    self.assertEqual(len(self.rows()), listed)
                    verdicts = self.run_tests(False)
                    self.assertEqual({n: v for n, v in verdicts.items() if v != "ok"}, failing)
                    ref = unpack_json(self.kits[kit], "-t")
                    if ref is not None:
                        self.compare_with_unpack(self.rows(), ref)

    def test_many_entries_in_pages(self):
        self.open_kit("many")
        self.assertEqual(self.text("page-text"), "Entries 1–500 of 1,200")
        self.assertEqual(self.rows()[0]["name"], "d0/f0000.txt")
        self.click("page-next")
        self.click("page-next")
        self.assertEqual(self.text("page-text"), "Entries 1,001–1,200 of 1,200")
        self.assertEqual([r["name"] for r in self.rows()][:2], ["d6/f1000.txt", "d0/f1001.txt"])
        # Every entry is tested, whichever page is shown; a sort starts at the first page.
        self.assertEqual(len(self.run_tests(False)), 200)
        self.assertEqual(self.text("summary"), "All 1200 tested entries are OK.")
        self.driver.find_element(By.CSS_SELECTOR, "th[data-key=name] button").click()
        self.driver.find_element(By.CSS_SELECTOR, "th[data-key=name] button").click()
        self.assertEqual(self.text("page-text"), "Entries 1–500 of 1,200")
        self.assertEqual(self.rows()[0]["name"], "d6/f1196.txt")
        self.assertEqual({r["code"] for r in self.rows()}, {"ok"})

    def test_archive_without_entries(self):
        self.open_kit("empty")
        self.assertEqual(self.text("error"), "")
        self.assertEqual(self.text("comment"), "nothing here")
        self.assertEqual(self.rows(), [])
        self.assertEqual(self.text("total-count"), "0 entries")
        self.run_tests(False)
        self.assertEqual(self.text("summary"), "The archive holds no entries.")

    def test_cancel_then_resume(self):
        self.open_kit("compressed")
        # Cancelled before the worker can have answered: the page is free at once.
        self.js("document.getElementById('test-all').click(); document.getElementById('cancel').click();")
        self.wait_idle()
        self.assertEqual(self.text("status"), "Cancelled.")
        self.assertEqual(set(self.run_tests(False).values()), {"ok"})

    def test_cancel_while_running(self):
        self.open_kit("big")
        self.click("test-all")
        # The worker is under way once it reports progress.
        self.wait(lambda d: not d.execute_script("return document.getElementById('progress').hidden"))
        self.click("cancel")
        self.wait_idle()
        self.assertEqual(self.text("status"), "Cancelled.")
        self.assertEqual([r["code"] for r in self.rows()], [None])
        # A fresh worker takes the file up again.
        self.assertEqual(list(self.run_tests(False).values()), ["ok"])

    # ---- saving --------------------------------------------------------------------------------

    def test_saves_an_entry(self):
        for kit, password in (("compressed", None), ("scrambled", kits.PASSWORD)):
            with self.subTest(kit=kit):
                self.load(self.url)
                self.clear_downloads()
                self.open_kit(kit)
                self.driver.find_element(By.XPATH, "//tr[th[@data-col='name']='kit/data/table.csv']//button").click()
                if password:
                    self.answer_password(password)
                self.wait_idle()
                self.assertEqual(self.downloaded("table.csv"), kits.SOURCE["data/table.csv"])

    def check_zip(self, data, expect):
        z = zipfile.ZipFile(io.BytesIO(data))
        self.assertIsNone(z.testzip())
        self.assertEqual(sorted(z.namelist()), sorted(expect))
        listed = {r["name"]: r for r in self.rows()}
        for info in z.infolist():
            self.assertTrue(info.flag_bits & 0x800, info.filename)
            if info.filename.endswith("/"):
                continue
            self.assertEqual(z.read(info), expect[info.filename])
            # The DOS date and attributes are the archive's (TZ is UTC here).
            row = listed[info.filename]
            self.assertEqual("%04d-%02d-%02d %02d:%02d:%02d" % info.date_time, row["date"])
            self.assertEqual(info.external_attr & 0x20, 0x20 if row["attr"].startswith("A") else 0)
        return z

    def test_saves_a_zip(self):
        expect = {"kit/" + rel: data for rel, data in kits.SOURCE.items()}
        expect["kit/leer/"] = b""
        for kit, deflate, password in (("compressed", True, None), ("stored", False, None),
                                       ("scrambled", True, kits.PASSWORD)):
            with self.subTest(kit=kit):
                self.load(self.url)
                self.clear_downloads()
                self.open_kit(kit)
                self.save_zip(deflate, password)
                z = self.check_zip(self.downloaded(kit + ".zip"), expect)
                methods = {i.compress_type for i in z.infolist() if i.file_size > 100}
                self.assertEqual(methods, {zipfile.ZIP_DEFLATED} if deflate else {zipfile.ZIP_STORED})
                self.assertIn("Saved 6 of 6 entries", self.text("summary"))

    def test_zip_of_a_selection(self):
        self.open_kit("compressed")
        self.click("select-all")
        self.driver.find_element(By.XPATH, "//tr[th[@data-col='name']='kit/readme.txt']//input").click()
        self.save_zip()
        self.check_zip(self.downloaded("compressed.zip"), {"kit/readme.txt": kits.SOURCE["readme.txt"]})

    # ---- hostile input -------------------------------------------------------------------------

    def test_hostile_names_and_comment(self):
        title = self.driver.title
        self.open_kit("hostile")
        self.assertEqual(self.js("return document.querySelectorAll('img, b').length"), 0)
        self.assertEqual(self.driver.title, title)
        self.assertEqual(self.text("comment"), "<U+001B>[2J<b>bold?</b><U+0007> & done\nline two")
        names = sorted(r["name"] for r in self.rows())
        self.assertIn('<img src=x onerror="document.title=1">.txt', names)
        self.assertIn("ctl<U+001B>[31mred.txt", names)
        self.assertIn("abc<U+202E>txt.exe", names)
        self.assertEqual(set(self.run_tests(False).values()), {"ok"})
        self.save_zip()
        z = zipfile.ZipFile(io.BytesIO(self.downloaded("hostile.zip")))
        self.assertEqual(sorted(z.namelist()), ["abc\u202etxt.exe", "ok.txt"])
        summary = self.text("summary")
        self.assertIn("Saved 2 of 8 entries", summary)
        for reason in ("leaves the folder (..)", "absolute path", "names a drive", "names a device",
                       "control character in name", "character a file name cannot hold"):
            self.assertIn(reason, summary)

    # ---- origins -------------------------------------------------------------------------------

    def test_same_page_over_http(self):
        server = Server(os.path.dirname(os.path.abspath(ARGS.page)))
        try:
            self.load("http://127.0.0.1:%d/%s" % (server.port, os.path.basename(ARGS.page)))
            self.open_kit("compressed")
            self.assertEqual(set(self.run_tests(False).values()), {"ok"})
            self.save_zip()
            self.assertEqual(len(zipfile.ZipFile(io.BytesIO(self.downloaded("compressed.zip"))).namelist()), 6)
            # Nothing but the page itself was fetched.
            self.assertEqual(self.js("return performance.getEntriesByType('resource').length"), 0)
        finally:
            server.close()

    def test_policy_allows_nothing_outside(self):
        csp = self.js("return document.querySelector('meta[http-equiv=Content-Security-Policy]').content")
        for part in ("default-src 'none'", "connect-src 'none'", "worker-src blob:", "form-action 'none'"):
            self.assertIn(part, csp)
        self.assertNotIn("unsafe-inline", csp)
        self.assertNotIn("unsafe-eval'", csp.replace("'wasm-unsafe-eval'", ""))
        # And it holds: a request the page might make (to the loopback
        # address only, should it not) is refused before it leaves.
        self.driver.set_script_timeout(30)
        outcome = self.driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            let violated = null;
            document.addEventListener("securitypolicyviolation", (e) => { violated = e.effectiveDirective; });
            fetch("http://127.0.0.1:9/probe").then(() => done("fetched"),
              () => setTimeout(() => done(violated), 100));""")
        self.assertEqual(outcome, "connect-src")
        self.driver.get_log("browser")  # the refusal's own report, expected here

    def test_screenshot(self):
        self.open_kit("compressed")
        self.run_tests(False)
        self.driver.save_screenshot(os.path.join(ARGS.out, "screenshot.png"))


class UnitTest(BrowserCase):
    """The safe-name rules and the zip writer, called in the browser directly."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.driver.get("file://" + os.path.join(os.path.dirname(os.path.abspath(__file__)), "units.html"))

    def test_zip_paths(self):
        cases = [
            ("a/b/c.txt", False, "a/b/c.txt"),
            ("a\\b\\c.txt", False, "a/b/c.txt"),
            ("dir/", True, "dir/"),
            ("dir", True, "dir/"),
            ("..\\x", False, "leaves the folder (..)"),
            ("a/../../x", False, "leaves the folder (..)"),
            ("a/..", False, "leaves the folder (..)"),
            ("/etc/passwd", False, "absolute path"),
            ("\\x", False, "absolute path"),
            ("C:x", False, "names a drive"),
            ("a//b", False, "empty or '.' path component"),
            ("./a", False, "empty or '.' path component"),
            ("a/nul.txt", False, "names a device"),
            ("COM1", False, "names a device"),
            ("CONOUT$", False, "names a device"),
            ("x/COM1 .txt", False, "names a device"),
            ("lpt0.log", False, "names a device"),
            ("console.txt", False, "console.txt"),
            ("a\x01b", False, "control character in name"),
            ("a\x7fb", False, "control character in name"),
            ("what?.txt", False, "character a file name cannot hold"),
            ("a|b", False, "character a file name cannot hold"),
            ("trailing.", False, "component ends in a dot or a space"),
            ("space /x", False, "component ends in a dot or a space"),
            ("Grüße — ☃.txt", False, "Grüße — ☃.txt"),
            ("", False, "empty name"),
        ]
        for name, is_dir, want in cases:
            with self.subTest(name=name):
                got = self.driver.execute_script(
                    "const r = VZNames.zipPath(arguments[0], arguments[1]); return r.path || r.error;", name, is_dir)
                self.assertEqual(got, want)

    def test_visible_text(self):
        cases = [
            ("plain", False, "plain"),
            ("a\x1bb", False, "a<U+001B>b"),
            ("tab\tand\nline", False, "tab<U+0009>and<U+000A>line"),
            ("tab\tand\r\nline\rx", True, "tab\tand\nline\nx"),
            ("\x07bell", True, "<U+0007>bell"),
            ("del\x7f", False, "del<U+007F>"),
            ("\x9b[31m", False, "<U+009B>[31m"),
            ("abc\u202etxt.exe", False, "abc<U+202E>txt.exe"),
            ("zero\u200bwidth", False, "zero<U+200B>width"),
            ("<b>x</b>", False, "<b>x</b>"),
        ]
        for text, keep_lines, want in cases:
            with self.subTest(text=text):
                self.assertEqual(self.driver.execute_script(
                    "return VZNames.visibleText(arguments[0], arguments[1])", text, keep_lines), want)

    def zip_bytes(self, entries_js):
        """Runs the zip writer over the entries the script makes (a JS
        expression); the zip's bytes."""
        data = self.driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            (async () => {
              const w = new VZZip.ZipWriter();
              for (const e of (%s)) await w.add(e);
              const b = new Uint8Array(await w.finish().arrayBuffer());
              let s = ""; for (let i = 0; i < b.length; i += 32768) s += String.fromCharCode(...b.subarray(i, i + 32768));
              done(btoa(s));
            })().catch((e) => done("error: " + e));""".replace("%s", entries_js))
        self.assertFalse(data.startswith("error:"), data)
        return base64.b64decode(data)

    def test_zip_fields(self):
        self.driver.set_script_timeout(60)
        data = self.zip_bytes("""[
            {path: "a/", dosStamp: 0x5A6B3C21, unixTime: null, attributes: 0x10},
            {path: "a/text.txt", data: new TextEncoder().encode("hello ".repeat(100)), crc: %d, dosStamp: 0x5A6B3C21,
             unixTime: 1700000000, attributes: 0x21, deflate: true},
            {path: "a/tiny", data: new Uint8Array([1, 2, 3]), crc: %d, dosStamp: 0x5A6B3C21, unixTime: null,
             attributes: 0x20, deflate: true}]""" % (zlib.crc32(b"hello " * 100), zlib.crc32(bytes([1, 2, 3]))))
        z = zipfile.ZipFile(io.BytesIO(data))
        infos = {i.filename: i for i in z.infolist()}
        self.assertEqual(sorted(infos), ["a/", "a/text.txt", "a/tiny"])
        self.assertEqual(z.read("a/text.txt"), b"hello " * 100)
        # Deflated where that is smaller, stored where it is not.
        self.assertEqual(infos["a/text.txt"].compress_type, zipfile.ZIP_DEFLATED)
        self.assertEqual(infos["a/tiny"].compress_type, zipfile.ZIP_STORED)
        # DOS stamp 0x5A6B3C21: 2025-03-11 07:33:02.
        self.assertEqual(infos["a/tiny"].date_time, (2025, 3, 11, 7, 33, 2))
        self.assertEqual(infos["a/text.txt"].external_attr & 0xFF, 0x21)
        self.assertEqual(infos["a/"].external_attr & 0x10, 0x10)
        self.assertIn(b"UT\x05\x00\x01" + (1700000000).to_bytes(4, "little"), data)

    def test_zip64_beyond_65534_entries(self):
        self.driver.set_script_timeout(120)
        data = self.zip_bytes("""Array.from({length: 65540}, (_, i) =>
            ({path: "f" + i, data: new Uint8Array(0), crc: 0, dosStamp: 0x00210000, unixTime: null}))""")
        z = zipfile.ZipFile(io.BytesIO(data))
        self.assertEqual(len(z.infolist()), 65540)
        self.assertEqual(z.infolist()[-1].filename, "f65539")
        self.assertIn(b"PK\x06\x06", data)


def main():
    global ARGS
    ap = argparse.ArgumentParser()
    ap.add_argument("--page", required=True)
    ap.add_argument("--native", required=True, help="the Linux build with vaveza-pack (and vaveza-unpack)")
    ap.add_argument("--windows-module", help="a Windows module to make kits with as well")
    ap.add_argument("--out", required=True, help="where the screenshot goes")
    ARGS, rest = ap.parse_known_args()
    os.environ["TZ"] = "UTC"
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
