#!/usr/bin/env python3
"""The main page against the real program and the development cloud service: registration in
three steps, lock and unlock, the blocked-vault box, a second device paired through the pairing
screen, the save pipeline when a save fails, the focus sync's spacing, locale and theme."""

import json
import os
import re
import shutil
import time
import unittest
import urllib.request

from kelvo_e2e import Desktop, main

PASSWORD = "correct horse battery staple 42!"
SECRET_KEY_RE = re.compile(r"^[A-Z0-9]{5}(-[A-Z0-9]{5}){7}$")

UNLOCKED = """
return !document.querySelector('.auth-shell') && !document.querySelector('.locked-screen')
    && !!document.querySelector('.kelvo-root') && document.querySelector('.kelvo-root').children.length > 0;
"""

# The locked screen's card lies inside the window and the page does not scroll.
FITS = """
const r = document.querySelector('.locked-screen .unlock-panel').getBoundingClientRect();
return r.top >= 0 && r.bottom <= window.innerHeight
    && document.documentElement.scrollHeight <= window.innerHeight;
"""
SIZES = """
const r = document.querySelector('.locked-screen .unlock-panel').getBoundingClientRect();
return {top: r.top, bottom: r.bottom, window: window.innerHeight, page: document.documentElement.scrollHeight};
"""

DARK = "document.documentElement.classList.add('dark');"
LIGHT = "document.documentElement.classList.remove('dark');"


def text(s, css):
    return s.execute("const el = document.querySelector(arguments[0]); return el ? el.innerText.trim() : null;", css)


def shots(s, name):
    """The current screen in both themes without leaving it (the class the theme script sets)."""
    s.execute(LIGHT)
    s.screenshot(f"{name}-light")
    s.execute(DARK)
    s.screenshot(f"{name}-dark")
    s.execute(LIGHT)


def register(desktop, s, email, screenshots=False):
    """Creates the account through the three steps; returns the Secret Key shown."""
    s.wait_css(".auth-card")
    s.click(s.wait_css(".auth-tab[data-tab=register]"))
    s.type("#reg-email", email)
    s.type("#reg-password", PASSWORD)
    s.type("#reg-password-confirm", PASSWORD + "x")
    s.click_text("Continue", "button")
    s.wait_text("As senhas não coincidem.", ".auth-error")
    s.type("#reg-password-confirm", PASSWORD)
    if screenshots:
        shots(s, "register-step1")
    s.click_text("Continue", "button")
    s.wait_text("Show my Secret Key", "button")
    if screenshots:
        shots(s, "register-step2")
    s.click_text("Show my Secret Key", "button")
    key = s.wait_for("const el = document.querySelector('.recovery-key-value');"
                     "return el && /^[A-Z0-9]{5}-/.test(el.innerText.trim()) ? el.innerText.trim() : null;")
    if screenshots:
        shots(s, "register-step3")
    # The Recovery Kit through the save dialog: the test dialog answers with a file in its folder.
    s.click(s.wait_css(".recovery-key-panel button"))
    s.wait_text("Recovery Kit exported.", ".auth-error")
    kit = desktop.read_saved(f"kelvovault-recovery-kit-{email}.html")
    assert kit is not None, "no Recovery Kit file was written"
    kit = kit.decode()
    assert email in kit and key in kit, "the Recovery Kit lacks the e-mail or the Secret Key"
    assert PASSWORD not in kit, "the master password went into the kit without being asked for"
    s.click(s.wait_css("input[name=recoveryConfirmed]"))
    s.click(s.wait_css(".auth-card button[type=submit]"))
    s.wait_for(UNLOCKED, timeout=90)
    return key


def add_entry(s, name):
    s.click(s.wait_css("[data-testid=new-item]"))
    s.type(".wb-input[name=name]", name)
    s.click(s.wait_css("[data-testid=editor-save]"))
    s.wait_text(name)


def wait_program_gone(device, timeout=30):
    """Waits until the device's program has exited, so a restart does not meet the old instance
    (its single-instance guard would take the new start over)."""
    marker = f"HOME={device.home}".encode()
    deadline = time.monotonic() + timeout
    while True:
        alive = False
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    if b"kelvovault" not in f.read().split(b"\0")[0]:
                        continue
                with open(f"/proc/{pid}/environ", "rb") as f:
                    alive = alive or marker in f.read().split(b"\0")
            except OSError:
                continue
        if not alive:
            return
        if time.monotonic() > deadline:
            raise AssertionError("the program did not exit")
        time.sleep(0.2)


