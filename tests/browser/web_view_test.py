"""keshsim's web view in headless Chromium: the default plant's tiles, a
tile that follows a keshctl stop within a second, a fault button whose click
is what the next keshctl call meets, keyboard use, a narrow window; a status
change that sends only what the user changed, the trace of before the page
opened, a pause that keeps what comes, memory counters set in place, error-log
texts in a Japanese font, the trace and journal saved, the plant's counters,
and a page that tells a restarted keshsim from a lost connection. Screenshots
of the plant, of a station panel with its error logs and of a narrow window
land under BUILD/screenshots/.

Run by ./run (stage browser): BUILD_DIR names the build folder."""
import glob
import json
import os
import re
import urllib.request
import shutil
import subprocess
import tempfile
import time
import unittest

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.common.exceptions import (NoSuchElementException, StaleElementReferenceException,
                                        WebDriverException)
from selenium.webdriver.support.ui import WebDriverWait

BUILD = os.path.abspath(os.environ.get("BUILD_DIR", "build"))
KESHSIM = os.path.join(BUILD, "sim", "keshsim")
KESHCTL = os.path.join(BUILD, "cli", "keshctl")
SHOTS = os.path.join(BUILD, "screenshots")
NET = "127.62.0."  # the default plant moved to addresses of this test's own
HTTP_IP = NET + "9"
SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# Records the changes the page sends (method, path, body), to tell what it
# sent from what the server kept.
RECORD_CHANGES = """
if (!window.__sent) {
  window.__sent = [];
  const f = window.fetch;
  window.fetch = (u, o) => {
    if (o && o.method && o.method !== 'GET')
      window.__sent.push({method: o.method, path: String(u), body: o.body ? JSON.parse(o.body) : null});
    return f(u, o);
  };
}
window.__sent.length = 0;
"""


def table_statuses():
    """The management statuses of the one table, read here on their own."""
    with open(os.path.join(SOURCE, "include", "VRLKESHCtrl_status.def")) as f:
        return [(int(v), w) for v, w in
                re.findall(r'^VRL_MNG_STATUS\(\s*(\d+),\s*"[^"]*",\s*"([^"]*)"', f.read(), re.M)]


