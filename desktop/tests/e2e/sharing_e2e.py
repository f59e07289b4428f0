#!/usr/bin/env python3
"""Sharing through the real share dialogs: one account shares an item with another after the
recipient's fingerprint is confirmed in the page's question, the recipient's inbox holds it and
accepting adds it once; a one-time share link made in the link dialog opens in a browser on the
service's page (the key only in the fragment) and a second opening is refused."""

import base64
import hashlib
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kelvo_e2e import (WAIT, Desktop, Session, WebDriverError, _request, main,  # noqa: E402
                       register_by_commands)

PASSWORD = "correct horse battery staple 42"
MINIBROWSER = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser"


def browser_session(desktop, device):
    """A plain browser (not the program) under the device's WebDriver."""
    caps = {"capabilities": {"alwaysMatch": {
        "webkitgtk:browserOptions": {"binary": MINIBROWSER, "args": ["--automation"]},
    }}}
    value = _request("POST", f"{device._base}/session", caps)
    return Session(device._base, value["sessionId"], desktop.artifacts, desktop.screenshots)


def wait_alert(s, timeout=WAIT):
    """The text of the page's question once it shows."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            return s._call("GET", "/alert/text")
        except WebDriverError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.1)


def create(s, name, username, password, url):
    s.click(s.wait_css("[data-testid=new-item]"))
    s.type(".wb-editor [name=name]", name)
    s.type(".wb-editor [name=username]", username)
    s.type(".wb-editor [name=password]", password)
    s.type(".wb-editor [name=url]", url)
    s.click(s.find("[data-testid=editor-save]"))
    s.wait_text(name, css=".kelvo-entry-row .wb-row-name", exact=True)
    deadline = time.monotonic() + 30
    while not any(e["name"] == name for e in s.invoke("get_unlocked_vault_cmd")["ok"]["entries"]):
        if time.monotonic() > deadline:
            raise AssertionError(f"{name} never stored")
        time.sleep(0.2)


def item_action(s, name, action):
    s.click(s.wait_text(name, css=".kelvo-entry-row .wb-row-name", exact=True))
    s.wait_for("const h = document.querySelector('.wb-detail-title h2');"
               f"return !!h && h.textContent === {name!r};")
    s.click(s.find(".wb-detail-tools .wb-actions-btn"))
    s.click_text(action, css=".wb-menu-item")


class Sharing(unittest.TestCase):
    def test_share_dialogs_end_to_end(self):
        with Desktop() as desktop:
            s1 = desktop.session()
            s1.wait_ready()
            sender = "ana.share@example.test"
            register_by_commands(desktop, s1, sender, PASSWORD)

            recipient_device = desktop.add_device("recipient")
            s2 = recipient_device.session()
            s2.wait_ready()
            recipient = "bruno.share@example.test"
            register_by_commands(desktop, s2, recipient, PASSWORD)
            recipient_key = s2.invoke("register_share_key_cmd")
            self.assertIn("ok", recipient_key)

            create(s1, "Router", "admin", "s3cret <b>&", "https://router.example")

            # ---- With a user: the fingerprint question, then the share ----
            item_action(s1, "Router", "Share with a user")
            s1.type("#wb-share-user input[name=recipient]", "  " + recipient.upper() + " ")
            s1.screenshot("share-user-dialog")
            s1.click(s1.find("button[form=wb-share-user]"))
            question = wait_alert(s1)
            fingerprint = "SHA256:" + hashlib.sha256(base64.b64decode(recipient_key["ok"])).hexdigest()
            self.assertIn(fingerprint, question)
            s1._call("POST", "/alert/accept", {})
            s1.wait_text("Compartilhado com", css="[data-testid=status]")
            s1.screenshot("share-user-done")
            status = s1.invoke("get_user_share_key_cmd", {"email": recipient, "serverUrl": desktop.cloud_url})
            self.assertEqual((status["ok"]["trusted"], status["ok"]["fingerprint"]), (True, fingerprint))

            inbox = s2.invoke("get_share_inbox_cmd", {"serverUrl": desktop.cloud_url})["ok"]
            self.assertEqual(len(inbox), 1)
            self.assertEqual(inbox[0]["sender_email"], sender)
            for _ in range(2):
                self.assertEqual(s2.invoke("accept_shared_entry_cmd", {"inboxItem": inbox[0]}), {"ok": None})
            entries = s2.invoke("get_unlocked_vault_cmd")["ok"]["entries"]
            shared = [e for e in entries if e["id"] == "shared:" + inbox[0]["id"]]
            self.assertEqual(len(shared), 1)
            self.assertEqual((shared[0]["name"], shared[0]["username"], shared[0]["password"]),
                             ("Router", "admin", "s3cret <b>&"))
            self.assertEqual(shared[0]["shared_by"], sender)

            # A page that names another server gets a refusal, not the session's token.
            self.assertEqual(s1.invoke("list_share_links_cmd", {"serverUrl": "http://127.0.0.1:9"}),
                             {"err": "The server address does not match the signed-in cloud account"})

            # ---- By link: one-time, made in the link dialog ----
            item_action(s1, "Router", "Share link")
            s1.wait_css(".wb-link-list", visible=False)
            s1.click_text("One-time view", css=".wb-check")
            s1.click_text("Copy link", css=".kelvo-dialog-footer button")
            # The link's text, once there: the element is read in the page, since the engine's
            # WebDriver answers an empty text for an element it does not yet count as shown.
            link = s1.wait_for("const el = document.querySelector('.wb-link-url');"
                               "return el && el.textContent.includes('#') ? el.textContent : null;")
            base, _, key = link.partition("#")
            self.assertTrue(base.startswith(desktop.cloud_url + "/share/l/"), link)
            self.assertEqual(len(key), 44)
            self.assertTrue(key.endswith("="))
            s1.wait_text("0/1", css=".wb-link-row")
            s1.screenshot("share-link-dialog")

            browser = browser_session(desktop, desktop.add_device("browser"))
            browser._call("POST", "/url", {"url": link})
            browser.wait_for("const d = document.querySelector('[data-field=password]');"
                             "return !!d && d.textContent === 's3cret <b>&';")
            self.assertEqual(browser.execute("return document.querySelector('[data-field=username]').textContent;"),
                             "admin")
            self.assertEqual(browser.execute("return document.querySelector('[data-field=url]').textContent;"),
                             "https://router.example")
            self.assertIsNone(browser.execute("return document.querySelector('[data-field=notes]');"))
            browser.screenshot("share-link-page")

            # One-time: the second opening is refused, and the owner's list counts the claim.
            browser._call("POST", "/refresh", {})
            browser.wait_for("return document.getElementById('status').textContent.includes("
                             "'already been opened');")
            browser.screenshot("share-link-page-used")
            links = s1.invoke("list_share_links_cmd", {"serverUrl": desktop.cloud_url})["ok"]
            self.assertEqual([(row["max_claims"], row["claim_count"]) for row in links], [(1, 1)])

            # Revoked from the dialog: gone from its list and refused by the service.
            s1.click_text("Revoke", css=".wb-link-row button")
            s1.wait_text("Link revogado.", css="[data-testid=status]")
            links = s1.invoke("list_share_links_cmd", {"serverUrl": desktop.cloud_url})["ok"]
            self.assertTrue(links[0]["revoked"])
            browser._call("POST", "/refresh", {})
            browser.wait_for("return document.getElementById('status').textContent.includes('revoked');")
            browser.close()


if __name__ == "__main__":
    main()
