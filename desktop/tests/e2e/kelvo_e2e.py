"""End-to-end harness: the real program (a test build) driven by WebKitWebDriver over plain
W3C WebDriver HTTP, on a private X server, with throw-away home and data directories.

    with Desktop(program) as desktop:
        session = desktop.session(["--extension-wake"])
        session.title()
        session.invoke("is_unlocked_cmd", {})

Everything started here is stopped on exit, also when a test fails.
"""

import ctypes
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

# Runs `window.__KELVO__.invoke` in the page and hands back {"ok": answer} or {"err": text}.
_INVOKE_SCRIPT = """
const [name, args, done] = arguments;
window.__KELVO__.invoke(name, args).then(ok => done({ok}), err => done({err: String(err)}));
"""


def _die_with_parent():
    # The helpers must not outlive a test run that was killed.
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


class WebDriverError(Exception):
    pass


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _start_xvfb():
    read_fd, write_fd = os.pipe()
    proc = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1600x1000x24", "-nolisten", "tcp", "-noreset"],
        pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True,
        preexec_fn=_die_with_parent)
    os.close(write_fd)
    number = b""
    with os.fdopen(read_fd, "rb") as pipe:
        while not number.endswith(b"\n"):
            chunk = pipe.read(1)
            if not chunk:
                break
            number += chunk
    if not number.strip():
        proc.kill()
        proc.wait()
        raise RuntimeError("Xvfb did not start")
    return proc, ":" + number.decode().strip()


def _stop(proc):
    if proc is None or proc.poll() is not None:
        return
    try:
        os.killpg(proc.pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()


class Session:
    def __init__(self, base, session_id, artifacts):
        self._base = base
        self.id = session_id
        self._artifacts = artifacts

    def _call(self, method, path, body=None):
        return _request(method, f"{self._base}/session/{self.id}{path}", body)

    def title(self):
        return self._call("GET", "/title")

    def url(self):
        return self._call("GET", "/url")

    def window_handles(self):
        return self._call("GET", "/window/handles")

    def window_rect(self):
        return self._call("GET", "/window/rect")

    def execute(self, script, *args):
        return self._call("POST", "/execute/sync", {"script": script, "args": list(args)})

    def execute_async(self, script, *args):
        return self._call("POST", "/execute/async", {"script": script, "args": list(args)})

    def invoke(self, name, args=None):
        """A command through the page's own channel: {"ok": answer} or {"err": text}."""
        return self.execute_async(_INVOKE_SCRIPT, name, {} if args is None else args)

    def find(self, css):
        found = self._call("POST", "/element", {"using": "css selector", "value": css})
        return next(iter(found.values()))

    def text_of(self, element):
        return self._call("GET", f"/element/{element}/text")

    def click(self, element):
        return self._call("POST", f"/element/{element}/click", {})

    def type_into(self, element, text):
        return self._call("POST", f"/element/{element}/value", {"text": text})

    def wait_for(self, script, timeout=15.0):
        """Polls a script (a function body returning a value) until it answers something truthy."""
        deadline = time.monotonic() + timeout
        while True:
            value = self.execute(script)
            if value:
                return value
            if time.monotonic() > deadline:
                raise WebDriverError(f"timed out waiting for: {script}")
            time.sleep(0.1)

    def screenshot(self, name):
        """Saves the page as PNG in the artifacts folder; returns the path."""
        import base64
        data = base64.b64decode(self._call("GET", "/screenshot"))
        os.makedirs(self._artifacts, exist_ok=True)
        path = os.path.join(self._artifacts, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def close(self):
        try:
            _request("DELETE", f"{self._base}/session/{self.id}")
        except Exception:  # the program may already be gone
            pass


def _request(method, url, body=None, timeout=60):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(url, data=data, method=method,
                                 headers={"Content-Type": "application/json; charset=utf-8"})
    try:
        with urllib.request.urlopen(req, timeout=timeout) as resp:
            payload = json.loads(resp.read().decode() or "{}")
    except urllib.error.HTTPError as e:
        try:
            payload = json.loads(e.read().decode())
        except ValueError:
            raise WebDriverError(f"{method} {url}: HTTP {e.code}") from None
        value = payload.get("value", {})
        raise WebDriverError(f"{method} {url}: {value.get('error')}: {value.get('message')}") from None
    return payload.get("value")


class Desktop:
    """A private X server, throw-away home and data directories, and the web view's WebDriver."""

    def __init__(self, program, artifacts=None, env=None):
        self.program = os.path.abspath(program)
        self.artifacts = artifacts or os.path.join(os.path.dirname(self.program), "e2e-artifacts")
        self._extra_env = env or {}
        self._xvfb = None
        self._driver = None
        self._home = None
        self._sessions = []

    def __enter__(self):
        try:
            self._home = tempfile.mkdtemp(prefix="kelvo-e2e-")
            self._xvfb, display = _start_xvfb()
            env = dict(os.environ)
            env.update({
                "DISPLAY": display,
                "HOME": self._home,
                "XDG_DATA_HOME": os.path.join(self._home, "data"),
                "XDG_CONFIG_HOME": os.path.join(self._home, "config"),
                "XDG_CACHE_HOME": os.path.join(self._home, "cache"),
                "NO_AT_BRIDGE": "1",
                "GDK_BACKEND": "x11",
                # Test mode of the program: account secrets in plain files under this directory.
                "KELVOVAULT_E2E": "1",
                "KELVOVAULT_E2E_DATA_DIR": os.path.join(self._home, "e2e"),
            })
            env.pop("WAYLAND_DISPLAY", None)
            env.update(self._extra_env)
            self.env = env
            self.port = free_port()
            self._driver_log = open(os.path.join(self._home, "webdriver.log"), "wb")
            self._driver = subprocess.Popen(["WebKitWebDriver", f"--port={self.port}"], env=env,
                                            stdout=self._driver_log, stderr=subprocess.STDOUT,
                                            start_new_session=True, preexec_fn=_die_with_parent)
            self._base = f"http://127.0.0.1:{self.port}"
            deadline = time.monotonic() + 20
            while True:
                try:
                    if _request("GET", f"{self._base}/status", timeout=2).get("ready"):
                        break
                except (OSError, WebDriverError):
                    pass
                if time.monotonic() > deadline or self._driver.poll() is not None:
                    raise RuntimeError("WebKitWebDriver did not start")
                time.sleep(0.1)
            return self
        except BaseException:
            self.__exit__(None, None, None)
            raise

    def session(self, args=()):
        """Starts the program with the automation switch (and `args`) in a new WebDriver session."""
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": self.program, "args": ["--automation", *args]},
        }}}
        value = _request("POST", f"{self._base}/session", caps)
        session = Session(self._base, value["sessionId"], self.artifacts)
        self._sessions.append(session)
        return session

    def __exit__(self, *exc):
        for s in self._sessions:
            s.close()
        _stop(self._driver)
        if getattr(self, "_driver_log", None):
            self._driver_log.close()
        _stop(self._xvfb)
        if self._home:
            shutil.rmtree(self._home, ignore_errors=True)
        return False