def vault_path(s):
    return s.invoke("get_default_vault_path_cmd", {})["ok"]


def request_count(desktop, method, path):
    url = f"{desktop.cloud_url}/api/test/requests?method={method}&path={urllib.request.quote(path)}"
    with urllib.request.urlopen(url, timeout=10) as resp:
        return json.loads(resp.read())["count"]


# Counts the commands the page sends, by name, with when each was sent and answered (ms of the
# page clock). Installed on the page's fetch, which the command layer posts its calls with.
COUNT_CALLS = """
if (!window.__kelvoCalls) {
  window.__kelvoCalls = [];
  const send = window.fetch;
  window.fetch = function (input, init) {
    const reply = send.apply(this, arguments);
    if (String(input) !== 'kelvo-ipc://localhost/call') return reply;
    const body = init && typeof init.body === 'string' ? init.body.slice(0, 200) : '';
    const m = /^\\["([^"]+)"/.exec(body);
    const call = { name: m ? m[1] : null, sent: performance.now(), answered: null };
    window.__kelvoCalls.push(call);
    const done = () => { call.answered = performance.now(); };
    reply.then(r => r.clone().arrayBuffer()).then(done, done);
    return reply;
  };
}
return true;
"""
CALLS = "return window.__kelvoCalls.filter(c => c.name && !c.name.startsWith('plugin:'));"


def revision_requests_settled(desktop):
    """True once no revision check reached the service for three seconds (the syncs are done)."""
    before = request_count(desktop, "GET", "/api/vault/revision")
    time.sleep(3)
    return before == request_count(desktop, "GET", "/api/vault/revision")