class WebView(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="keshsim-web-")
        env = dict(os.environ)
        for var, sub in (("VRL_LOG_DIR", "log"), ("PYX_BUS_DIR", "bus"), ("VRL_SIM_ROOT", "sim"),
                         ("KESHSIM_DATA_DIR", "data"), ("XDG_RUNTIME_DIR", "run")):
            env[var] = os.path.join(cls.work, sub)
            os.makedirs(env[var], mode=0o700)
        plant = subprocess.run([KESHSIM, "--print-plant"], check=True, capture_output=True,
                               text=True, env=env).stdout
        plant = re.sub(r'"127\.0\.0\.(\d+)"', lambda m: '"%s%s"' % (NET, m.group(1)), plant)
        env["KESHCTL_PLANT"] = os.path.join(cls.work, "plant.toml")
        with open(env["KESHCTL_PLANT"], "w") as f:
            f.write(plant)
        cls.env = env
        cls.starts = 0
        try:
            cls.url = cls.start_keshsim(HTTP_IP + ":0")
        except RuntimeError:
            cls.tearDownClass()
            raise
        options = webdriver.ChromeOptions()
        options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
        for arg in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                    "--disable-background-networking", "--disable-component-update",
                    "--disable-sync", "--window-size=1280,800",
                    "--user-data-dir=" + os.path.join(cls.work, "chromium")):
            options.add_argument(arg)
        if os.geteuid() == 0:
            options.add_argument("--no-sandbox")  # Chromium refuses its sandbox to root
        service = Service(shutil.which("chromedriver") or "/usr/bin/chromedriver")
        cls.driver = webdriver.Chrome(service=service, options=options)
        os.makedirs(SHOTS, exist_ok=True)

    @classmethod
    def start_keshsim(cls, http):
        """Starts keshsim with a token file of its own; answers the address of
        its ready line."""
        cls.starts += 1
        out = os.path.join(cls.work, "stdout-%d" % cls.starts)
        if getattr(cls, "out", None):
            cls.out.close()
        cls.out = open(out, "w+")
        cls.sim = subprocess.Popen([KESHSIM, "-f", "--plant", cls.env["KESHCTL_PLANT"], "--http", http,
                                    "--http-token-file",
                                    os.path.join(cls.env["XDG_RUNTIME_DIR"], "token-%d" % cls.starts)],
                                   stdout=cls.out, stderr=subprocess.STDOUT, env=cls.env)
        for _ in range(400):
            with open(out) as f:
                m = re.search(r"keshsim ready \(pid \d+\).* web (http://\S+)", f.read())
            if m:
                return m.group(1)
            if cls.sim.poll() is not None:
                break
            time.sleep(0.05)
        raise RuntimeError("keshsim did not get ready: " + open(out).read())

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "driver", None):
            cls.driver.quit()
        if getattr(cls, "sim", None) and cls.sim.poll() is None:
            cls.sim.terminate()
            try:
                cls.sim.wait(10)
            except subprocess.TimeoutExpired:
                cls.sim.kill()
                cls.sim.wait()
        if getattr(cls, "out", None):
            cls.out.close()
        shutil.rmtree(cls.work, ignore_errors=True)

    def keshctl(self, *args):
        return subprocess.run([KESHCTL, "--deadline", "20", *args], capture_output=True,
                              text=True, env=self.env)

    def api(self, method, path, body=None):
        """The control API with the token of keshsim's ready line."""
        base, token = self.url.split("/?token=")
        req = urllib.request.Request(base + path, method=method,
                                     data=None if body is None else json.dumps(body).encode(),
                                     headers={"Authorization": "Bearer " + token,
                                              "Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=10) as r:
            return json.loads(r.read())

    def sent(self):
        return self.driver.execute_script("return window.__sent")

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def open_panel(self, name):
        d = self.driver
        self.act(lambda: self.tile(name).click())
        self.wait(lambda: d.find_element(By.ID, "panel").is_displayed()
                  and d.find_element(By.ID, "panel-title").text == "PJT/" + name)

    def trace_ids(self):
        return self.js("return [...document.querySelectorAll('#trace-list li[data-id]')].map(li => Number(li.dataset.id))")

    def tile_text(self, name, part=None):
        """The text of a tile (or of one part of it), read in one step: the
        tiles are redrawn as events come."""
        return self.driver.execute_script(
            "const t = document.querySelector(`.tile[data-station=\"PJT/${arguments[0]}\"]`);"
            "if (!t) return null;"
            "const e = arguments[1] ? t.querySelector(arguments[1]) : t;"
            "return e ? e.innerText : null;", name, part)

    def tile(self, name):
        return self.driver.find_element(By.CSS_SELECTOR, '.tile[data-station="PJT/%s"]' % name)

    def wait(self, what, timeout=5):
        # Tiles and panel parts are redrawn as events come: look them up anew.
        return WebDriverWait(self.driver, timeout, poll_frequency=0.02,
                             ignored_exceptions=(NoSuchElementException, StaleElementReferenceException)
                             ).until(lambda d: what())

    def act(self, fn):
        """Runs fn on elements looked up anew until none went stale under it."""
        return self.wait(lambda: fn() or True)

    def open_page(self):
        self.driver.get(self.url)
        self.wait(lambda: len(self.driver.find_elements(By.CSS_SELECTOR, ".tile")) == 4)
        self.wait(lambda: self.driver.find_element(By.ID, "live").text == "live")

    def test_01_tiles_follow_the_plant(self):
        d = self.driver
        self.open_page()
        self.assertNotIn("token=", d.current_url)  # the token moved into the cookie
        names = d.execute_script("return [...document.querySelectorAll('.tile .name')].map(e => e.textContent)")
        self.assertEqual(names, ["FCS0101", "FCS0102", "FCS0201", "SIM0101"])
        text = self.tile_text("FCS0101")
        self.assertIn("1/1", text)
        self.assertIn(NET + "11", text)
        self.assertIn("4 monitoring", text)
        self.assertEqual(self.tile_text("FCS0101", "[data-role=run]"), "running")
        self.assertEqual(self.tile_text("FCS0201", "[data-role=run]"), "stopped")

        # A stop by keshctl shows on the tile within a second.
        r = self.keshctl("stop", "--tcp", "-s", "FCS0101")
        self.assertEqual(r.returncode, 0, r.stderr)
        start = time.monotonic()
        self.wait(lambda: self.tile_text("FCS0101", "[data-role=run]") == "stopped", 1.0)
        self.assertLess(time.monotonic() - start, 1.0)
        # ... and the trace pane shows the request, decoded, and filters it.
        rows = lambda: d.execute_script(
            "return [...document.querySelectorAll('#trace-list li')].filter(li => !li.hidden).map(li => li.innerText)")
        self.assertEqual(self.keshctl("status", "get", "-s", "FCS0101").returncode, 0)
        self.wait(lambda: any("0x300" in t for t in rows()) and any("0x100" in t for t in rows()))
        d.find_element(By.ID, "trace-filter").send_keys("0x300")
        self.wait(lambda: rows() and all("0x300" in t for t in rows()))
        d.find_element(By.ID, "trace-filter").clear()
        d.find_element(By.ID, "trace-filter").send_keys(Keys.SPACE, Keys.BACKSPACE)
        self.wait(lambda: d.find_element(By.ID, "totals").get_attribute("data-requests") not in (None, "0"))
        d.save_screenshot(os.path.join(SHOTS, "plant.png"))

        # Nothing came from anywhere but this server.
        urls = d.execute_script("return performance.getEntriesByType('resource').map(e => e.name)")
        self.assertTrue(all(u.startswith("http://%s:" % HTTP_IP) for u in urls), urls)

    def test_02_fault_button_is_what_keshctl_meets(self):
        d = self.driver
        self.open_page()
        # Keyboard: focus the tile and press Enter.
        self.act(lambda: self.tile("FCS0102").send_keys(Keys.ENTER))
        self.wait(lambda: d.find_element(By.ID, "panel").is_displayed()
                  and d.find_element(By.ID, "panel-title").text == "PJT/FCS0102")
        button = lambda: d.find_element(By.CSS_SELECTOR, '#fault-buttons [data-fault="return-failure"]')
        self.wait(lambda: button().get_attribute("aria-pressed") == "false")
        self.assertEqual(self.keshctl("status", "get", "-s", "FCS0102").returncode, 0)

        self.act(lambda: button().click())
        self.wait(lambda: button().get_attribute("aria-pressed") == "true")
        self.wait(lambda: "return-failure" in self.tile_text("FCS0102"))
        r = self.keshctl("status", "get", "-s", "FCS0102")
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn("INVALIDANSWER", r.stderr)
        self.wait(lambda: "0x100" in d.find_element(By.ID, "panel-body").text)  # its journal

        self.act(lambda: button().click())
        self.wait(lambda: button().get_attribute("aria-pressed") == "false")
        self.assertEqual(self.keshctl("status", "get", "-s", "FCS0102").returncode, 0)

        # Set the status from the panel; the library reads it.
        self.act(lambda: d.find_element(By.CSS_SELECTOR, '#status-select option[value="7"]').click())
        self.act(lambda: d.find_element(By.ID, "status-set").click())
        self.wait(lambda: "7 offline load" in self.tile_text("FCS0102"))
        r = self.keshctl("--json", "status", "get", "-s", "FCS0102")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertRegex(r.stdout, r'"status"\s*:\s*7')

        # Escape closes the panel and gives the focus back to the tile.
        d.switch_to.active_element.send_keys(Keys.ESCAPE)
        self.wait(lambda: not d.find_element(By.ID, "panel").is_displayed())
        self.assertEqual(d.switch_to.active_element.get_attribute("data-station"), "PJT/FCS0102")

    def test_03_narrow_window(self):
        d = self.driver
        d.set_window_size(480, 900)
        try:
            self.open_page()
            self.act(lambda: self.tile("FCS0101").click())
            self.wait(lambda: d.find_element(By.ID, "panel").is_displayed())
            overflow = d.execute_script(
                "return document.documentElement.scrollWidth - document.documentElement.clientWidth")
            self.assertLessEqual(overflow, 0)
            d.save_screenshot(os.path.join(SHOTS, "narrow.png"))
        finally:
            d.set_window_size(1280, 800)

    def test_04_status_change_sends_only_what_changed(self):
        d = self.driver
        self.api("PUT", "/api/stations/PJT/FCS0102/status", {"mng_status": 5, "key_code": 0})
        self.open_page()
        self.js(RECORD_CHANGES)
        self.open_panel("FCS0102")
        self.wait(lambda: "key code 0" in d.find_element(By.ID, "panel-sub").text)
        # Only the key code changed: only the key code goes out, the status stays.
        key = d.find_element(By.ID, "key-input")
        key.clear()
        key.send_keys("77")
        self.act(lambda: d.find_element(By.ID, "status-set").click())
        self.wait(lambda: self.api("GET", "/api/stations/PJT/FCS0102")["key_code"] == 77)
        self.assertEqual(self.api("GET", "/api/stations/PJT/FCS0102")["mng_status"], 5)
        self.assertEqual([c["body"] for c in self.sent()], [{"key_code": 77}])

        # Every status of the table is offered, and the station's own is shown.
        select = lambda: d.find_element(By.ID, "status-select")
        self.wait(lambda: select().get_attribute("value") == "5")
        offered = self.js("return [...document.querySelectorAll('#status-select option')].map(o => [o.value, o.text])")
        for value, words in table_statuses():
            self.assertTrue(any(v == str(value) and words in t for v, t in offered), (value, words, offered))
        self.assertIn("status 5", self.js("return document.getElementById('status-select').selectedOptions[0].text"))

        # A status outside the table shows as it is; another value can be given.
        self.api("PUT", "/api/stations/PJT/FCS0102/status", {"mng_status": 42})
        self.wait(lambda: select().get_attribute("value") == "42")
        # The tile follows from the station event, which may come after the panel's read.
        self.wait(lambda: "status 42" in self.tile_text("FCS0102", "[data-role=status]"))
        self.js(RECORD_CHANGES)
        self.act(lambda: d.find_element(By.CSS_SELECTOR, '#status-select option[value="other"]').click())
        other = d.find_element(By.ID, "status-other")
        self.wait(lambda: other.is_displayed())
        other.send_keys("300")
        self.act(lambda: d.find_element(By.ID, "status-set").click())
        self.wait(lambda: self.api("GET", "/api/stations/PJT/FCS0102")["mng_status"] == 300)
        self.assertEqual(self.api("GET", "/api/stations/PJT/FCS0102")["key_code"], 77)
        self.assertEqual([c["body"] for c in self.sent()], [{"mng_status": 300}])
        self.wait(lambda: select().get_attribute("value") == "300")
        self.api("PUT", "/api/stations/PJT/FCS0102/status", {"mng_status": 4, "key_code": 0})

    def test_05_trace_shows_what_came_before_the_page(self):
        self.assertEqual(self.keshctl("status", "get", "-s", "FCS0201").returncode, 0)
        before = self.api("GET", "/api/plant")["last_event"]
        self.open_page()  # a fresh load, as a reload is
        # The request keshctl made before the page opened is there, decoded;
        # nobody has asked FCS0201 anything since.
        rows = lambda: self.js("return [...document.querySelectorAll('#trace-list li')].map(li => li.innerText).join('\\n')")
        self.wait(lambda: "PJT/FCS0201" in rows())
        self.assertIn("0x100", rows())
        ids = self.trace_ids()
        self.assertTrue(any(i <= before for i in ids), (before, ids))
        self.assertEqual(ids, sorted(ids, reverse=True))  # newest first, each once
        self.assertEqual(len(ids), len(set(ids)))

    def test_06_pause_keeps_what_comes(self):
        d = self.driver
        self.open_page()
        rows = lambda: self.js("return document.querySelectorAll('#trace-list li').length")
        self.act(lambda: d.find_element(By.ID, "trace-pause").click())
        shown = self.trace_ids()
        for _ in range(2):
            self.assertEqual(self.keshctl("status", "get", "-s", "FCS0101").returncode, 0)
        waiting = lambda: int(d.find_element(By.ID, "trace-waiting").get_attribute("data-count") or 0)
        self.wait(lambda: waiting() >= 4)  # two requests and their answers
        self.assertIn("%d waiting" % waiting(), d.find_element(By.ID, "trace-waiting").text)
        self.assertEqual(self.trace_ids(), shown)  # nothing moves while paused
        n, before = waiting(), rows()
        self.act(lambda: d.find_element(By.ID, "trace-pause").click())
        self.wait(lambda: rows() >= before + n)
        ids = self.trace_ids()
        self.assertEqual(ids[len(ids) - len(shown):], shown)
        self.assertEqual(ids, sorted(ids, reverse=True))
        self.assertFalse(d.find_element(By.ID, "trace-waiting").is_displayed())

    def test_07_memory_counters_in_place_and_error_log_texts(self):
        d = self.driver
        self.open_page()
        self.js(RECORD_CHANGES)
        self.open_panel("FCS0101")
        counter = lambda item, key: d.find_element(
            By.CSS_SELECTOR, '#panel-body .cell-edit[data-item="%d"][data-counter="%s"]' % (item, key))
        field = lambda: d.find_element(By.CSS_SELECTOR, "#panel-body input.cell-input")
        item = lambda i: self.api("GET", "/api/stations/PJT/FCS0101")["memory"]["items"][i]
        before = item(1)

        # Escape leaves the field and keeps the value; the panel stays open.
        self.act(lambda: counter(1, "reads").click())
        self.wait(lambda: field() == d.switch_to.active_element)
        d.switch_to.active_element.send_keys(Keys.BACKSPACE * 8, "9", Keys.ESCAPE)
        self.wait(lambda: counter(1, "reads").is_displayed())
        self.assertTrue(d.find_element(By.ID, "panel").is_displayed())
        self.assertEqual(self.sent(), [])

        # Enter sets the one counter, and only it.
        self.act(lambda: counter(1, "writes").click())
        self.wait(lambda: field() == d.switch_to.active_element)
        d.switch_to.active_element.send_keys(Keys.BACKSPACE * 8, "4321", Keys.ENTER)
        self.wait(lambda: counter(1, "writes").text == "4321")
        self.assertEqual([(c["method"], c["path"], c["body"]) for c in self.sent()],
                         [("PUT", "/api/stations/PJT/FCS0101/memory/items/1", {"writes": 4321})])
        after = item(1)
        self.assertEqual(after["writes"], 4321)
        self.assertEqual((after["reads"], after["read_errors"], after["write_errors"]),
                         (before["reads"], before["read_errors"], before["write_errors"]))

        # The error logs' detail texts (code page 932 in the station) in a
        # Japanese font: every character drawn by a CJK face.
        details = lambda: self.js("return [...document.querySelectorAll('#panel-body td')].map(t => t.textContent)")
        self.wait(lambda: "結合先データのデータステータスがBAD" in details())
        self.assertIn("データが範囲外", details())

        def fonts():
            d.execute_cdp_cmd("DOM.enable", {})
            d.execute_cdp_cmd("CSS.enable", {})
            root = d.execute_cdp_cmd("DOM.getDocument", {"depth": 0})["root"]["nodeId"]
            cells = d.execute_cdp_cmd("DOM.querySelectorAll", {"nodeId": root, "selector": "#panel-body td"})
            for node in cells["nodeIds"]:
                html = d.execute_cdp_cmd("DOM.getOuterHTML", {"nodeId": node})["outerHTML"]
                if "データが範囲外" in html:
                    return d.execute_cdp_cmd("CSS.getPlatformFontsForNode", {"nodeId": node})["fonts"]
            return None
        used = WebDriverWait(d, 5, poll_frequency=0.05, ignored_exceptions=(WebDriverException,)).until(
            lambda _: fonts())
        self.assertTrue(used and all(re.search(r"CJK|IPA", f["familyName"]) for f in used), used)
        family = self.js("const t = [...document.querySelectorAll('#panel-body td')]"
                         ".find(t => t.textContent.includes('データが範囲外'));"
                         "return getComputedStyle(t).fontFamily")
        self.assertRegex(family, r"CJK|IPA")  # named, not left to the system's fallback
        d.set_window_size(1280, 1500)  # the panel from its title down to the memory records
        try:
            self.js("window.scrollTo(0, 0)")
            self.wait(lambda: self.js("return document.getElementById('error-logs').getBoundingClientRect().bottom")
                      < self.js("return window.innerHeight"))
            d.save_screenshot(os.path.join(SHOTS, "station-panel.png"))
        finally:
            d.set_window_size(1280, 800)

    def test_08_trace_and_journal_saved_as_json_lines(self):
        d = self.driver
        downloads = os.path.join(self.work, "downloads-%d" % time.monotonic_ns())
        os.makedirs(downloads)
        d.execute_cdp_cmd("Browser.setDownloadBehavior", {"behavior": "allow", "downloadPath": downloads})
        self.assertEqual(self.keshctl("status", "get", "-s", "FCS0101").returncode, 0)
        self.open_page()
        self.wait(lambda: len(self.trace_ids()) > 0)

        def saved(button, prefix):
            self.act(lambda: d.find_element(By.ID, button).click())
            files = lambda: glob.glob(os.path.join(downloads, prefix + "*.jsonl"))

            def done():
                # Chromium holds the name with an empty file while it writes beside it.
                if not files() or glob.glob(os.path.join(downloads, "*.crdownload")):
                    return None
                with open(files()[0]) as f:
                    text = f.read()
                return text if text.endswith("\n") else None
            return [json.loads(line) for line in self.wait(done, 10).splitlines()]

        shown = self.trace_ids()
        trace = saved("trace-save", "keshsim-trace-")
        self.assertEqual([e["id"] for e in trace], sorted(shown))
        self.assertTrue(all(e["channel"] in ("mng", "bus") and "text" in e for e in trace))

        journal = saved("journal-save", "keshsim-journal-")
        kept = self.api("GET", "/api/journal?limit=20000")["entries"]
        self.assertEqual([e["seq"] for e in journal], [e["seq"] for e in kept])
        self.assertEqual(journal[-1], kept[-1])
        self.assertTrue(any(e["station"] == "PJT/FCS0101" and e["command"] == "0x100" for e in journal))

    def test_09_plant_wide_counters(self):
        d = self.driver
        self.open_page()
        self.assertEqual(self.keshctl("status", "get", "-s", "FCS0102").returncode, 0)

        def requests():
            stations = self.api("GET", "/api/plant")["stations"]
            return sum(c["requests"] for s in stations
                       for c in self.api("GET", "/api/stations/" + s["id"])["counters"])
        shown = lambda: d.find_element(By.ID, "totals").get_attribute("data-requests")
        self.wait(lambda: shown() == str(requests()) and int(shown()) > 0)
        self.assertRegex(d.find_element(By.ID, "totals").text, r"requests\s+%s" % format(int(shown()), ","))

    def test_10_restarted_keshsim_is_told_from_a_lost_connection(self):
        d = self.driver
        self.open_page()
        self.js(RECORD_CHANGES)
        old = self.url
        address = old.split("/?token=")[0].split("//")[1]
        self.sim.terminate()
        self.sim.wait(10)
        # While nobody listens, the page keeps trying.
        self.wait(lambda: "reconnecting" in d.find_element(By.ID, "live").text)
        self.assertNotIn("keshsim restarted", d.find_element(By.TAG_NAME, "body").text)
        # A new keshsim on the same address has a new token: the page says so.
        type(self).url = self.start_keshsim(address)
        self.assertNotEqual(self.url, old)
        self.wait(lambda: "keshsim restarted" in d.find_element(By.TAG_NAME, "body").text, 10)
        text = d.find_element(By.ID, "restart").text
        self.assertIn("keshsim restarted", text)
        self.assertIn("ready line", text)
        self.assertIn("http://%s/" % address, text)
        self.assertIn("http-%s.token" % address.split(":")[1], text)
        self.assertEqual(d.find_element(By.ID, "live").text, "token refused")
        d.save_screenshot(os.path.join(SHOTS, "restarted.png"))
        # The token from the token file opens the new keshsim.
        token = self.url.split("/?token=")[1]
        with open(os.path.join(self.env["XDG_RUNTIME_DIR"], "token-%d" % self.starts)) as f:
            self.assertEqual(f.read().strip(), token)
        d.find_element(By.ID, "restart-token").send_keys(token, Keys.ENTER)
        self.wait(lambda: d.find_element(By.ID, "live").text == "live", 10)
        self.assertFalse(d.find_element(By.ID, "restart").is_displayed())
        self.assertEqual(len(d.find_elements(By.CSS_SELECTOR, ".tile")), 4)


if __name__ == "__main__":
    unittest.main(verbosity=2)
