#!/usr/bin/env python3
"""End-to-end test of the security screen on the real program against the development cloud
service: the figures of the vault, a scan with the breached-password check answered by the
service's range route, the findings and their dismissal, the audit; and a scan whose range service
cannot be reached, which still shows the scan's findings and the audit with the breach message."""

import os
import sys
import time
import unittest
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kelvo_e2e import Desktop, free_port, main, register_by_commands  # noqa: E402

PASSWORD = "correct horse battery staple 42"
RANGE_ENV = "KELVOVAULT_BREACHED_PASSWORDS_URL"
NOW = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())


def login(name, password, *, totp=None):
    return {"id": str(uuid.uuid4()), "vault_id": "personal", "name": name, "category": "Login",
            "username": "ana", "password": password, "secret_key": None, "totp_secret": totp,
            "url": "https://example.test", "notes": None, "favorite": False, "identity": None,
            "updated_at": NOW, "deleted_at": None}


# "Password123" is on the service's list of breached passwords (and is weak); two logins share a
# password; one has a one-time secret. (A save dates new entries now, so none can be old here.)
ENTRIES = [
    login("Mail", "Password123"),
    login("Bank", "Tall-Orange-Kettle-58"),
    login("Shop", "Tall-Orange-Kettle-58"),
    login("Forum", "Quiet-River-Lantern-71"),
    login("Git", "Bright-Cedar-Window-34", totp="JBSWY3DPEHPK3PXP"),
]


def seed(s):
    doc = s.invoke("get_unlocked_vault_cmd")["ok"]
    doc["entries"] = doc.get("entries", []) + ENTRIES
    answer = s.invoke("save_vault_cmd", {"vault": doc})
    assert "err" not in answer, answer


def open_security(s):
    s.click(s.wait_text("Security", css=".kelvo-sidebar-nav-item", exact=True))
    s.wait_css("[data-testid=security-screen]")


def figure(s, name):
    return s.execute("return document.querySelector(`[data-testid=figure-${arguments[0]}] .wb-figure-value`)"
                     ".textContent;", name)


def finding_labels(s):
    return s.execute("return [...document.querySelectorAll('.wb-finding strong')].map(e => e.textContent);")


def message(s):
    return s.execute("const m = document.querySelector('[data-testid=security-message]');"
                     "return m ? m.textContent.trim() : null;")


def scan_done(s):
    s.click(s.wait_css("[data-testid=scan]"))
    s.wait_for("const b = document.querySelector('[data-testid=scan]');"
               "return !!b && !b.disabled && !!document.querySelector('.wb-score');", timeout=120)


def themed_shots(s, name):
    # The screen's state lives in the page, so the theme changes without a reload.
    for theme in ("light", "dark"):
        s.execute("document.documentElement.classList.toggle('dark', arguments[0]);", theme == "dark")
        s.screenshot(f"{name}-{theme}")
    s.execute("document.documentElement.classList.remove('dark');")


class SecurityScreen(unittest.TestCase):
    def test_scan_breach_check_findings_and_audit(self):
        with Desktop() as desktop:
            # The range service is the development service's route; the device starts with it.
            desktop.extra_env[RANGE_ENV] = desktop.cloud_url
            s = desktop.add_device("scanner").session()
            s.wait_ready()
            register_by_commands(desktop, s, "scan@example.test", PASSWORD)
            open_security(s)
            s.wait_text("This vault has no items yet.", css=".wb-empty-note")

            seed(s)
            s.wait_for("const v = document.querySelector('[data-testid=figure-weak] .wb-figure-value');"
                       "return !!v && v.textContent === '1';")
            self.assertEqual({k: figure(s, k) for k in ("strong", "weak", "reused", "old", "with-totp",
                                                        "without-totp")},
                             {"strong": "2", "weak": "1", "reused": "2", "old": "0", "with-totp": "1",
                              "without-totp": "4"})
            self.assertEqual(finding_labels(s), [])
            s.screenshot("security-before-scan")

            scan_done(s)
            self.assertIsNone(message(s))
            labels = finding_labels(s)
            self.assertIn("Breached password", labels)
            self.assertIn("Reused password", labels)
            self.assertIn("Weak password", labels)
            self.assertGreaterEqual(len(s.find_all(".wb-audit-list li")), 1)
            themed_shots(s, "security-scanned")
            s.execute("document.querySelector('[data-testid=audit]').scrollIntoView();")
            themed_shots(s, "security-audit")

            # Dismissing the breached finding takes it off the screen and out of the active ones.
            breached = s.execute("return [...document.querySelectorAll('.wb-finding')].find(f =>"
                                 " f.querySelector('strong').textContent === 'Breached password').dataset.findingId;")
            s.click(s.find(f".wb-finding[data-finding-id='{breached}'] button"))
            before = len(labels)
            s.wait_for(f"return document.querySelectorAll('.wb-finding').length === {before - 1};")
            active = s.invoke("get_active_security_findings_cmd", {"vaultId": "personal"})["ok"]
            self.assertEqual(len(active), before - 1)
            self.assertNotIn(breached, {f["id"] for f in active})
            shown = set(s.execute("return [...document.querySelectorAll('.wb-finding')]"
                                  ".map(e => e.dataset.findingId);"))
            self.assertEqual(shown, {f["id"] for f in active})

            # A lock empties the findings; the audit is gone with the screen.
            s.lock()
            answer = s.invoke("unlock_cloud_vault_cmd", {
                "email": "scan@example.test", "password": PASSWORD, "serverUrl": desktop.cloud_url,
                "path": s.invoke("get_default_vault_path_cmd")["ok"]})
            self.assertNotIn("err", answer)
            s.wait_css(".kelvo-app-shell", timeout=120)
            open_security(s)
            s.wait_text("No alerts. Well done!", css="[data-testid=findings]")
            s.wait_text("Run a scan to see the audit.", css="[data-testid=audit]")

    def test_scan_goes_on_when_the_range_service_fails(self):
        dead = f"http://127.0.0.1:{free_port()}"
        with Desktop(env={RANGE_ENV: dead}) as desktop:
            s = desktop.session()
            s.wait_ready()
            register_by_commands(desktop, s, "nobreach@example.test", PASSWORD)
            seed(s)
            open_security(s)
            s.wait_for("const v = document.querySelector('[data-testid=figure-weak] .wb-figure-value');"
                       "return !!v && v.textContent === '1';")
            scan_done(s)
            text = message(s)
            self.assertIsNotNone(text)
            self.assertTrue(text.startswith("Breach check failed: "), text)
            self.assertGreater(len(text), len("Breach check failed: "))
            labels = finding_labels(s)
            self.assertIn("Weak password", labels)
            self.assertIn("Reused password", labels)
            self.assertNotIn("Breached password", labels)
            themed_shots(s, "security-breach-failed")


if __name__ == "__main__":
    main()
