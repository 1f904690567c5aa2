"""The planner served by `quorvane serve` on a free loopback port, and a
headless Chromium driven through Selenium with its console and network logs.

Screenshots go to build/browser-artefacts/ (gitignored)."""
import os
import queue
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
from pathlib import Path

import pytest
from selenium import webdriver
from selenium.webdriver.chrome.service import Service

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "python"))
ARTEFACTS = ROOT / "build" / "browser-artefacts"
DOWNLOADS = ARTEFACTS / "downloads"
SCENARIO = "geo-2x1d-europe"


def _library() -> str:
    return os.environ.get("QUORVANE_LIBRARY") or str(ROOT / "build" / "src" / "libquorvane.so")


class Server:
    """A running `quorvane serve`: its base URL and the login URL it printed."""

    def __init__(self, proc, url, login):
        self.proc, self.url, self.login = proc, url, login
        # What a script sends in place of the browser's cookie.
        self.auth = {"authorization": "Bearer " + login.split("token=", 1)[1]}

    def alive(self) -> bool:
        return self.proc.poll() is None


@pytest.fixture(scope="session")
def server():
    env = dict(os.environ, PYTHONPATH=str(ROOT / "python"), QUORVANE_LIBRARY=_library())
    proc = subprocess.Popen([sys.executable, "-m", "quorvane", "serve", SCENARIO, "--port", "0"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    lines = queue.Queue()
    threading.Thread(target=lambda: [lines.put(s) for s in proc.stdout], daemon=True).start()
    err = []
    threading.Thread(target=lambda: [err.append(s) for s in proc.stderr], daemon=True).start()
    login = None
    try:
        while login is None:
            line = lines.get(timeout=30)
            found = re.search(r"http://\S+", line)
            if found:
                login = found.group(0)
        url = login.split("/login?")[0]
        assert url.startswith("http://127.0.0.1:") and "/login?token=" in login, login
        s = Server(proc, url, login)
        s.stderr = err
        yield s
    finally:
        os.kill(proc.pid, signal.SIGTERM)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.kill(proc.pid, signal.SIGKILL)
            proc.wait()


@pytest.fixture(scope="session")
def driver(server):
    """Chromium, signed in to the planner through the URL `quorvane serve` printed."""
    profile = tempfile.mkdtemp(prefix="quorvane-chromium-")
    opts = webdriver.ChromeOptions()
    opts.binary_location = "/usr/bin/chromium"
    for arg in ("--headless=new", "--disable-gpu", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", "--no-first-run",
                "--disable-dev-shm-usage", "--window-size=1440,1000",
                f"--user-data-dir={profile}"):
        opts.add_argument(arg)
    if os.geteuid() == 0:
        opts.add_argument("--no-sandbox")  # Chromium's sandbox refuses to run as root
    opts.set_capability("goog:loggingPrefs", {"browser": "ALL", "performance": "ALL"})
    if DOWNLOADS.exists():
        shutil.rmtree(DOWNLOADS)
    DOWNLOADS.mkdir(parents=True)
    opts.add_experimental_option("prefs", {"download.default_directory": str(DOWNLOADS),
                                           "download.prompt_for_download": False})
    d = webdriver.Chrome(service=Service(executable_path="/usr/bin/chromedriver"), options=opts)
    d.execute_cdp_cmd("Browser.setDownloadBehavior",
                      {"behavior": "allow", "downloadPath": str(DOWNLOADS)})
    d.set_script_timeout(30)
    d.get(server.login)
    try:
        yield d
    finally:
        d.quit()
        shutil.rmtree(profile, ignore_errors=True)


@pytest.fixture(scope="session")
def artefacts():
    ARTEFACTS.mkdir(parents=True, exist_ok=True)
    return ARTEFACTS
