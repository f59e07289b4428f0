"""End-to-end harness: the real program (a test build) driven by WebKitWebDriver over plain
W3C WebDriver HTTP, on a private X server, with throw-away home and data directories and a
development cloud service of its own.

A suite file:

    from kelvo_e2e import Desktop, main

    class Screens(unittest.TestCase):
        def test_something(self):
            with Desktop() as desktop:                # program, cloud, folders from the command line
                s = desktop.session()                  # starts the program: main window
                s.wait_ready()
                s.set_local_storage("kelvo_email", "a@example.test")
                s.reload()
                s.click_text("Entrar")
                s.type("input[type=email]", "a@example.test")
                s.wait_text("Cofre desbloqueado")
                s.screenshot_themes("unlocked")        # screenshots/<suite>/unlocked-light.png, -dark.png

    if __name__ == "__main__":
        main()       # --program PATH [--cloud PATH] [--screenshots DIR] [--artifacts DIR] [--suite NAME]

Registered in desktop/tests/e2e/<name>.cmake (the suite name defaults to the file name without
"_e2e.py"):

    add_test(NAME <name>_e2e COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/e2e/<name>_e2e.py
      --program $<TARGET_FILE:kelvovault> --cloud $<TARGET_FILE:kelvo-cloud>
      --screenshots ${CMAKE_BINARY_DIR}/screenshots)
    set_tests_properties(<name>_e2e PROPERTIES LABELS "gui;e2e" TIMEOUT 600 ENVIRONMENT
      "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/gui.lsan.supp:print_suppressions=0")

Desktop(program=None, artifacts=None, env=None, *, suite=None, name=None, screenshots=None,
        cloud=None, cloud_args=(), allow_console=())
    One X server, one development cloud service and a first device (program installation).
    `artifacts` (default <program's folder>/e2e-artifacts) receives the output files, named
    <suite>.<test>.<device>.log and <suite>.<test>.cloud.log; `env` adds program environment.
    `cloud`: path of kelvo-cloud; None takes --cloud, then $KELVO_CLOUD_EXE, then the build tree's
    cloud/kelvo-cloud; False starts no service. `allow_console`: regular expressions of console
    error lines the test expects (see below).
    .session(args=())        the program in a new WebDriver session on the first device
    .device                  the first Device;  .devices: all of them
    .add_device(name)        a second program installation (own home, data, dialog folder and
                             WebDriver) on the same X server against the same service: two devices
    .cloud_url               "http://127.0.0.1:PORT" (also the program's KELVOVAULT_SERVER_URL)
    .stop_cloud(), .start_cloud(), .restart_cloud()   same port, same database file
    .slow_vault_answers(ms)  the unlock's next vault reads answered `ms` late (--test-hooks)
    .console_errors()        console error and policy-violation lines of every device so far
    .wait_console(pattern)   waits for an output line matching the regular expression
    .allow_console(pattern)  opt out of failing on lines matching this regular expression
    .dialog_dir, .set_open_answer(path), .saved_path(name), .read_saved(name)  (first device)
    On leaving `with`, everything started is stopped; then, unless the block already raised,
    any console error or "Refused to ..." line not allowed fails the test (AssertionError naming
    the lines and the output file).

Device: .name, .home, .env, .output_path (the program's stdout and stderr, in the artifacts
    folder), .output(), .console_errors(), .session(args=()), .dialog_dir,
    .set_open_answer(path | [paths] | None), .saved_path(name), .read_saved(name).
    The program's file dialogs do not show in tests: "save" answers <dialog_dir>/<proposed name>,
    "open" answers the path(s) written by set_open_answer, or null (cancelled) when none.

Session (one running program):
    title(), url(), window_handles(), window_rect(), execute(script, *args),
    execute_async(script, *args), invoke(name, args) -> {"ok": answer} | {"err": text},
    find(css) -> element, find_all(css), text_of(el), click(el), type_into(el, text), clear(el),
    wait_for(script, timeout), wait_ready(), reload(), lock(click=None) (the lock command, or a
    click on `click`; waits for the fresh page that replaces every page after a lock), set_local_storage(key, value | None),
    get_local_storage(key), wait_css(css, timeout, visible=True) -> element,
    wait_text(text, css="*", timeout, exact=False) -> element, click_text(text, css="*"),
    type(css_or_element, text, clear=True), screenshot(name) -> path,
    screenshot_themes(name, prepare=None) -> [light path, dark path].
    Elements are WebDriver element ids; screenshots go to <screenshots>/<suite>/<name>.png.

FakeOpener(): a stand-in for the desktop's URL handler (`.env` puts it first on PATH for a Desktop),
    .opened() -> the addresses handed to it, .wait(count) -> them once there are `count`.

Everything started here is stopped on exit, also when a test fails or the runner is killed.
"""

