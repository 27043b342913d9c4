"""keshsim's web view in headless Chromium: the default plant's tiles, a
tile that follows a keshctl stop within a second, a fault button whose click
is what the next keshctl call meets, keyboard use, a narrow window, and
screenshots of the page and of a station panel under BUILD/screenshots/.

Run by ./run (stage browser): BUILD_DIR names the build folder."""
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.common.exceptions import NoSuchElementException, StaleElementReferenceException
from selenium.webdriver.support.ui import WebDriverWait

BUILD = os.path.abspath(os.environ.get("BUILD_DIR", "build"))
KESHSIM = os.path.join(BUILD, "sim", "keshsim")
KESHCTL = os.path.join(BUILD, "cli", "keshctl")
SHOTS = os.path.join(BUILD, "screenshots")
NET = "127.62.0."  # the default plant moved to addresses of this test's own
HTTP_IP = NET + "9"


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
        cls.out = open(os.path.join(cls.work, "stdout"), "w+")
        cls.sim = subprocess.Popen([KESHSIM, "-f", "--plant", env["KESHCTL_PLANT"],
                                    "--http", HTTP_IP + ":0"],
                                   stdout=cls.out, stderr=subprocess.STDOUT, env=env)
        url = None
        for _ in range(200):
            with open(cls.out.name) as f:
                m = re.search(r"keshsim ready \(pid \d+\).* web (http://\S+)", f.read())
            if m:
                url = m.group(1)
                break
            if cls.sim.poll() is not None:
                break
            time.sleep(0.05)
        if url is None:
            cls.tearDownClass()
            raise RuntimeError("keshsim did not get ready: " + open(cls.out.name).read())
        cls.url = url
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
        shutil.rmtree(cls.work, ignore_errors=True)

    def keshctl(self, *args):
        return subprocess.run([KESHCTL, "--deadline", "20", *args], capture_output=True,
                              text=True, env=self.env)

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

    def test_1_tiles_follow_the_plant(self):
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
        d.save_screenshot(os.path.join(SHOTS, "plant.png"))

        # A stop by keshctl shows on the tile within a second.
        r = self.keshctl("stop", "--tcp", "-s", "FCS0101")
        self.assertEqual(r.returncode, 0, r.stderr)
        start = time.monotonic()
        self.wait(lambda: self.tile_text("FCS0101", "[data-role=run]") == "stopped", 1.0)
        self.assertLess(time.monotonic() - start, 1.0)
        # ... and the trace pane shows the request, decoded, and filters it.
        rows = lambda: d.execute_script(
            "return [...document.querySelectorAll('#trace-list li')].filter(li => !li.hidden).map(li => li.innerText)")
        self.wait(lambda: any("0x300" in t for t in rows()))
        d.find_element(By.ID, "trace-filter").send_keys("0x300")
        shown = rows()
        self.assertTrue(shown and all("0x300" in t for t in shown), shown)
        d.find_element(By.ID, "trace-filter").clear()
        d.find_element(By.ID, "trace-filter").send_keys(Keys.SPACE, Keys.BACKSPACE)

        # Nothing came from anywhere but this server.
        urls = d.execute_script("return performance.getEntriesByType('resource').map(e => e.name)")
        self.assertTrue(all(u.startswith("http://%s:" % HTTP_IP) for u in urls), urls)

    def test_2_fault_button_is_what_keshctl_meets(self):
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
        d.save_screenshot(os.path.join(SHOTS, "station-panel.png"))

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

    def test_3_narrow_window(self):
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


if __name__ == "__main__":
    unittest.main(verbosity=2)
