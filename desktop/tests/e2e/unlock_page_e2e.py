#!/usr/bin/env python3
"""The unlock window's page against the real program and the development cloud service: its
states, its timed hide, what it sends to the native side, and both themes from the first paint.

The page's commands are counted by wrapping the page's fetch (the shim posts every command to
the IPC scheme's call address with it); events the native side has no trigger
for here (an extension's pairing request) are handed to the shim's own delivery function."""

import json
import subprocess
import time
import unittest
import urllib.request

from kelvo_e2e import Desktop, main

EMAIL = "unlock-page@example.test"
PASSWORD = "Correct-Horse-Battery-Staple-42!"

# Records [time in ms, command name] of every command the page sends from now on, and of every
# answer it gets.
RECORD_SCRIPT = """
if (!window.__sent) {
  const send = window.fetch;
  window.__sent = [];
  window.__answered = [];
  window.fetch = function (input, init) {
    const reply = send.apply(this, arguments);
    if (String(input) !== 'kelvo-ipc://localhost/call') return reply;
    const name = JSON.parse(init.body)[0];
    window.__sent.push([performance.now(), name]);
    reply.then(r => r.clone().arrayBuffer())
      .then(() => window.__answered.push([performance.now(), name]), () => {});
    return reply;
  };
}
window.__sent.length = 0;
window.__answered.length = 0;
return performance.now();
"""


# Records each state the page shows, as it is drawn: a brief one (the "syncing" of an unlock on
# a busy machine) is seen even when no poll happens to fall inside it.
STATES_SCRIPT = """
window.__states = [];
const note = () => {
  const el = document.querySelector('.unlock-window');
  const state = el ? el.dataset.state : null;
  const last = window.__states[window.__states.length - 1];
  if (last && last.state === state) return;
  const progress = document.querySelector('.unlock-progress');
  window.__states.push({state, progress: progress ? progress.innerText.trim() : null,
                        passwordField: !!document.querySelector('#unlock-password')});
};
if (window.__stateObserver) window.__stateObserver.disconnect();
window.__stateObserver = new MutationObserver(note);
window.__stateObserver.observe(document.body, {subtree: true, childList: true, attributes: true,
                                               characterData: true});
note();
"""


def shown_state(s, state, timeout=30.0):
    """The first record of `state` since STATES_SCRIPT ran, waiting for it to be shown."""
    return s.wait_for(f"return (window.__states || []).find(r => r.state === '{state}');", timeout)


def sent(s, name=None):
    calls = s.execute("return window.__sent || [];")
    return [c for c in calls if name is None or c[1] == name]


def answered(s, name):
    calls = s.execute("return window.__answered || [];")
    return [c[0] for c in calls if c[1] == name]


def deliver(s, event, payload=None):
    s.execute("window.__KELVO_DELIVER__(arguments[0], arguments[1]);", event, json.dumps(payload))


def deliver_pairing_until_shown(s, pairing_id):
    """A page just loaded may not listen yet, and hides its window soon after it finds the vault
    unlocked unless a pairing waits: the request goes in with every look until the page shows it."""
    s.wait_for("window.__KELVO_DELIVER__('pairing-request', JSON.stringify({pairing_id: arguments[0]}));"
               "const el = document.querySelector('.unlock-pairing-id');"
               "return !!el && el.textContent.includes(arguments[0]);".replace("arguments[0]", json.dumps(pairing_id)))


def login_requests(desktop):
    url = f"{desktop.cloud_url}/api/test/requests?method=POST&path=/api/auth/login/start"
    with urllib.request.urlopen(url, timeout=10) as r:
        return json.load(r)["count"]


def ok(answer):
    assert "ok" in answer, answer
    return answer["ok"]


def create_account(desktop, s):
    """Registers EMAIL on this device (the vault is then unlocked) and stores the e-mail as the
    main page does."""
    secret_key = ok(s.invoke("generate_secret_key_cmd", {}))
    path = ok(s.invoke("get_default_vault_path_cmd", {}))
    ok(s.invoke("register_user_cmd", {
        "email": EMAIL, "password": PASSWORD, "secretKey": secret_key, "serverUrl": desktop.cloud_url,
        "vaultPath": path, "saveRecoveryKit": False, "includeMasterPasswordInRecovery": False}))
    s.set_local_storage("kelvo_email", EMAIL)


