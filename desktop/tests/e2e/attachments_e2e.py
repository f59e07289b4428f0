"""End-to-end test of an entry's encrypted attachments on the real program against the
development cloud service: the panel's quota, an upload through the file dialog, the download to
the chosen file and the deletion, with screenshots of the panel in both themes."""

import os
import sys
import time
import unittest
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kelvo_e2e import WAIT, Desktop, main, register_by_commands  # noqa: E402

PASSWORD = "correct horse battery staple 42"


def entry(name):
    return {"id": str(uuid.uuid4()), "vault_id": "personal", "name": name, "category": "Login",
            "username": "ana", "password": "pw", "secret_key": None, "totp_secret": None, "url": None,
            "notes": None, "favorite": False, "identity": None,
            "updated_at": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()), "deleted_at": None}


def panel_error(s):
    return s.execute("const e = document.querySelector('.wb-attachments .wb-inline-error');"
                     "return e ? e.textContent : null;")


class Attachments(unittest.TestCase):
    def test_upload_download_delete_in_the_panel(self):
        with Desktop() as desktop:
            s = desktop.session()
            s.wait_ready()
            register_by_commands(desktop, s, "att@example.test", PASSWORD)
            doc = s.invoke("get_unlocked_vault_cmd")["ok"]
            doc["entries"] = doc.get("entries", []) + [entry("Build server")]
            self.assertNotIn("err", s.invoke("save_vault_cmd", {"vault": doc}))
            s.click(s.wait_text("Build server", css=".kelvo-entry-row .wb-row-name", exact=True))

            # The panel shows the account's storage figures, not an error.
            s.wait_css(".wb-attachments .wb-quota")
            self.assertIsNone(panel_error(s))

            content = os.urandom(300_000)
            source = os.path.join(desktop.device.home, "deploy-key.pdf")
            with open(source, "wb") as f:
                f.write(content)
            desktop.set_open_answer(source)
            s.click(s.wait_css(".wb-attach-head button"))
            s.wait_text("deploy-key.pdf", css=".wb-attach-row .wb-attach-name", exact=True)
            self.assertIsNone(panel_error(s))
            listed = s.invoke("list_entry_attachments_cmd", {"entryId": doc["entries"][-1]["id"]})["ok"]
            self.assertEqual([r["display_name"] for r in listed], ["deploy-key.pdf"])
            self.assertEqual(listed[0]["content_type"], "application/pdf")
            for theme in ("light", "dark"):
                if s.execute("return document.documentElement.classList.contains('dark');") != (theme == "dark"):
                    s.click(s.find("[data-testid=theme-toggle]"))
                s.wait_css(".wb-attachments .wb-quota")
                s.screenshot(f"attachment-panel-{theme}")

            # The save dialog answers <dialog folder>/<display name>: the decrypted file lands there.
            s.click(s.wait_css(".wb-attach-row button[aria-label='Baixar']"))
            saved = desktop.saved_path("deploy-key.pdf")
            deadline = time.monotonic() + WAIT
            while not (os.path.exists(saved) and os.path.getsize(saved) == len(content)):
                self.assertLess(time.monotonic(), deadline, "the download did not arrive")
                time.sleep(0.05)
            with open(saved, "rb") as f:
                self.assertEqual(f.read(), content)
            self.assertEqual(sorted(n for n in os.listdir(os.path.dirname(saved)) if n.startswith(".")), [])

            s.click(s.wait_css(".wb-attach-row button:last-of-type"))
            s.wait_for("return !document.querySelector('.wb-attach-row');")
            self.assertIsNone(panel_error(s))
            self.assertEqual(s.invoke("list_entry_attachments_cmd", {"entryId": doc["entries"][-1]["id"]})["ok"], [])
            s.screenshot("attachment-panel-empty")


if __name__ == "__main__":
    main()