import argparse
import base64
import ctypes
import itertools
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

# Set by main() from the command line; the defaults of Desktop().
CONFIG = {"program": None, "cloud": None, "screenshots": None, "artifacts": None, "suite": None}

# Runs `window.__KELVO__.invoke` in the page and hands back {"ok": answer} or {"err": text}.
_INVOKE_SCRIPT = """
const [name, args, done] = arguments;
window.__KELVO__.invoke(name, args).then(ok => done({ok}), err => done({err: String(err)}));
"""

# The main page's application module arrives by a dynamic import after the load event; its boot
# splash leaves the document only then. A reload before that would abort the import.
# How long a wait may take before it fails. A wait ends as soon as its condition holds, so this only
# bounds a failure: generous, so that a machine loaded by other builds slows a test down instead of
# failing it.
WAIT = 60.0

_READY_SCRIPT = ("return document.readyState === 'complete' && !!window.__KELVO__ &&"
                 " !document.getElementById('boot-splash');")

# The innermost elements under `css` whose visible text holds (or equals) the wanted text.
_FIND_TEXT_SCRIPT = """
const [css, text, exact] = arguments;
const norm = s => (s || '').replace(/\\s+/g, ' ').trim();
const want = norm(text);
const hit = el => { const t = norm(el.innerText || el.value || el.getAttribute('aria-label'));
                    return exact ? t === want : t.includes(want); };
const shown = el => { const r = el.getBoundingClientRect(); return r.width > 0 && r.height > 0; };
const all = [...document.querySelectorAll(css)].filter(el => hit(el) && shown(el));
return all.find(el => ![...el.querySelectorAll('*')].some(c => all.includes(c))) || null;
"""

# WebKit writes console messages as "[url:line: ]CONSOLE [SOURCE ]LEVEL text"; policy violations
# come as "CONSOLE SECURITY ERROR Refused to ...".
_CONSOLE_ERROR = re.compile(r"CONSOLE (?:[A-Z-]+ )?ERROR |Refused to ")
# What the engine writes for a page's call that a reload cut short: the page it came from is gone.
_CUT_CALL = re.compile(r"CONSOLE (?:JS )?ERROR Fetch API cannot load kelvo-ipc://localhost/call due to access control checks\.$")

_ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf"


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
    # No key repeat: the typist (xdotool) may be descheduled between a key's press and release on
    # a loaded machine, and the server would then repeat keys nobody held down.
    proc = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1600x1000x24", "-nolisten", "tcp", "-noreset",
         "-r"],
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


def _element_id(value):
    if isinstance(value, dict):
        return value.get(_ELEMENT_KEY) or next(iter(value.values()), None)
    return value