def wake(desktop):
    """A second launch with the extension's switch, as the browser extension wakes the program:
    the running instance presents the unlock window (the vault is locked) and sends "unlock-focus"."""
    subprocess.run([desktop.program, "--extension-wake"], env=desktop.env, timeout=30, check=False,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def page_state(s):
    return s.execute("const el = document.querySelector('.unlock-window'); return el && el.dataset.state;")


def wait_state(s, state, timeout=30.0):
    s.wait_for(f"const el = document.querySelector('.unlock-window'); return !!el && el.dataset.state === '{state}';",
               timeout)


def error_text(s):
    return s.execute("const el = document.querySelector('.kelvo-error'); return el ? el.innerText.trim() : '';")


def wait_hidden(s, timeout=10.0):
    s.wait_for("return document.visibilityState === 'hidden';", timeout)


def submit(s, password):
    field = s.wait_css("#unlock-password")
    if password:
        s.type(field, password)
    else:
        s.clear(field)
    s.click(s.find(".unlock-submit"))


class UnlockPage(unittest.TestCase):
    def test_without_a_stored_email_setup_is_required_in_both_themes(self):
        with Desktop(cloud_args=("--test-hooks",)) as desktop:
            s = desktop.session(["--extension-wake"])
            s.wait_ready()
            wait_state(s, "setup-required")
            s.wait_text("Sign in to full KelvoVault once to set up this account on this device.")
            self.assertTrue(s.find(".unlock-open-app"))
            self.assertEqual(error_text(s), "")

            def prepare(session):
                wait_state(session, "setup-required")

            light, dark = s.screenshot_themes("setup-required", prepare)
            # The theme script runs before anything paints: the class is there while the page is
            # still parsing, and the background is the dark one once styled.
            s.set_local_storage("kelvo_theme", "dark")
            s.execute("document.documentElement.classList.remove('dark');")
            s.reload()
            self.assertTrue(s.execute("return document.documentElement.classList.contains('dark');"))
            self.assertEqual(s.execute("return getComputedStyle(document.body).colorScheme;"), "dark")
            for value in ("light", "Dark", ""):
                s.set_local_storage("kelvo_theme", value)
                s.reload()
                self.assertFalse(s.execute("return document.documentElement.classList.contains('dark');"))

    def test_already_unlocked_the_window_hides_after_900_ms(self):
        with Desktop(cloud_args=("--test-hooks",)) as desktop:
            s = desktop.session(["--extension-wake"])
            s.wait_ready()
            create_account(desktop, s)
            s.execute(RECORD_SCRIPT)
            deliver(s, "unlock-focus")
            wait_state(s, "done")
            s.wait_text("Vault unlocked.", ".unlock-state", exact=True)
            wait_hidden(s)
            asked = answered(s, "is_unlocked_cmd")[0]
            hides = sent(s, "hide_unlock_window_cmd")
            self.assertEqual(len(hides), 1)
            self.assertGreaterEqual(hides[0][0] - asked, 900)
            self.assertLess(hides[0][0] - asked, 2500)
            self.assertEqual(sent(s, "unlock_cloud_vault_cmd"), [])

    def test_blank_wrong_and_right_passwords(self):
        with Desktop(cloud_args=("--test-hooks",)) as desktop:
            s = desktop.session(["--extension-wake"])
            s.wait_ready()
            create_account(desktop, s)

            # Locked: the form with the account, the field focused.
            s.lock()
            deliver(s, "vault-locked")
            wait_state(s, "unlock")
            s.wait_text(EMAIL, ".unlock-account-email")
            s.wait_text("Enter your master password to unlock the vault.")
            s.wait_for("return !!document.activeElement && document.activeElement.id === 'unlock-password';", 5)

            def prepare_unlock(session):
                wait_state(session, "unlock")

            s.screenshot_themes("unlock", prepare_unlock)

            # Blank and all-blank passwords never reach the native side.
            s.execute(RECORD_SCRIPT)
            before = login_requests(desktop)
            for blank in ("", "   "):
                submit(s, blank)
                s.wait_text("Enter your master password.", ".kelvo-error")
                self.assertEqual(page_state(s), "unlock")
            self.assertEqual(sent(s, "unlock_cloud_vault_cmd"), [])
            self.assertEqual(login_requests(desktop), before)

            # A wrong password: the mapped message, the form again, the window stays.
            submit(s, PASSWORD + "x")
            s.wait_for("return document.querySelector('.unlock-window').dataset.state === 'unlock' && "
                       "!!document.querySelector('.kelvo-error') && "
                       "!document.querySelector('.kelvo-error').innerText.includes('Enter your master password');", 60)
            # The native text names the failed unwrap; the page shows its mapped message.
            self.assertEqual(error_text(s), "Email, master password, or Secret Key do not match this vault. Check all "
                                            "three fields or use \"Use another account\" and sign in again.")
            self.assertEqual(len(sent(s, "unlock_cloud_vault_cmd")), 1)
            self.assertEqual(s.execute("return document.visibilityState;"), "visible")
            self.assertEqual(sent(s, "hide_unlock_window_cmd"), [])

            def prepare_error(session):
                wait_state(session, "unlock")
                submit(session, PASSWORD + "x")
                session.wait_for("return !!document.querySelector('.kelvo-error');", 60)

            s.screenshot_themes("unlock-wrong-password", prepare_error)

            # The right one: "syncing" while the service is slow, then "done", hidden after 1,400 ms.
            s.reload()
            wait_state(s, "unlock")
            # The unlock waits for the service's vault answers: slow them down to see "syncing".
            desktop.slow_vault_answers(2000)
            s.execute(RECORD_SCRIPT)
            s.execute(STATES_SCRIPT)
            submit(s, PASSWORD)
            syncing = shown_state(s, "syncing")
            self.assertEqual(syncing["progress"], "Unlocking vault...")
            self.assertFalse(syncing["passwordField"])
            s.screenshot("syncing-light", settle=False)
            wait_state(s, "done", 60)
            # Then hidden, 1,400 ms after the unlock answered (the message may already tell of the
            # sync that follows the unlock).
            wait_hidden(s)
            self.assertTrue(ok(s.invoke("is_unlocked_cmd", {})))
            self.assertEqual(error_text(s), "")
            unlocked_at = answered(s, "unlock_cloud_vault_cmd")[0]
            hides = sent(s, "hide_unlock_window_cmd")
            self.assertEqual(len(hides), 1)
            self.assertGreaterEqual(hides[0][0] - unlocked_at, 1400)
            self.assertLess(hides[0][0] - unlocked_at, 3000)

    def test_a_pending_pairing_waits_for_the_user(self):
        with Desktop(cloud_args=("--test-hooks",)) as desktop:
            s = desktop.session(["--extension-wake"])
            s.wait_ready()
            create_account(desktop, s)

            # While locked the request is only kept.
            s.lock()
            s.execute(RECORD_SCRIPT)
            deliver(s, "vault-locked")
            wait_state(s, "unlock")
            deliver(s, "pairing-request", {"pairing_id": "pair-old"})
            deliver(s, "pairing-request", {"pairing_id": "pair-1234"})
            time.sleep(0.3)
            self.assertEqual(s.execute("return document.querySelector('.unlock-pairing');"), None)

            submit(s, PASSWORD)
            wait_state(s, "done", 60)
            s.wait_text("pair-1234", ".unlock-pairing-id")
            self.assertEqual(len(s.find_all(".unlock-pairing-id")), 1)
            s.screenshot("pairing-light")
            # Well past the 1,400 ms hide: nothing approved, still on screen.
            time.sleep(2.5)
            self.assertEqual(sent(s, "approve_bridge_pairing_cmd"), [])
            self.assertEqual(sent(s, "hide_unlock_window_cmd"), [])
            self.assertEqual(s.execute("return document.visibilityState;"), "visible")

            # Approve: exactly one approval of the newest id (its failure is ignored), then hidden
            # 900 ms after the choice.
            s.click_text("Approve", "button")
            wait_hidden(s)
            approvals = sent(s, "approve_bridge_pairing_cmd")
            self.assertEqual(len(approvals), 1)
            hides = sent(s, "hide_unlock_window_cmd")
            self.assertEqual(len(hides), 1)
            self.assertGreaterEqual(hides[0][0] - approvals[0][0], 850)
            self.assertEqual(error_text(s), "")

    def test_pairing_confirmation_in_the_dark_theme_and_cancel(self):
        with Desktop(cloud_args=("--test-hooks",)) as desktop:
            s = desktop.session(["--extension-wake"])
            s.wait_ready()
            create_account(desktop, s)
            s.set_local_storage("kelvo_theme", "dark")
            s.reload()
            s.execute(RECORD_SCRIPT)
            deliver_pairing_until_shown(s, "pair-dark")
            deliver(s, "unlock-focus")
            wait_state(s, "done")
            s.wait_text("pair-dark", ".unlock-pairing-id")
            s.screenshot("pairing-dark")
            time.sleep(1.2)
            self.assertEqual(sent(s, "hide_unlock_window_cmd"), [])
            s.click_text("Cancel", "button")
            wait_hidden(s)
            self.assertEqual(sent(s, "approve_bridge_pairing_cmd"), [])

    def test_sync_events_change_only_the_message(self):
        with Desktop(cloud_args=("--test-hooks",)) as desktop:
            s = desktop.session(["--extension-wake"])
            s.wait_ready()
            create_account(desktop, s)
            # A pending pairing keeps the window up, whatever the timers do.
            deliver(s, "pairing-request", {"pairing_id": "keep-open"})
            deliver(s, "unlock-focus")
            wait_state(s, "done")
            for payload, text in (("syncing", "Syncing vault..."), ("offline", "Vault unlocked. Sync is offline."),
                                  ("synced", "Ready. The extension can use the vault.")):
                deliver(s, "sync-status", payload)
                s.wait_text(text, ".unlock-state", exact=True)
                self.assertEqual(page_state(s), "done")
            deliver(s, "sync-status", "something-else")
            deliver(s, "vault-synced")
            s.wait_text("Ready. The extension can use the vault.", ".unlock-state", exact=True)

            s.set_local_storage("kelvo_locale", "pt")
            s.reload()
            deliver_pairing_until_shown(s, "keep-open")
            deliver(s, "unlock-focus")
            wait_state(s, "done")
            s.wait_text("Cofre desbloqueado.", ".unlock-state", exact=True)
            s.screenshot("done-pt-light")


if __name__ == "__main__":
    main()
