#!/usr/bin/env python3
"""End-to-end test of the settings dialog on the real program with two devices of one account
against the development cloud service: "Sync now" brings the other device's change, a pairing code
made on the devices tab lets a second device join and keep its Secret Key, devices are listed and
revoked, the master password changes and the second device unlocks with the new one alone, updates, language, start at
login, the browser extension's token, and the account's removal from this device. Screenshots
of every tab in both themes."""

import os
import subprocess
import sys
import time
import unittest
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kelvo_e2e import HOLD_MINUTE_TIMERS, Desktop, main, register_by_commands  # noqa: E402

PASSWORD = "correct horse battery staple 42"
NEW_PASSWORD = "a whole new master password 77"
EMAIL = "settings@example.test"
UNLOCKED = """
return !document.querySelector('.auth-shell') && !document.querySelector('.locked-screen')
    && !!document.querySelector('.kelvo-app-shell');
"""

# Fires the minute timers that the harness's HOLD_MINUTE_TIMERS held back.
FIRE_MINUTE_TIMERS = """
const done = arguments[0];
const held = window.__heldTimers.splice(0);
held.forEach(f => f());
done(held.length);
"""


def message(s):
    return s.execute("const m = document.querySelector('[data-testid=settings-message]');"
                     "return m ? m.textContent.trim() : null;")


def open_settings(s, tab):
    if not s.execute("return !!document.querySelector('.kelvo-dialog .wb-settings-tabs');"):
        s.click(s.wait_css(".kelvo-sidebar button[aria-label='Settings']"))
    s.click(s.wait_css(f".wb-settings-tabs [data-tab={tab}]"))
    s.wait_for(f"return document.querySelector('.wb-settings-tabs [data-tab={tab}]')"
               ".getAttribute('aria-selected') === 'true';")


def shots(s, name):
    # The dialog's state lives in the page, so the theme changes without a reload.
    for theme in ("light", "dark"):
        s.execute("document.documentElement.classList.toggle('dark', arguments[0]);", theme == "dark")
        s.screenshot(f"{name}-{theme}")
    s.execute("document.documentElement.classList.remove('dark');")


def unlock_locked(s, password):
    s.type("#unlock-password", password)
    s.click(s.wait_css(".unlock-submit"))
    s.wait_for(UNLOCKED, timeout=120)


def clipboard(desktop):
    out = subprocess.run(["xclip", "-o", "-selection", "clipboard"], env=desktop.env, capture_output=True,
                         text=True, timeout=10)
    return out.stdout if out.returncode == 0 else None


def device_rows(s):
    return s.execute("return [...document.querySelectorAll('.wb-device-row')].map(r => r.dataset.deviceId);")


def wait_idle(s, css):
    s.wait_for(f"const b = document.querySelector({css!r}); return !!b && !b.disabled;")


def entry(name):
    return {"id": str(uuid.uuid4()), "vault_id": "personal", "name": name, "category": "Login",
            "username": "ana", "password": "Bright-Cedar-Window-34", "secret_key": None, "totp_secret": None,
            "url": None, "notes": None, "favorite": False, "identity": None,
            "updated_at": "2026-01-01T00:00:00Z", "deleted_at": None}