class Session:
    def __init__(self, base, session_id, artifacts, screenshots=None, device=None):
        self._base = base
        self.id = session_id
        self._artifacts = artifacts
        self._screenshots = screenshots or artifacts
        self._device = device

    def _call(self, method, path, body=None):
        try:
            return self._raw_call(method, path, body)
        except WebDriverError as e:
            # A lock gives each window a new view (its page in a new process) and closes the old
            # one: the driver follows to the window on screen, as a user's eyes would.
            if "no such window" not in str(e) or not self._follow_window():
                raise
        return self._raw_call(method, path, body)

    def _raw_call(self, method, path, body=None):
        return _request(method, f"{self._base}/session/{self.id}{path}", body)

    def _follow_window(self):
        for handle in self._raw_call("GET", "/window/handles"):
            self._raw_call("POST", "/window", {"handle": handle})
            try:
                if self._raw_call("POST", "/execute/sync",
                                  {"script": "return document.visibilityState === 'visible';", "args": []}):
                    return True
            except WebDriverError:
                continue
        return False

    # ---- Plain WebDriver ----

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
        return _element_id(self._call("POST", "/element", {"using": "css selector", "value": css}))

    def find_all(self, css):
        found = self._call("POST", "/elements", {"using": "css selector", "value": css})
        return [_element_id(e) for e in found]

    def text_of(self, element):
        return self._call("GET", f"/element/{element}/text")

    def click(self, element):
        return self._call("POST", f"/element/{element}/click", {})

    def type_into(self, element, text):
        return self._call("POST", f"/element/{element}/value", {"text": text})

    def clear(self, element):
        return self._call("POST", f"/element/{element}/clear", {})

    # ---- Waiting ----

    def _poll(self, script, args, what, timeout):
        # A lock replaces the pages with fresh ones in new processes; a script that meets the page
        # going away fails, and the next try meets the new page.
        deadline = time.monotonic() + timeout
        failure = None
        while True:
            try:
                value = self.execute(script, *args)
                failure = None
            except WebDriverError as e:
                value, failure = None, e
            if value:
                return value
            if time.monotonic() > deadline:
                raise WebDriverError(f"timed out waiting for {what}" + (f" (last: {failure})" if failure else ""))
            time.sleep(0.1)

    def wait_for(self, script, timeout=WAIT):
        """Polls a script (a function body returning a value) until it answers something truthy."""
        return self._poll(script, (), f": {script}", timeout)

    def wait_ready(self, timeout=WAIT):
        """The page has loaded and the program's page interface is in place."""
        return self.wait_for(_READY_SCRIPT, timeout)

    def wait_css(self, css, timeout=WAIT, visible=True):
        """The first element matching `css` (shown on screen unless visible=False)."""
        script = ("const el = document.querySelector(arguments[0]); if (!el) return null;"
                  "if (!arguments[1]) return el; const r = el.getBoundingClientRect();"
                  "return r.width > 0 && r.height > 0 ? el : null;")
        return _element_id(self._poll(script, (css, visible), f"element {css!r}", timeout))

    def wait_text(self, text, css="*", timeout=WAIT, exact=False):
        """The innermost shown element under `css` whose text contains (or equals) `text`."""
        return _element_id(self._poll(_FIND_TEXT_SCRIPT, (css, text, exact), f"text {text!r} in {css!r}", timeout))

    def click_text(self, text, css="*", timeout=WAIT, exact=False):
        element = self.wait_text(text, css, timeout, exact)
        self.click(element)
        return element

    def type(self, target, text, clear=True):
        """Types into an element, given by CSS selector or element id, as key presses."""
        element = self.wait_css(target) if isinstance(target, str) and not _looks_like_id(target) else target
        if clear:
            # WebDriver's own clear empties the field without an input event, so a page that
            # renders the field from its state may put the old text back before the typing starts.
            # Select-all and Backspace are key presses: the page hears the field go empty.
            self.type_into(element, "\ue009a\ue000\ue003")
        self.type_into(element, text)
        return element

    def lock(self, click=None, timeout=WAIT):
        """Locks the vault through the page's channel (or by clicking the element `click`, a CSS
        selector) and waits for the page that replaces this one: a lock ends every page's process
        and loads the page afresh, so the call's own answer never comes back."""
        self.execute("window.__kelvoBeforeLock = true;")
        try:
            if click is not None:
                self.click(self.wait_css(click))
            else:
                self.invoke("lock_vault_cmd")
        except WebDriverError:
            pass  # the page went away with the call
        self.wait_for("return !window.__kelvoBeforeLock && document.readyState === 'complete' &&"
                      " !!window.__KELVO__ && !document.getElementById('boot-splash');", timeout)

    # ---- Page state ----

    def reload(self):
        # The old page's calls still under way are cut short; the engine says so on the output,
        # which is no fault of the program's while the test's own reload lasts.
        start = self._device.output_size() if self._device else None
        self._call("POST", "/refresh", {})
        ready = self.wait_ready()
        if self._device:
            self._device.reloads.append((start, self._device.output_size()))
        return ready

    def set_local_storage(self, key, value):
        """Stores a text under `key`; None removes it."""
        if value is None:
            self.execute("localStorage.removeItem(arguments[0]);", key)
        else:
            self.execute("localStorage.setItem(arguments[0], arguments[1]);", key, str(value))

    def get_local_storage(self, key):
        return self.execute("return localStorage.getItem(arguments[0]);", key)

    # ---- Pictures ----

    def _settle(self):
        # Fonts loaded and two frames painted, so the picture shows the finished layout.
        self.execute_async("const done = arguments[0];"
                           "(document.fonts ? document.fonts.ready : Promise.resolve()).then(() =>"
                           " requestAnimationFrame(() => requestAnimationFrame(() => done(true))));")
        time.sleep(0.3)

    def screenshot(self, name, settle=True):
        """Saves the page as <screenshots>/<suite>/<name>.png; returns the path."""
        if settle:
            self._settle()
        data = base64.b64decode(self._call("GET", "/screenshot"))
        os.makedirs(self._screenshots, exist_ok=True)
        if name.endswith(".png"):
            name = name[:-4]
        path = os.path.join(self._screenshots, name + ".png")
        with open(path, "wb") as f:
            f.write(data)
        return path

    def screenshot_themes(self, name, prepare=None):
        """The screen in the light and the dark theme ("kelvo_theme", then a reload); `prepare`
        (called with this session after each reload) brings the page back to the screen.
        Leaves the light theme stored. Returns the two paths."""
        paths = []
        for theme in ("light", "dark"):
            self.set_local_storage("kelvo_theme", theme)
            self.reload()
            if prepare is not None:
                prepare(self)
            paths.append(self.screenshot(f"{name}-{theme}"))
        self.set_local_storage("kelvo_theme", "light")
        return paths

    def close(self):
        try:
            _request("DELETE", f"{self._base}/session/{self.id}")
        except Exception:  # the program may already be gone
            pass


