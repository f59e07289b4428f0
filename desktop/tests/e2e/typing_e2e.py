#!/usr/bin/env python3
"""Typing with real X key events into the real program, as a user types, on a machine under heavy
load: a window manager on the private X server, every core busy with a CPU hog, keys and clicks
sent by xdotool through the X server (never through WebDriver, whose input waits for the page).
WebDriver only sets up and reads back. What was typed must be what the fields hold and what is
saved, also when a click follows the last key at once."""

import os
import shutil
import subprocess
import time
import unittest

from kelvo_e2e import Desktop, _die_with_parent, _stop, main, register_by_commands

PASSWORD = "correct horse battery staple 42"
# 25 keys a second, as the reports describe.
KEY_DELAY_MS = 40


class CpuHog:
    """A CPU hog on every core (several workers per core) for the life of the block; it ends with
    the test run even when the runner is killed."""

    def __enter__(self):
        workers = 4 * (os.cpu_count() or 2)
        self.proc = subprocess.Popen(["stress-ng", "--cpu", str(workers), "--timeout", "300s", "--quiet"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     start_new_session=True, preexec_fn=_die_with_parent)
        return self

    def __exit__(self, *exc):
        _stop(self.proc)
        return False


class X:
    """Real input through the X server of the test: a window manager, the program's main window,
    pointer clicks and key presses at page coordinates."""

    def __init__(self, desktop, session):
        self.env = dict(desktop.env)
        self.session = session
        self.wm = subprocess.Popen(["openbox", "--sm-disable"], env=self.env, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL, start_new_session=True, preexec_fn=_die_with_parent)
        self.window = None

    def close(self):
        _stop(self.wm)

    def run(self, *args, check=True, timeout=60):
        out = subprocess.run(["xdotool", *args], env=self.env, capture_output=True, text=True, timeout=timeout)
        if check and out.returncode != 0:
            raise AssertionError(f"xdotool {' '.join(args)} failed: {out.stderr.strip()}")
        return out

    def activate_main_window(self, timeout=60.0):
        """Finds the program's window on screen (the main window; the unlock window of the same
        title stays hidden) and waits until the window manager has made it the active window."""
        deadline = time.monotonic() + timeout
        while True:
            found = self.run("search", "--onlyvisible", "--name", "^Brennmark$", check=False)
            ids = found.stdout.split()
            if ids:
                self.window = ids[0]
                try:
                    self.run("windowactivate", "--sync", self.window, check=False, timeout=20)
                except subprocess.TimeoutExpired:
                    pass  # the window manager is not there yet; ask again
                if self.run("getactivewindow", check=False).stdout.strip() == self.window:
                    return
            if time.monotonic() > deadline:
                raise AssertionError("the main window did not become the active window")
            time.sleep(0.2)

    def center_of(self, css):
        """The centre of the element in the page's (and so the window's) coordinates."""
        self.session.wait_css(css, timeout=60)
        r = self.session.execute("const r = document.querySelector(arguments[0]).getBoundingClientRect();"
                                 "return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];", css)
        return r

    def click_at(self, point):
        self.run("mousemove", "--window", self.window, str(point[0]), str(point[1]), "click", "1")

    def click(self, css):
        self.click_at(self.center_of(css))

    def type(self, text):
        # Into the focused window, as the keyboard types: XTEST events, not sent events.
        self.run("type", "--delay", str(KEY_DELAY_MS), "--", text)


def value_of(session, css):
    return session.execute("const e = document.querySelector(arguments[0]); return e ? e.value : null;", css)


def wait_value(session, css, wanted, timeout=60.0):
    """Waits until the field holds `wanted`; fails naming what it holds."""
    deadline = time.monotonic() + timeout
    while True:
        value = value_of(session, css)
        if value == wanted:
            return
        if time.monotonic() > deadline:
            raise AssertionError(f"{css} holds {value!r}, typed {wanted!r}")
        time.sleep(0.1)




def saved_names(s):
    doc = s.invoke("get_unlocked_vault_cmd")["ok"] or {}
    return [e["name"] for e in doc.get("entries", []) if not e.get("deleted_at")]


def wait_saved(s, name, timeout=120.0):
    """Waits until the stored vault holds an entry of that name; fails naming what it holds."""
    deadline = time.monotonic() + timeout
    while True:
        names = saved_names(s)
        if name in names:
            return names
        if time.monotonic() > deadline:
            raise AssertionError(f"saved entries {names!r}, typed {name!r}")
        time.sleep(0.2)


@unittest.skipUnless(shutil.which("xdotool") and shutil.which("openbox") and shutil.which("stress-ng"),
                     "needs xdotool, openbox and stress-ng (scripts/setup.sh installs them)")
class Typing(unittest.TestCase):
    def test_editor_title_typed_right_after_opening_and_saved_at_once(self):
        titles = ["GitHub work account", "Bank of Ireland (joint)", "wifi @ home #2"]
        with Desktop() as desktop:
            s = desktop.session()
            s.wait_ready(timeout=60)
            register_by_commands(desktop, s, "typing@example.test", PASSWORD)
            x = X(desktop, s)
            try:
                x.activate_main_window()
                with CpuHog():
                    for title in titles:
                        # Open the editor, click its title and type at once: every key arrives.
                        x.click("[data-testid=new-item]")
                        x.click(".wb-editor input[name=name]")
                        x.type(title)
                        wait_value(s, ".wb-editor input[name=name]", title)
                        x.click("[data-testid=editor-save]")
                        wait_saved(s, title)
                    # Typing followed by a click on Save before the page has caught up.
                    x.click("[data-testid=new-item]")
                    x.click(".wb-editor input[name=name]")
                    save = x.center_of("[data-testid=editor-save]")
                    x.type("GitHub personal")
                    x.click_at(save)
                    names = wait_saved(s, "GitHub personal")
                s.screenshot("typed-and-saved")
                self.assertEqual(sorted(names), sorted(titles + ["GitHub personal"]))
            finally:
                x.close()

    def test_sign_up_fields_typed_and_clicked_through_at_once(self):
        email = "kelvo.typist@gmail.com"
        password = "Tr0ub4dor & 3 horses!"
        with Desktop() as desktop:
            s = desktop.session()
            s.wait_ready(timeout=60)
            x = X(desktop, s)
            try:
                x.activate_main_window()
                x.click(".auth-tab[data-tab=register]")
                fields = ["#reg-email", "#reg-password", "#reg-password-confirm"]
                spots = [x.center_of(css) for css in fields]
                proceed = x.center_of(".auth-card button[type=submit]")
                with CpuHog():
                    # Each field is clicked and typed into right after the one before, and
                    # "Continue" pressed right after the last key, as a quick user does.
                    for spot, text in zip(spots, [email, password, password]):
                        x.click_at(spot)
                        x.type(text)
                    x.click_at(proceed)
                    try:
                        s.wait_text("Show my Secret Key", "button", timeout=120)
                    except Exception:
                        held = {css: value_of(s, css) for css in fields}
                        error = s.execute("const e = document.querySelector('.auth-error');"
                                          "return e ? e.innerText : null;")
                        s.screenshot("sign-up-typed")
                        raise AssertionError(f"step 1 did not pass: {error!r}; fields hold {held!r}")
                # The values the form kept are the typed ones: back to step 1 and read them.
                s.click_text("Back", "button")
                for css, text in zip(fields, [email, password, password]):
                    wait_value(s, css, text)
                s.click_text("Continue", "button")
                s.click_text("Show my Secret Key", "button")
                s.wait_for("const el = document.querySelector('.recovery-key-value');"
                           "return el && /^[A-Z0-9]{5}-/.test(el.innerText.trim());", timeout=60)
                s.click(s.wait_css("input[name=recoveryConfirmed]"))
                s.click(s.wait_css(".auth-card button[type=submit]"))
                s.wait_css(".kelvo-app-shell", timeout=180)
                s.screenshot("signed-up")
                # The account is the typed e-mail, and the typed master password opens it.
                self.assertEqual(s.get_local_storage("kelvo_email"), email)
                path = s.invoke("get_default_vault_path_cmd")["ok"]
                s.lock()
                s.wait_for("return !document.querySelector('.kelvo-app-shell');", timeout=60)
                answer = s.invoke("unlock_cloud_vault_cmd", {
                    "email": email, "password": password, "serverUrl": desktop.cloud_url, "path": path})
                self.assertNotIn("err", answer)
            finally:
                x.close()


if __name__ == "__main__":
    main()
