"""A stand-in for the browser extension, end to end against the real program: it pairs (the user
approves in the page), collects the bridge token once, asks for the logins of a page on a
10,000-entry vault, saves a captured login, generates a password and locks the vault."""

import json
import os
import sys
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kelvo_e2e import WAIT, Desktop, free_port, main, register_by_commands  # noqa: E402

PASSWORD = "Extension e2e 7 horses!"
EXTENSION_ORIGIN = "chrome-extension://abcdefghijklmnopabcdefghijklmnop"


class Extension:
    """What the extension does over HTTP: plain requests to the bridge on loopback."""

    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}"
        self.token = None

    def call(self, method, path, body=None, headers=None):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.base + path, data=data, method=method)
        request.add_header("Origin", EXTENSION_ORIGIN)
        if body is not None:
            request.add_header("Content-Type", "application/json")
        if self.token:
            request.add_header("Authorization", f"Bearer {self.token}")
        for name, value in (headers or {}).items():
            request.add_header(name, value)
        try:
            with urllib.request.urlopen(request, timeout=WAIT) as answer:
                raw = answer.read()
                status = answer.status
        except urllib.error.HTTPError as refused:
            raw = refused.read()
            status = refused.code
        try:
            return status, json.loads(raw) if raw else None
        except ValueError:
            return status, raw.decode()

    def wait_serving(self):
        deadline = time.monotonic() + WAIT
        while True:
            try:
                status, _ = self.call("GET", "/status")
                if status == 200:
                    return
            except OSError:
                pass
            if time.monotonic() > deadline:
                raise AssertionError("the bridge never answered")
            time.sleep(0.1)

    def entries(self, origin):
        status, items = self.call("GET", "/entries?origin=" + urllib.parse.quote(origin, safe=""))
        assert status == 200, (status, items)
        return items


def login(name, url, **extra):
    base = {"id": str(uuid.uuid4()), "vault_id": "personal", "name": name, "category": "Login",
            "username": f"{name}-user", "password": f"{name}-pw", "secret_key": None, "totp_secret": None,
            "url": url, "notes": None, "favorite": False, "identity": None,
            "updated_at": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()), "deleted_at": None}
    base.update(extra)
    return base


class ExtensionEndToEnd(unittest.TestCase):
    def test_pair_autofill_save_generate_lock(self):
        port = free_port()
        with Desktop(env={"KELVOVAULT_E2E_BRIDGE_PORT": str(port)}) as desktop:
            s = desktop.session()
            s.wait_ready()
            register_by_commands(desktop, s, "ext@example.test", PASSWORD)
            ext = Extension(port)
            ext.wait_serving()
            status, answer = ext.call("GET", "/status")
            self.assertEqual(answer, {"unlocked": True, "email": "ext@example.test"})

            # Pairing: the user sees who asks and approves in the page.
            status, started = ext.call("POST", "/pairing/start")
            self.assertEqual(status, 200, started)
            pairing_id, secret = started["pairing_id"], started["poll_secret"]
            poll = f"/pairing/status/{pairing_id}?secret={secret}"
            self.assertEqual(ext.call("GET", poll)[1], {"status": "pending", "token": None})
            s.wait_text(pairing_id, ".kelvo-dialog")
            s.wait_text(f"Requested by {EXTENSION_ORIGIN}", ".kelvo-dialog")
            s.screenshot("pairing-request")
            s.click_text("Approve", ".kelvo-dialog button", exact=True)
            s.wait_for("return !document.querySelector('.kelvo-dialog');")
            status, approved = ext.call("GET", poll)
            self.assertEqual(approved["status"], "approved")
            token = approved["token"]
            self.assertEqual(len(token), 44)
            # Collected once: the pairing is gone.
            self.assertEqual(ext.call("GET", poll)[1], {"status": "expired", "token": None})
            self.assertEqual(ext.call("GET", "/entries")[0], 401)
            ext.token = token

            # A 10,000-entry vault; the page's registrable domain picks its logins.
            wanted = [
                login("sub", "https://accounts.target.co.uk/signin?next=1"),
                login("plain-http", "http://target.co.uk:8080/"),
                login("other-vault", "https://TARGET.co.uk", vault_id="work",
                      totp_secret="JBSWY3DPEHPK3PXP"),
            ]
            decoys = [
                login("suffix-trick", "https://target.co.uk.evil.example"),
                login("look-alike", "https://nottarget.co.uk"),
                login("no-scheme", "target.co.uk"),
                login("user-in-url", "https://user@target.co.uk"),
                login("card", "https://target.co.uk", category="Card"),
                login("deleted", "https://target.co.uk",
                      deleted_at=time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())),
                login("no-url", None),
            ]
            filler = [login(f"site-{i:05d}", f"https://login.site{i % 997}.com/{i}")
                      for i in range(10_000 - len(wanted) - len(decoys))]
            entries = filler[:5000] + [wanted[0]] + decoys[:4] + filler[5000:] + wanted[1:] + decoys[4:]
            doc = s.invoke("get_unlocked_vault_cmd")["ok"]
            doc["entries"] = entries
            saved = s.invoke("save_vault_cmd", {"vault": doc})
            self.assertNotIn("err", saved)

            items = ext.entries("https://www.target.co.uk")
            self.assertEqual([i["id"] for i in items], [w["id"] for w in wanted])
            self.assertEqual(items[0]["password"], "sub-pw")
            self.assertEqual(list(items[0].keys()), ["id", "name", "password", "totp_code", "url", "username"])
            self.assertRegex(items[2]["totp_code"], r"^\d{6}$")
            self.assertIsNone(items[0]["totp_code"])
            self.assertEqual(len(ext.entries("https://www.site5.com")), 11)
            for origin in ("https://www.target.co.uk/login", "http://www.target.co.uk", "https://co.uk", ""):
                self.assertEqual(ext.entries(origin), [], origin)

            # Save a captured login: it joins the vault and the next autofill.
            status, saved = ext.call("POST", "/save", {"name": "captured", "username": "me",
                                                       "password": "captured pw", "url": "https://shop.target.co.uk"})
            self.assertEqual(status, 200, saved)
            items = ext.entries("https://target.co.uk")
            self.assertEqual(items[-1]["id"], saved["id"])
            self.assertEqual(items[-1]["password"], "captured pw")
            stored = s.invoke("get_unlocked_vault_cmd")["ok"]["entries"]
            self.assertEqual(len(stored), 10_001)

            status, generated = ext.call("POST", "/generate-password?length=24&sym=false")
            self.assertEqual(status, 200, generated)
            self.assertEqual(len(generated["password"]), 24)
            self.assertTrue(generated["password"].isalnum())

            # Lock: the page hears of it like any other lock.
            self.assertEqual(ext.call("POST", "/lock"), (200, {"ok": True}))
            s.wait_for("return !document.querySelector('.kelvo-app-shell');", timeout=WAIT)
            self.assertEqual(ext.call("GET", "/status")[1], {"unlocked": False, "email": "ext@example.test"})
            self.assertEqual(ext.call("GET", "/entries"), (403, {"error": "vault is locked"}))

            # And unlock again with the master password alone.
            self.assertEqual(ext.call("POST", "/unlock", {"password": "wrong"})[0], 401)
            status, unlocked = ext.call("POST", "/unlock", {"password": PASSWORD})
            self.assertEqual((status, unlocked), (200, {"unlocked": True, "email": "ext@example.test"}))
            self.assertEqual(len(ext.entries("https://target.co.uk")), 4)


if __name__ == "__main__":
    main()