def _looks_like_id(text):
    # This driver's element ids are "node-" and a UUID; CSS selectors never look like that.
    return re.fullmatch(r"node-[0-9A-Fa-f]{8}(?:-[0-9A-Fa-f]{4}){3}-[0-9A-Fa-f]{12}", text) is not None


class CloudService:
    """The development cloud service on a fixed loopback port with a database file, so that a
    restart keeps both the address and the data."""

    def __init__(self, exe, folder, log_path, extra_args=()):
        self.exe = exe
        self.db = os.path.join(folder, "cloud.db")
        self.log_path = log_path
        self.extra_args = list(extra_args)
        self.port = None
        self._proc = None
        self._log = None

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    def running(self):
        return self._proc is not None and self._proc.poll() is None

    def start(self, timeout=WAIT):
        if self.running():
            return
        first = self.port is None
        listen = "127.0.0.1:0" if first else f"127.0.0.1:{self.port}"
        # A rerun of the test replaces the log; a restart adds to it.
        self._log = open(self.log_path, "wb" if first else "ab")
        start_at = self._log.tell()
        self._proc = subprocess.Popen([self.exe, "--listen", listen, "--db", self.db, *self.extra_args],
                                      stdout=self._log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                      start_new_session=True, preexec_fn=_die_with_parent)
        # The first line names the bound port.
        deadline = time.monotonic() + timeout
        while True:
            with open(self.log_path, "rb") as f:
                f.seek(start_at)
                text = f.read().decode(errors="replace")
            m = re.search(r"listening on 127\.0\.0\.1:(\d+)\n", text)
            if m:
                self.port = int(m.group(1))
                return
            if self._proc.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError(f"the development cloud service did not start (see {self.log_path})")
            time.sleep(0.05)

    def stop(self):
        _stop(self._proc)
        self._proc = None
        if self._log:
            self._log.close()
            self._log = None