class Settings(unittest.TestCase):
    def test_every_tab_with_a_second_device(self):
        with Desktop() as desktop:
            s1 = desktop.session()
            s1.wait_ready()
            # The page knows the account's address as after a sign-in on it.
            s1.set_local_storage("kelvo_email", EMAIL)
            key = register_by_commands(desktop, s1, EMAIL, PASSWORD)

            open_settings(s1, "sync")
            shots(s1, "settings-sync")

            # Devices: this one is listed; a pairing code is made and approved on the tab.
            open_settings(s1, "devices")
            s1.wait_css(".wb-device-row")
            self.assertEqual(len(device_rows(s1)), 1)
            s1.click(s1.wait_text("Add a device", css=".wb-settings-pane button"))
            code = s1.text_of(s1.wait_css("[data-testid=pairing-code]")).strip()
            self.assertTrue(code)
            shots(s1, "settings-devices-code")
            s1.click(s1.wait_text("Approve device", css=".wb-pairing-box button"))
            s1.wait_for("const m = document.querySelector('[data-testid=settings-message]');"
                        "return !!m && m.textContent.trim() === 'Device approved.';")
            self.assertFalse(s1.find_all("[data-testid=pairing-code]"))

            # The second device pastes the code on its pairing tab and joins.
            d2 = desktop.add_device("device2")
            s2 = d2.session()
            s2.wait_ready()
            s2.click(s2.wait_css(".auth-tab[data-tab=pair]"))
            s2.type("#auth-email", EMAIL)
            s2.type("#auth-pairing", code)
            s2.type("#auth-password", PASSWORD)
            s2.type("#auth-secret-key", key)
            s2.click(s2.wait_css(".auth-card button[type=submit]"))
            s2.wait_for(UNLOCKED, timeout=120)

            # Both devices are listed now.
            open_settings(s1, "sync")
            open_settings(s1, "devices")
            s1.wait_for("return document.querySelectorAll('.wb-device-row').length === 2;")
            shots(s1, "settings-devices")

            # "Sync now" brings a change the second device made.
            doc = s2.invoke("get_unlocked_vault_cmd")["ok"]
            doc["entries"] = doc.get("entries", []) + [entry("From the second device")]
            self.assertNotIn("err", s2.invoke("save_vault_cmd", {"vault": doc}))
            path2 = s2.invoke("get_default_vault_path_cmd")["ok"]
            synced = s2.invoke("sync_vault_cmd", {"email": EMAIL, "password": None, "secretKey": None,
                                                  "serverUrl": desktop.cloud_url, "path": path2, "force": True})
            self.assertNotIn("err", synced)
            open_settings(s1, "sync")
            s1.click(s1.wait_text("Sync now", css=".wb-settings-pane button"))
            s1.wait_for("return [...document.querySelectorAll('.kelvo-entry-row .wb-row-name')]"
                        ".some(e => e.textContent === 'From the second device');", timeout=120)
            self.assertIsNone(message(s1))

            # The joined device kept the Secret Key typed on its pairing form: after a lock the
            # master password alone unlocks it.
            s2.lock()
            s2.wait_css(".locked-screen")
            self.assertFalse(s2.find_all("#auth-secret-key"))
            unlock_locked(s2, PASSWORD)
            s2.lock()
            s2.wait_css(".locked-screen")

            # Master password: a mismatch is refused in the page, a wrong current password by the
            # service, the right one changes it.
            open_settings(s1, "security")
            fields = s1.find_all("[data-testid=password-change] input.kelvo-input")
            self.assertEqual(len(fields), 3)

            def change(current, new, confirm):
                for f, value in zip(fields, (current, new, confirm)):
                    s1.clear(f)
                    s1.type_into(f, value)
                s1.click(s1.find("[data-testid=password-change] button[type=submit]"))

            change(PASSWORD, NEW_PASSWORD, NEW_PASSWORD + "x")
            self.assertEqual(message(s1), "The passwords do not match.")
            change("not the password", NEW_PASSWORD, NEW_PASSWORD)
            s1.wait_for("const m = document.querySelector('[data-testid=settings-message]');"
                        "return !!m && m.getAttribute('role') === 'alert' && m.textContent.trim() !== '';",
                        timeout=120)
            shots(s1, "settings-security-error")
            change(PASSWORD, NEW_PASSWORD, NEW_PASSWORD)
            s1.wait_text("Master password updated.", css="[data-testid=status]", timeout=120)
            self.assertEqual(s1.execute("return [...document.querySelectorAll("
                                        "'[data-testid=password-change] input.kelvo-input')].map(i => i.value);"),
                             ["", "", ""])
            self.assertIsNone(message(s1))

            # The second device unlocks with the new password alone, still without its Secret Key.
            unlock_locked(s2, NEW_PASSWORD)

            # Revoking the second device takes it off the list.
            open_settings(s1, "devices")
            s1.wait_for("return document.querySelectorAll('.wb-device-row').length === 2;")
            listed = s1.invoke("list_devices_cmd")["ok"]
            self.assertEqual(len(listed), 2, listed)
            # The second device is the one trusted last.
            second = sorted(listed, key=lambda d: d["trusted_at"])[1:]
            s1.click(s1.find(f".wb-device-row[data-device-id='{second[0]['id']}'] button"))
            s1.wait_for("return document.querySelectorAll('.wb-device-row').length === 1;")
            self.assertNotIn(second[0]["id"], device_rows(s1))
            revoked = [d for d in s1.invoke("list_devices_cmd")["ok"] if d["id"] == second[0]["id"]]
            self.assertTrue(revoked and revoked[0].get("revoked_at"))

            # Extension: the bridge token comes masked and shows on request; its copy is cleared
            # when the minute is over (the page's one-minute timers are held and fired here).
            s1.execute(HOLD_MINUTE_TIMERS)
            open_settings(s1, "extension")
            token_field = "[data-testid=bridge-token]"
            s1.wait_for(f"return document.querySelector('{token_field}').value !== '';")
            token = s1.invoke("get_bridge_token_cmd")["ok"]
            self.assertEqual(s1.execute(f"return document.querySelector('{token_field}').value;"), token)
            self.assertEqual(s1.execute(f"return document.querySelector('{token_field}').type;"), "password")
            self.assertEqual(s1.text_of(s1.find(".wb-hint-box .wb-host")), "127.0.0.1:37421")
            shots(s1, "settings-extension")
            s1.click(s1.find(".wb-token-field .kelvo-password-toggle"))
            s1.wait_for(f"return document.querySelector('{token_field}').type === 'text';")
            shots(s1, "settings-extension-revealed")
            s1.click(s1.find(".wb-token-field .kelvo-password-toggle"))
            s1.wait_for(f"return document.querySelector('{token_field}').type === 'password';")

            probe = s1.invoke("write_clipboard_cmd", {"text": "probe"})
            self.assertNotIn("err", probe)
            s1.click(s1.find("[data-testid=copy-bridge-token]"))
            s1.wait_text("Copied", css="[data-testid=copy-bridge-token]")
            self.assertEqual(clipboard(desktop), token)
            self.assertIsNone(message(s1))
            s1.wait_for("return window.__heldTimers.length === 1;")
            self.assertEqual(s1.execute_async(FIRE_MINUTE_TIMERS), 1)
            deadline = time.monotonic() + 30
            while clipboard(desktop) not in ("", None) and time.monotonic() < deadline:
                time.sleep(0.2)
            self.assertIn(clipboard(desktop), ("", None))

            # Updates: this build has no update service, so it is up to date.
            open_settings(s1, "updates")
            s1.click(s1.wait_text("Check for updates", css=".wb-settings-pane button"))
            s1.wait_for("const m = document.querySelector('[data-testid=settings-message]');"
                        "return !!m && m.textContent.trim() === 'KelvoVault is up to date.';")
            shots(s1, "settings-updates")

            # General: the language changes every text at once and is stored.
            open_settings(s1, "geral")
            s1.execute("const sel = document.querySelector('[data-testid=language]'); sel.value = 'pt';"
                       "sel.dispatchEvent(new Event('change', {bubbles: true}));")
            s1.wait_for("return document.querySelector('.wb-settings-tabs [data-tab=geral]').textContent"
                        " !== 'General';")
            self.assertEqual(s1.get_local_storage("kelvo_locale"), "pt")
            pt_title = s1.execute("return document.querySelector('.kelvo-dialog-title').textContent;")
            self.assertNotEqual(pt_title, "Settings")
            # The empty detail pane behind the dialog follows the language too.
            empty_detail = "return document.querySelector('.wb-detail-empty h3').textContent === arguments[0];"
            s1.wait_for(empty_detail.replace("arguments[0]", "'Selecione um item'"))
            shots(s1, "settings-general-pt")
            s1.execute("const sel = document.querySelector('[data-testid=language]'); sel.value = 'en';"
                       "sel.dispatchEvent(new Event('change', {bubbles: true}));")
            s1.wait_for("return document.querySelector('.kelvo-dialog-title').textContent === 'Settings';")
            s1.wait_for(empty_detail.replace("arguments[0]", "'Select an item'"))
            self.assertEqual(s1.get_local_storage("kelvo_locale"), "en")

            # Start at login: the box follows the native state, and the autostart file with it.
            autostart_dir = os.path.join(desktop.device.home, "config", "autostart")
            box = "[data-testid=autostart]"
            for _ in range(2):
                wait_idle(s1, box)
                was = s1.execute(f"return document.querySelector('{box}').checked;")
                self.assertEqual(s1.invoke("is_autostart_enabled_cmd")["ok"], was)
                s1.click(s1.find(box))
                s1.wait_for(f"const b = document.querySelector('{box}'); return !b.disabled && b.checked === "
                            f"{'false' if was else 'true'};")
                self.assertEqual(s1.invoke("is_autostart_enabled_cmd")["ok"], not was)
                files = os.listdir(autostart_dir) if os.path.isdir(autostart_dir) else []
                self.assertEqual(any(n.endswith(".desktop") for n in files), not was, files)
            shots(s1, "settings-general")

            # Removing the account from this device ends on the sign-in screen and forgets it.
            open_settings(s1, "security")
            shots(s1, "settings-security")
            s1.click(s1.wait_text("Remove account from this device", css=".wb-danger-box button"))
            s1.wait_css(".auth-shell", timeout=120)
            s1.wait_for("return localStorage.getItem('kelvo_email') === null;", timeout=120)
            self.assertEqual(s1.invoke("is_device_ready_cmd", {"email": EMAIL}), {"ok": False})


if __name__ == "__main__":
    main()