class MainPage(unittest.TestCase):
    def test_register_lock_unlock_locale_and_theme(self):
        with Desktop(cloud_args=["--test-hooks"]) as desktop:
            s = desktop.session()
            s.wait_ready()
            s.wait_css(".auth-card")
            shots(s, "onboarding-login")
            s.click(s.wait_css(".auth-tab[data-tab=pair]"))
            s.wait_css("#auth-pairing")
            shots(s, "onboarding-pair")
            email = "reg@example.test"
            register(desktop, s, email, screenshots=True)
            self.assertEqual(s.get_local_storage("kelvo_email"), email)
            self.assertEqual(s.get_local_storage("kelvo_vault_path"), vault_path(s))
            self.assertEqual(s.invoke("is_unlocked_cmd"), {"ok": True})
            shots(s, "unlocked")

            # Consent: an agent's credential request opens with "Approve once" focused, never
            # "Always approve"; an extension pairing waits for the user.
            request = {"agent_id": "a1", "agent_name": "Build bot", "args": ["deploy", "--prod"],
                       "command": "make", "created_at": 0, "cwd": "/srv/app", "domain": None,
                       "entry_ref": "Deploy key", "env_keys": [], "request_id": "r-1"}
            s.invoke("plugin:event|emit", {"event": "agent-request", "payload": request})
            s.wait_css(".kelvo-dialog .consent-once")
            s.wait_for("return document.activeElement && document.activeElement.classList.contains('consent-once');")
            self.assertIn("make deploy --prod", text(s, ".agent-consent-details"))
            shots(s, "consent-agent-request")
            s.click_text("Cancel", ".kelvo-dialog button")
            s.wait_for("return !document.querySelector('.kelvo-dialog .consent-once');")
            s.invoke("plugin:event|emit", {"event": "pairing-request", "payload": {"pairing_id": "ext-1"}})
            s.wait_text("ext-1", ".kelvo-dialog")
            # A request that names no origin comes from a program on this computer.
            self.assertIn("Requested by local program", text(s, ".kelvo-dialog"))
            shots(s, "consent-extension-pairing")
            s.click_text("Cancel", ".kelvo-dialog button")
            s.wait_for("return !document.querySelector('.kelvo-dialog');")

            # Lock: the native event brings the locked screen (device ready).
            s.lock(click="[data-testid=lock]")
            s.wait_css(".locked-screen")
            self.assertIn(email, text(s, ".unlock-account-email"))
            # The field takes the focus once the fresh page has painted it.
            s.wait_for("return document.activeElement && document.activeElement.id === 'unlock-password';")
            s.screenshot_themes("locked", prepare=lambda x: x.wait_css(".locked-screen"))

            # A wrong password gives the mapped message, never the native text.
            s.type("#unlock-password", "not the password")
            s.click(s.wait_css(".unlock-submit"))
            err = s.wait_css(".locked-screen .auth-error")
            self.assertIn("do not match", s.text_of(err))
            self.assertEqual(s.invoke("is_unlocked_cmd"), {"ok": False})
            s.type("#unlock-password", PASSWORD)
            s.click(s.wait_css(".unlock-submit"))
            s.wait_for(UNLOCKED, timeout=60)

            # Locale: switched live through the shared module, the page rewrites itself; it persists.
            s.lock()
            s.wait_css(".locked-screen")
            self.assertEqual(text(s, ".unlock-panel-heading h1"), "Vault locked")
            s.execute_async(
                "const done = arguments[0];"
                "const url = [...document.querySelectorAll('link[rel=modulepreload], script[type=module]')]"
                "  .map(l => l.href || l.src).find(h => h && h.includes('/assets/shared-'));"
                "import(url).then(m => { m.setLocale('pt'); done(true); }, e => done(String(e)));")
            s.wait_for("return document.querySelector('.unlock-panel-heading h1').innerText.trim() === 'Cofre bloqueado';")
            self.assertEqual(s.execute("return document.documentElement.lang;"), "pt-BR")
            self.assertEqual(s.get_local_storage("kelvo_locale"), "pt")

            # Theme and locale survive a restart of the program.
            s.set_local_storage("kelvo_theme", "dark")
            s.close()
            wait_program_gone(desktop.device)
            s = desktop.session()
            s.wait_ready()
            s.wait_css(".locked-screen")
            self.assertTrue(s.execute("return document.documentElement.classList.contains('dark');"))
            s.wait_for("return document.querySelector('.unlock-panel-heading h1').innerText.trim() === 'Cofre bloqueado';")
            s.set_local_storage("kelvo_theme", "light")

    def test_blocked_vault_export_and_replace_from_remote(self):
        with Desktop() as desktop:
            s = desktop.session()
            s.wait_ready()
            email = "blocked@example.test"
            register(desktop, s, email)
            path = vault_path(s)
            s.lock()
            s.wait_css(".locked-screen")
            s.close()
            wait_program_gone(desktop.device)
            garbage = b"this is not a vault file\n"
            with open(path, "wb") as f:
                f.write(garbage)

            s = desktop.session()
            s.wait_ready()
            s.type("#unlock-password", PASSWORD)
            s.click(s.wait_css(".unlock-submit"))
            box = s.wait_css(".auth-blocked", timeout=60)
            self.assertNotIn("LOCAL_VAULT_BLOCKED", s.text_of(box))
            self.assertTrue(text(s, ".auth-blocked-reason"))
            # The box's title once on the screen, and the card whole inside the window.
            title = text(s, ".auth-blocked-title")
            self.assertEqual(s.execute("return document.querySelector('.locked-screen').innerText"
                                       ".split(arguments[0]).length - 1;", title), 1)
            shots(s, "locked-blocked")
            self.assertTrue(s.execute(FITS), s.execute(SIZES))

            # Way out 1: the encrypted file as it is, through the save dialog.
            s.click(s.wait_css(".auth-blocked-actions button:first-child"))
            s.wait_css(".locked-screen .auth-status")
            self.assertEqual(desktop.read_saved(email), garbage)

            # Way out 2: replace from the cloud copy with a backup; the password is typed in the page.
            s.click(s.wait_css(".auth-blocked-actions button:nth-child(2)"))
            s.wait_css("#auth-replace-password")
            shots(s, "locked-blocked-replace")
            self.assertTrue(s.execute(FITS), s.execute(SIZES))
            s.type("#auth-replace-password", PASSWORD)
            s.click(s.wait_css(".auth-blocked-replace button[type=submit]"))
            s.wait_text("Local vault replaced with the cloud copy.", ".auth-error", timeout=60)
            self.assertFalse(s.execute("return !!document.querySelector('.auth-blocked');"))
            s.type("#unlock-password", PASSWORD)
            s.click(s.wait_css(".unlock-submit"))
            s.wait_for(UNLOCKED, timeout=60)

    def test_second_device_pairs_and_both_see_the_same_entries(self):
        with Desktop(cloud_args=["--test-hooks"]) as desktop:
            s1 = desktop.session()
            s1.wait_ready()
            email = "pair@example.test"
            secret_key = register(desktop, s1, email)
            add_entry(s1, "Shared mailbox")

            offer = s1.invoke("create_pairing_cmd", {"deviceName": "Laptop"})["ok"]
            device2 = desktop.add_device("device2")
            s2 = device2.session()
            s2.wait_ready()
            s2.click(s2.wait_css(".auth-tab[data-tab=pair]"))
            s2.type("#auth-email", email)
            s2.type("#auth-pairing", offer["qr_payload"])
            # Waiting before the approval: the card switches to the unlock step once approved, which
            # asks for the Secret Key this new device does not hold yet.
            s2.click(s2.wait_css(".auth-wait"))
            s2.wait_css(".auth-wait[disabled]")
            self.assertEqual(s1.invoke("approve_pairing_cmd", {"pairingId": offer["pairing_id"]}), {"ok": None})
            s2.wait_for("return !document.querySelector('#auth-pairing') && !!document.querySelector('#auth-secret-key');",
                        timeout=30)

            # A fresh pairing taken over with the pair form itself: accept, pull and unlock.
            offer = s1.invoke("create_pairing_cmd", {"deviceName": "Laptop"})["ok"]
            self.assertEqual(s1.invoke("approve_pairing_cmd", {"pairingId": offer["pairing_id"]}), {"ok": None})
            s2.click(s2.wait_css(".auth-tab[data-tab=pair]"))
            s2.type("#auth-pairing", offer["pairing_id"])
            s2.type("#auth-password", PASSWORD)
            s2.type("#auth-secret-key", secret_key)
            s2.click(s2.wait_css(".auth-card button[type=submit]"))
            s2.wait_text("whole pairing code", ".auth-error")  # an id alone is not enough
            s2.type("#auth-pairing", offer["qr_payload"])
            s2.click(s2.wait_css(".auth-card button[type=submit]"))
            s2.wait_for(UNLOCKED, timeout=90)
            s2.wait_text("Shared mailbox")

            # An entry added on the second device reaches the first through sync.
            add_entry(s2, "Second device note")
            deadline = time.monotonic() + 60
            while True:
                s1.invoke("sync_vault_cmd", {"email": email, "password": None, "secretKey": None,
                                             "serverUrl": desktop.cloud_url, "path": vault_path(s1),
                                             "force": True})
                s1.execute("window.dispatchEvent(new Event('focus'));")
                names = [e["name"] for e in (s1.invoke("get_unlocked_vault_cmd")["ok"] or {}).get("entries", [])]
                if "Second device note" in names:
                    break
                self.assertLess(time.monotonic(), deadline, f"the first device never saw the entry: {names}")
                time.sleep(1)

    def test_failed_save_stays_unsaved_and_focus_sync_is_spaced(self):
        with Desktop(cloud_args=["--test-hooks"]) as desktop:
            s = desktop.session()
            s.wait_ready()
            email = "save@example.test"
            register(desktop, s, email)
            add_entry(s, "Kept entry")

            # Two focuses within 15 s start one sync: one revision check at the service.
            def quiet():
                before = request_count(desktop, "GET", "/api/vault/revision")
                time.sleep(3)
                return before == request_count(desktop, "GET", "/api/vault/revision")
            deadline = time.monotonic() + 60
            while not quiet():
                self.assertLess(time.monotonic(), deadline, "the background syncs never settled")
            before = request_count(desktop, "GET", "/api/vault/revision")
            s.execute("window.dispatchEvent(new Event('focus'));")
            time.sleep(3)
            s.execute("window.dispatchEvent(new Event('focus'));")
            time.sleep(3)
            self.assertEqual(request_count(desktop, "GET", "/api/vault/revision") - before, 1)

            # The service stopped and the vault file unwritable (a directory stands in its place:
            # the tests run as root, for whom permission bits do not stop a write).
            path = vault_path(s)
            desktop.stop_cloud()
            shutil.move(path, path + ".moved")
            os.mkdir(path)
            add_entry(s, "Edit while broken")
            s.wait_text("Save failed", "[data-testid=status]")
            native = {e["name"] for e in s.invoke("get_unlocked_vault_cmd")["ok"]["entries"]}
            self.assertNotIn("Edit while broken", native)
            # A refresh from the native side (which lacks the edit) does not replace it on the page.
            self.assertEqual(s.invoke("plugin:event|emit", {"event": "vault-synced", "payload": None}), {"ok": None})
            time.sleep(2)
            s.wait_text("Edit while broken")
            s.wait_text("Kept entry")
            s.wait_text("Save failed", "[data-testid=status]")

            # Mended: the next refresh saves the page's edits again instead of dropping them.
            os.rmdir(path)
            shutil.move(path + ".moved", path)
            desktop.start_cloud()
            s.invoke("plugin:event|emit", {"event": "vault-synced", "payload": None})
            deadline = time.monotonic() + 20
            while "Edit while broken" not in {e["name"] for e in s.invoke("get_unlocked_vault_cmd")["ok"]["entries"]}:
                self.assertLess(time.monotonic(), deadline, "the unsaved edit never reached the native side")
                time.sleep(0.5)
            add_entry(s, "After mend")
            doc = s.invoke("get_unlocked_vault_cmd")["ok"]
            names = {e["name"] for e in doc["entries"]}
            self.assertTrue({"Kept entry", "Edit while broken", "After mend"} <= names, names)

    def test_unlock_and_focus_sync_fetch_the_vault_only_when_needed(self):
        with Desktop(cloud_args=["--test-hooks"]) as desktop:
            s = desktop.session()
            s.wait_ready()
            register(desktop, s, "fetch@example.test")
            add_entry(s, "Counted entry")
            s.lock()
            s.wait_css(".locked-screen")
            s.execute(COUNT_CALLS)

            # Unlock: the unlock command answers the document; "vault-unlocked", emitted while it
            # runs, fetches nothing more. The post-unlock sync may still announce a refresh.
            s.type("#unlock-password", PASSWORD)
            s.click(s.wait_css(".unlock-submit"))
            s.wait_for(UNLOCKED, timeout=60)
            s.wait_text("Counted entry")
            deadline = time.monotonic() + 60
            while not revision_requests_settled(desktop):
                self.assertLess(time.monotonic(), deadline, "the post-unlock sync never settled")
            s.wait_for("return window.__kelvoCalls.every(c => c.answered !== null);")
            calls = s.execute(CALLS)
            unlock = [c for c in calls if c["name"] == "unlock_cloud_vault_cmd"]
            fetches = [c for c in calls if c["name"] == "get_unlocked_vault_cmd"]
            print(f"whole-document fetches per unlock: {len(fetches)}", flush=True)
            self.assertEqual(len(unlock), 1, calls)
            during = [c for c in fetches if c["sent"] < unlock[0]["answered"]]
            self.assertEqual(during, [], "the page fetched the document the unlock was answering")
            self.assertLessEqual(len(fetches), 1, calls)

            # A focus sync with nothing to sync: its answer is the document; no fetch follows.
            s.execute("window.__kelvoCalls.length = 0;")
            s.wait_for("window.dispatchEvent(new Event('focus'));"
                       "return window.__kelvoCalls.some(c => c.name === 'sync_vault_cmd' && c.answered !== null);",
                       timeout=60)
            deadline = time.monotonic() + 60
            while not revision_requests_settled(desktop):
                self.assertLess(time.monotonic(), deadline, "the focus sync never settled")
            calls = s.execute(CALLS)
            fetches = [c for c in calls if c["name"] == "get_unlocked_vault_cmd"]
            print(f"whole-document fetches per focus sync: {len(fetches)}", flush=True)
            self.assertEqual(fetches, [], calls)
            s.wait_text("Counted entry")


if __name__ == "__main__":
    main()