class Device:
    """One installation of the program: its own home, data and dialog folders, its own WebDriver
    (the program inherits the driver's environment and output)."""

    def __init__(self, desktop, name):
        self._desktop = desktop
        self.name = name
        self.home = tempfile.mkdtemp(prefix=f"kelvo-e2e-{name}-")
        self.dialog_dir = os.path.join(self.home, "dialogs")
        os.makedirs(self.dialog_dir)
        runtime_dir = os.path.join(self.home, "runtime")
        os.makedirs(runtime_dir, mode=0o700)
        self.output_path = os.path.join(desktop.artifacts, f"{desktop.name}.{name}.log")
        self._sessions = []
        self._driver = None
        self._output = None
        self.reloads = []  # (first, last) byte of the output written while a reload lasted
        env = dict(os.environ)
        env.update({
            "DISPLAY": desktop.display,
            "HOME": self.home,
            "XDG_DATA_HOME": os.path.join(self.home, "data"),
            "XDG_CONFIG_HOME": os.path.join(self.home, "config"),
            "XDG_CACHE_HOME": os.path.join(self.home, "cache"),
            # Each device has its own single-instance guard.
            "XDG_RUNTIME_DIR": runtime_dir,
            "NO_AT_BRIDGE": "1",
            "GDK_BACKEND": "x11",
            # Test mode of the program: account secrets in plain files under this directory.
            "KELVOVAULT_E2E": "1",
            "KELVOVAULT_E2E_DATA_DIR": os.path.join(self.home, "e2e"),
            # The program's file dialogs answer from this folder instead of showing.
            "KELVO_TEST_DIALOG_DIR": self.dialog_dir,
        })
        env.pop("WAYLAND_DISPLAY", None)
        if desktop.cloud is not None:
            env["KELVOVAULT_SERVER_URL"] = desktop.cloud.url
        env.update(desktop.extra_env)
        self.env = env

    def start(self):
        self.port = free_port()
        self._output = open(self.output_path, "wb")
        self._driver = subprocess.Popen(["WebKitWebDriver", f"--port={self.port}"], env=self.env,
                                        stdout=self._output, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                        start_new_session=True, preexec_fn=_die_with_parent)
        self._base = f"http://127.0.0.1:{self.port}"
        deadline = time.monotonic() + 20
        while True:
            try:
                if _request("GET", f"{self._base}/status", timeout=2).get("ready"):
                    return
            except (OSError, WebDriverError):
                pass
            if time.monotonic() > deadline or self._driver.poll() is not None:
                raise RuntimeError(f"WebKitWebDriver did not start (see {self.output_path})")
            time.sleep(0.1)

    def session(self, args=()):
        """Starts the program with the automation switch (and `args`) in a new WebDriver session."""
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": self._desktop.program, "args": ["--automation", *args]},
        }}}
        value = _request("POST", f"{self._base}/session", caps)
        session = Session(self._base, value["sessionId"], self._desktop.artifacts, self._desktop.screenshots,
                          device=self)
        self._sessions.append(session)
        return session

    def output(self):
        """Everything the program (and its driver) wrote so far."""
        if self._output:
            self._output.flush()
        try:
            with open(self.output_path, "rb") as f:
                return f.read().decode(errors="replace")
        except FileNotFoundError:
            return ""

    def output_size(self):
        if self._output:
            self._output.flush()
        try:
            return os.path.getsize(self.output_path)
        except FileNotFoundError:
            return 0

    def console_errors(self):
        if self._output:
            self._output.flush()
        try:
            with open(self.output_path, "rb") as f:
                data = f.read()
        except FileNotFoundError:
            return []
        found = []
        at = 0
        for raw in data.splitlines(keepends=True):
            start, at = at, at + len(raw)
            line = raw.decode(errors="replace").rstrip("\r\n")
            if not _CONSOLE_ERROR.search(line):
                continue
            if _CUT_CALL.search(line) and any(first <= start < last for first, last in self.reloads):
                continue
            found.append(line)
        return found

    # ---- File dialogs ----

    def set_open_answer(self, path):
        """What the next "open" dialogs answer: a path, a list of paths, or None (cancelled)."""
        answer = os.path.join(self.dialog_dir, "open-answer")
        if path is None:
            if os.path.exists(answer):
                os.remove(answer)
            return
        paths = [path] if isinstance(path, (str, os.PathLike)) else list(path)
        with open(answer, "w", encoding="utf-8") as f:
            f.write("\n".join(os.fspath(p) for p in paths) + "\n")

    def saved_path(self, name):
        """Where a "save" dialog that proposed `name` points the program."""
        return os.path.join(self.dialog_dir, name)

    def read_saved(self, name):
        """The bytes the program wrote after a "save" dialog that proposed `name`, or None."""
        try:
            with open(self.saved_path(name), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return None

    def stop(self):
        for s in self._sessions:
            s.close()
        self._sessions = []
        _stop(self._driver)
        self._driver = None
        if self._output:
            self._output.close()
            self._output = None
        shutil.rmtree(self.home, ignore_errors=True)


_used_names = set()


def _unique_name(base):
    # Output files are named after the test, so a rerun replaces them; a second Desktop in the
    # same test gets a suffix.
    name = base
    for n in itertools.count(2):
        if name not in _used_names:
            break
        name = f"{base}-{n}"
    _used_names.add(name)
    return name


def _current_test():
    frame = sys._getframe(1)
    while frame is not None:
        candidate = frame.f_locals.get("self")
        if isinstance(candidate, unittest.TestCase):
            return candidate.id().rsplit(".", 1)[-1]
        frame = frame.f_back
    return None


def _default_cloud_exe(program):
    exe = CONFIG.get("cloud") or os.environ.get("KELVO_CLOUD_EXE")
    if exe:
        return exe
    guess = os.path.join(os.path.dirname(os.path.dirname(program)), "cloud", "kelvo-cloud")
    return guess if os.access(guess, os.X_OK) else None


class Desktop:
    """A private X server, a development cloud service, and the first device's WebDriver."""

    def __init__(self, program=None, artifacts=None, env=None, *, suite=None, name=None, screenshots=None,
                 cloud=None, cloud_args=(), allow_console=()):
        program = program or CONFIG.get("program")
        if not program:
            raise ValueError("no program: pass it or run through kelvo_e2e.main() with --program")
        self.program = os.path.abspath(program)
        self.suite = suite or CONFIG.get("suite") or _suite_of(sys.argv[0])
        build_dir = os.path.dirname(os.path.dirname(self.program))
        self.artifacts = os.path.abspath(artifacts or CONFIG.get("artifacts")
                                         or os.path.join(os.path.dirname(self.program), "e2e-artifacts"))
        root = screenshots or CONFIG.get("screenshots") or os.path.join(build_dir, "screenshots")
        self.screenshots = os.path.join(os.path.abspath(root), self.suite)
        self.name = name or _unique_name(f"{self.suite}.{_current_test() or 'desktop'}")
        self.extra_env = dict(env or {})
        self._cloud_exe = None if cloud is False else (cloud or _default_cloud_exe(self.program))
        self._cloud_args = cloud_args
        self._allowed = [re.compile(p) for p in allow_console]
        self._xvfb = None
        self._work = None
        self.cloud = None
        self.devices = []

    def __enter__(self):
        try:
            os.makedirs(self.artifacts, exist_ok=True)
            self._work = tempfile.mkdtemp(prefix="kelvo-e2e-")
            self._xvfb, self.display = _start_xvfb()
            if self._cloud_exe:
                self.cloud = CloudService(self._cloud_exe, self._work,
                                          os.path.join(self.artifacts, f"{self.name}.cloud.log"), self._cloud_args)
                self.cloud.start()
            self.add_device("device1")
            return self
        except BaseException:
            self._shutdown()
            raise

    # ---- Devices ----

    @property
    def device(self):
        return self.devices[0]

    def add_device(self, name=None):
        """Another installation of the program on the same X server and service."""
        device = Device(self, name or f"device{len(self.devices) + 1}")
        self.devices.append(device)
        device.start()
        return device

    def session(self, args=()):
        return self.device.session(args)

    # The first device's folders, for tests with one device. The attributes of the original
    # harness (env, port) stay available.
    @property
    def env(self):
        return self.device.env

    @property
    def port(self):
        return self.device.port

    @property
    def dialog_dir(self):
        return self.device.dialog_dir

    def set_open_answer(self, path):
        self.device.set_open_answer(path)

    def saved_path(self, name):
        return self.device.saved_path(name)

    def read_saved(self, name):
        return self.device.read_saved(name)

    # ---- The cloud service ----

    @property
    def cloud_url(self):
        if self.cloud is None:
            raise RuntimeError("no development cloud service (pass cloud= or --cloud)")
        return self.cloud.url

    def stop_cloud(self):
        self.cloud.stop()

    def start_cloud(self):
        self.cloud.start()

    def restart_cloud(self):
        self.cloud.stop()
        self.cloud.start()

    def slow_vault_answers(self, delay_ms):
        """The service's next answer to each of the unlock's vault reads (the revision, then the
        vault) comes `delay_ms` late; needs cloud_args=("--test-hooks",)."""
        for path in ("/api/vault/revision", "/api/vault"):
            arm = urllib.request.Request(
                f"{self.cloud_url}/api/test/faults", method="POST",
                data=json.dumps({"method": "GET", "path": path, "delay_ms": delay_ms, "count": 1}).encode(),
                headers={"Content-Type": "application/json"})
            urllib.request.urlopen(arm, timeout=10).close()

    # ---- Console errors ----

    def allow_console(self, pattern):
        self._allowed.append(re.compile(pattern))

    def console_errors(self):
        return [line for d in self.devices for line in d.console_errors()]

    def wait_console(self, pattern, timeout=WAIT):
        """The first output line of any device matching the regular expression (console messages
        reach the output a moment after the page wrote them)."""
        wanted = re.compile(pattern)
        deadline = time.monotonic() + timeout
        while True:
            for d in self.devices:
                for line in d.output().splitlines():
                    if wanted.search(line):
                        return line
            if time.monotonic() > deadline:
                raise AssertionError(f"no output line matching {pattern!r}")
            time.sleep(0.1)

    def _unexpected_console(self):
        found = []
        for d in self.devices:
            for line in d.console_errors():
                if not any(p.search(line) for p in self._allowed):
                    found.append((d, line))
        return found

    def _shutdown(self):
        for d in self.devices:
            d.stop()
        if self.cloud:
            self.cloud.stop()
        _stop(self._xvfb)
        self._xvfb = None
        if self._work:
            shutil.rmtree(self._work, ignore_errors=True)
            self._work = None

    def __exit__(self, exc_type, exc, tb):
        self._shutdown()
        unexpected = self._unexpected_console()
        if unexpected:
            lines = "\n".join(f"  [{d.name}] {line}" for d, line in unexpected)
            files = ", ".join(sorted({d.output_path for d, _ in unexpected}))
            message = f"console errors or policy violations in the program's output ({files}):\n{lines}"
            if exc_type is None:
                raise AssertionError(message)
            print(message, file=sys.stderr)
        return False


def register_by_commands(desktop, s, email, password):
    """Creates an account through the commands and brings the page to the workbench; returns the
    Secret Key. Registration leaves the session open without the page's unlock event, so a lock and
    an unlock follow."""
    key = s.invoke("generate_secret_key_cmd")["ok"]
    path = s.invoke("get_default_vault_path_cmd")["ok"]
    answer = s.invoke("register_user_cmd", {
        "email": email, "password": password, "secretKey": key, "serverUrl": desktop.cloud_url,
        "vaultPath": path, "saveRecoveryKit": False, "includeMasterPasswordInRecovery": False})
    assert "err" not in answer, answer
    s.lock()
    s.wait_for("return !document.querySelector('.kelvo-app-shell');", timeout=WAIT)
    answer = s.invoke("unlock_cloud_vault_cmd", {
        "email": email, "password": password, "serverUrl": desktop.cloud_url, "path": path})
    assert "err" not in answer, answer
    s.wait_css(".kelvo-app-shell", timeout=2 * WAIT)
    return key


def _suite_of(script):
    base = os.path.basename(script or "e2e")
    for suffix in (".py", "_e2e"):
        if base.endswith(suffix):
            base = base[: -len(suffix)]
    return base or "e2e"


def main():
    """Reads --program (required), --cloud, --screenshots, --artifacts and --suite, then runs the
    unittest tests of the calling script; other arguments go to unittest."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--cloud")
    parser.add_argument("--screenshots")
    parser.add_argument("--artifacts")
    parser.add_argument("--suite")
    known, rest = parser.parse_known_args()
    CONFIG.update({k: v for k, v in vars(known).items() if v})
    unittest.main(module="__main__", argv=[sys.argv[0], *rest], verbosity=2)


class FakeOpener:
    """A stand-in for the desktop's URL handler, first on PATH, that writes down each address."""

    def __enter__(self):
        self.dir = tempfile.mkdtemp(prefix="kelvo-e2e-opener-")
        self.record = os.path.join(self.dir, "opened.txt")
        script = os.path.join(self.dir, "xdg-open")
        with open(script, "w") as f:
            f.write(f"#!/bin/sh\nprintf '%s\\n' \"$*\" >> '{self.record}'\n")
        os.chmod(script, 0o755)
        self.env = {"PATH": self.dir + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin")}
        return self

    def __exit__(self, *exc):
        shutil.rmtree(self.dir, ignore_errors=True)

    def opened(self):
        try:
            with open(self.record) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def wait(self, count):
        deadline = time.monotonic() + WAIT
        while len(self.opened()) < count and time.monotonic() < deadline:
            time.sleep(0.05)
        return self.opened()


def hold_timers(ms):
    """A page script: the page's timers of exactly `ms` are held back in window.__heldTimers
    instead of armed, and the test fires them when it wants that time to have passed. Nothing in
    the program changes."""
    return """
if (!window.__heldTimers) {
  window.__heldTimers = [];
  const real = window.setTimeout.bind(window);
  window.setTimeout = (fn, ms, ...rest) => {
    if (ms === MS) { window.__heldTimers.push(() => fn(...rest)); return -1; }
    return real(fn, ms, ...rest);
  };
}
""".replace("MS", str(int(ms)))


# Fake clock for the clipboard clear: its one-minute timers wait for the test.
HOLD_MINUTE_TIMERS = hold_timers(60000)
