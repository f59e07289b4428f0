"""End-to-end tests of the vault workbench: items, editor, history, search, favourites, the
clipboard clear, CSV import, the one-time code and a 10,000-entry list, on the real program
against the development cloud service."""

import json
import os
import subprocess
import sys
import tempfile
import time
import unittest
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kelvo_e2e import HOLD_MINUTE_TIMERS, Desktop, FakeOpener, main  # noqa: E402

PASSWORD = "correct horse battery staple 42"

# Fires the minute timers that the harness's HOLD_MINUTE_TIMERS held back.
_FIRE_MINUTE_TIMERS = """
const done = arguments[0];
const held = window.__heldTimers.splice(0);
held.forEach(f => f());
setTimeout(() => done(held.length), 500);
"""


def register(desktop, session, email="wb@example.test"):
    """Creates an account through the commands; the page then opens the workbench."""
    key = session.invoke("generate_secret_key_cmd")["ok"]
    path = session.invoke("get_default_vault_path_cmd")["ok"]
    answer = session.invoke("register_user_cmd", {
        "email": email, "password": PASSWORD, "secretKey": key, "serverUrl": desktop.cloud_url,
        "vaultPath": path, "saveRecoveryKit": False, "includeMasterPasswordInRecovery": False})
    assert "err" not in answer, answer
    account = {"email": email, "path": path}
    # Registration leaves the session open without the page's unlock event; an unlock sends it.
    relock(desktop, session, account)
    return account


def relock(desktop, session, account):
    """Locks and unlocks through the commands, so the page fetches the stored document again."""
    session.lock()
    session.wait_for("return !document.querySelector('.kelvo-app-shell');", timeout=30)
    answer = session.invoke("unlock_cloud_vault_cmd", {
        "email": account["email"], "password": PASSWORD, "serverUrl": desktop.cloud_url, "path": account["path"]})
    assert "err" not in answer, answer
    session.wait_css(".kelvo-app-shell", timeout=60)


def stored_doc(session, until=None, timeout=30):
    """The native side's document; with `until`, once it holds (the page shows an edit at once and
    its save reaches the program a moment later, so a read right after the screen changed may
    come first)."""
    deadline = time.monotonic() + timeout
    while True:
        doc = session.invoke("get_unlocked_vault_cmd")["ok"]
        if until is None or until(doc) or time.monotonic() > deadline:
            return doc
        time.sleep(0.1)


def entry_named(doc, name):
    return next((e for e in doc["entries"] if e["name"] == name), None)


def seed(session, entries):
    doc = stored_doc(session)
    doc["entries"] = doc.get("entries", []) + entries
    answer = session.invoke("save_vault_cmd", {"vault": doc})
    assert "err" not in answer, answer


def entry(name, **extra):
    base = {"id": str(uuid.uuid4()), "vault_id": "personal", "name": name, "category": "Login",
            "username": None, "password": None, "secret_key": None, "totp_secret": None, "url": None,
            "notes": None, "favorite": False, "identity": None,
            "updated_at": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()), "deleted_at": None}
    base.update(extra)
    return base


def row(session, name):
    return session.wait_text(name, css=".kelvo-entry-row .wb-row-name", exact=True)


def text(session, css):
    return session.execute("const e = document.querySelector(arguments[0]); return e ? e.textContent : null;", css)


def first_row_name(session):
    return session.execute("const e = document.querySelector('.kelvo-entry-row .wb-row-name');"
                           "return e ? e.textContent : null;")


def rows_in_dom(session):
    return session.execute("return document.querySelectorAll('.kelvo-entry-row').length;")


def field_value(session, label):
    return session.execute(
        "const card = [...document.querySelectorAll('.kelvo-field-card')]"
        ".find(c => c.querySelector('.wb-field-label').textContent.trim() === arguments[0]);"
        "return card ? card.querySelector('.wb-field-value').textContent : null;", label)


def fill_editor(session, **fields):
    for name, value in fields.items():
        session.type(f".wb-editor [name={name}]", value)


def set_select(session, css, value):
    session.execute("const s = document.querySelector(arguments[0]); s.value = arguments[1];"
                    "s.dispatchEvent(new Event('change', {bubbles: true}));", css, value)


def search(session, text):
    box = session.wait_css(".wb-search-input")
    if text:
        session.type(box, text)
    else:  # key presses, so the page sees the input events a user makes
        length = len(session.execute("return document.querySelector('.wb-search-input').value;"))
        session.type_into(box, "\ue003" * length)
    time.sleep(0.5)  # 200 ms debounce and a render


def clipboard(desktop):
    out = subprocess.run(["xclip", "-o", "-selection", "clipboard"], env=desktop.env, capture_output=True,
                         text=True, timeout=10)
    return out.stdout if out.returncode == 0 else None


def set_clipboard(desktop, text):
    subprocess.run(["xclip", "-i", "-selection", "clipboard"], env=desktop.env, input=text, text=True,
                   timeout=10, check=True)


class Workbench(unittest.TestCase):
    def test_opener_service_opens_web_addresses_and_names_what_it_refuses(self):
        with FakeOpener() as opener, Desktop(env=opener.env) as desktop:
            s = desktop.session()
            s.wait_ready()
            self.assertEqual(s.invoke("plugin:opener|open_url", {"url": "https://example.org/help"}), {"ok": None})
            self.assertEqual(opener.wait(1), ["https://example.org/help"])
            for refused in ("file:///etc/passwd", "javascript:alert(1)", "ftp://example.org/"):
                self.assertEqual(s.invoke("plugin:opener|open_url", {"url": refused}),
                                 {"err": f"Not allowed to open url {refused}"})
            self.assertEqual(s.invoke("plugin:opener|open_url", {"url": "http://example.org/a b"}), {"ok": None})
            self.assertEqual(opener.wait(2), ["https://example.org/help", "http://example.org/a%20b"])

    def test_items_edit_history_search_favorite_delete(self):
        with Desktop() as desktop:
            s = desktop.session()
            s.wait_ready()
            register(desktop, s)
            s.wait_text("Select an item", css=".wb-detail-empty h3", exact=True)

            # Create a Login.
            s.click(s.find("[data-testid=new-item]"))
            fill_editor(s, name="GitHub", username="octo", password="first-Password-123")
            s.screenshot("editor-light")
            s.click(s.find("[data-testid=editor-save]"))
            row(s, "GitHub")
            s.wait_text("octo", css=".wb-field-value")

            # Edit it: the previous version becomes a history snapshot.
            s.click_text("Edit", css=".wb-detail-tools button")
            fill_editor(s, username="octocat")
            s.click(s.find("[data-testid=editor-save]"))
            s.wait_text("octocat", css=".wb-field-value")
            doc = stored_doc(s, until=lambda d: entry_named(d, "GitHub")["username"] == "octocat")
            gh = next(e for e in doc["entries"] if e["name"] == "GitHub")
            self.assertEqual(gh["username"], "octocat")
            self.assertEqual([h["username"] for h in gh["history"]], ["octo"])

            # An Identity whose document number is the only place a term occurs.
            s.click(s.find("[data-testid=new-item]"))
            set_select(s, ".wb-editor [name=category]", "Identity")
            s.wait_css(".wb-editor [name=document_id]")
            fill_editor(s, name="Passport", full_name="Ana Souza", document_id="XK-99812")
            s.click(s.find("[data-testid=editor-save]"))
            row(s, "Passport")

            search(s, "xk-998")
            s.wait_for("return document.querySelectorAll('.kelvo-entry-row').length === 1;")
            self.assertEqual(first_row_name(s), "Passport")
            search(s, "")
            s.wait_for("return document.querySelectorAll('.kelvo-entry-row').length === 2;")

            # Favourite GitHub; the favourites section shows only it.
            s.click(row(s, "GitHub"))
            s.click(s.find(".wb-detail-head .wb-fav"))
            s.wait_for("return document.querySelector('.wb-detail-head .wb-fav').getAttribute('aria-pressed') === 'true';")
            s.click(s.find("[data-testid=nav-favorites]"))
            s.wait_for("return document.querySelectorAll('.kelvo-entry-row').length === 1;")
            self.assertEqual(first_row_name(s), "GitHub")
            s.click(s.find("[data-testid=nav-all]"))

            # Restore the first version from the history tab.
            s.click(row(s, "GitHub"))
            s.click_text("History", css=".wb-tab")
            s.wait_css("[data-testid=history-count]")
            s.screenshot("history-light")
            s.click_text("Restore", css=".wb-snap button")
            s.click_text("Details", css=".wb-tab")
            s.wait_text("octo", css=".wb-field-value", exact=True)
            doc = stored_doc(s, until=lambda d: len(entry_named(d, "GitHub")["history"]) == 2)
            gh = next(e for e in doc["entries"] if e["name"] == "GitHub")
            self.assertEqual(gh["username"], "octo")
            self.assertEqual(len(gh["history"]), 2)
            self.assertTrue(gh["favorite"] is False)  # the snapshot's flag comes back too

            # Delete: gone from the list, kept in the document with a snapshot of its secrets.
            s.click(s.find(".wb-detail-tools .wb-actions-btn"))
            s.click_text("Delete", css=".wb-menu-item")
            s.wait_for("return document.querySelectorAll('.kelvo-entry-row').length === 1;")
            doc = stored_doc(s, until=lambda d: bool(entry_named(d, "GitHub")["deleted_at"]))
            gh = next(e for e in doc["entries"] if e["name"] == "GitHub")
            self.assertTrue(gh["deleted_at"])
            self.assertIsNone(gh["password"])
            self.assertEqual(gh["history"][0]["password"], "first-Password-123")

    def test_copy_then_clear_after_a_minute_only_if_unchanged(self):
        with Desktop() as desktop:
            s = desktop.session()
            s.wait_ready()
            account = register(desktop, s)
            probe = s.invoke("write_clipboard_cmd", {"text": "probe"})
            if "no clipboard is available" in probe.get("err", ""):
                self.skipTest("the program has no system clipboard installed: " + probe["err"])
            seed(s, [entry("Mail", username="me", password="Mail-Secret-0001"),
                     entry("Bank", username="me", password="Bank-Secret-0002")])
            relock(desktop, s, account)
            s.execute(HOLD_MINUTE_TIMERS)

            # Copied and untouched: cleared when the minute is over.
            s.click(row(s, "Mail"))
            s.click(s.wait_css(".kelvo-field-card .is-copyable"))
            s.wait_for("return !!window.__heldTimers && window.__heldTimers.length === 1;")
            self.assertEqual(clipboard(desktop), "Mail-Secret-0001")
            s.wait_text("Mail", css=".wb-recent")  # recorded as a recent copy
            self.assertEqual(s.execute_async(_FIRE_MINUTE_TIMERS), 1)
            deadline = time.monotonic() + 10
            while clipboard(desktop) not in ("", None) and time.monotonic() < deadline:
                time.sleep(0.2)
            self.assertIn(clipboard(desktop), ("", None))

            # Copied, then the user copied something else: left alone.
            s.click(row(s, "Bank"))
            s.click(s.wait_css(".kelvo-field-card .is-copyable"))
            s.wait_for("return window.__heldTimers.length === 1;")
            set_clipboard(desktop, "something the user copied")
            self.assertEqual(s.execute_async(_FIRE_MINUTE_TIMERS), 1)
            time.sleep(1)
            self.assertEqual(clipboard(desktop), "something the user copied")

    def test_a_lock_clears_a_secret_copied_just_before_it(self):
        with Desktop() as desktop:
            s = desktop.session()
            s.wait_ready()
            account = register(desktop, s)
            probe = s.invoke("write_clipboard_cmd", {"text": "probe"})
            if "no clipboard is available" in probe.get("err", ""):
                self.skipTest("the program has no system clipboard installed: " + probe["err"])
            seed(s, [entry("Mail", username="me", password="Mail-Secret-0001")])
            relock(desktop, s, account)

            def copy_password():
                s.execute(HOLD_MINUTE_TIMERS)
                s.click(row(s, "Mail"))
                s.click(s.wait_css(".kelvo-field-card .is-copyable"))
                s.wait_for("return !!window.__heldTimers && window.__heldTimers.length === 1;")
                self.assertEqual(clipboard(desktop), "Mail-Secret-0001")

            def unlock():
                answer = s.invoke("unlock_cloud_vault_cmd", {
                    "email": account["email"], "password": PASSWORD, "serverUrl": desktop.cloud_url,
                    "path": account["path"]})
                assert "err" not in answer, answer
                s.wait_css(".kelvo-app-shell", timeout=60)

            # Copied, then locked from the page before the minute was over: cleared by the time the
            # fresh page is there, although the old page's clear went with it.
            copy_password()
            s.lock()
            self.assertIn(clipboard(desktop), ("", None))

            # Copied, then the user copied something else: the lock leaves that alone.
            unlock()
            copy_password()
            set_clipboard(desktop, "something the user copied")
            s.lock()
            self.assertEqual(clipboard(desktop), "something the user copied")

    def test_csv_import(self):
        with Desktop() as desktop:
            s = desktop.session()
            s.wait_ready()
            register(desktop, s)
            csv = ("\ufeffname,url,username,password,notes,type,full name,document\n"
                   "Forum,https://forum.example,bob,pw-1,,login,,\n"
                   "\"Shopping, list\",,,,\"eggs\nmilk\",note,,\n"
                   "Me,,,,,identity,Ana Souza,AB123\n"
                   "Just a name,,,,,,,\n")
            with tempfile.NamedTemporaryFile("w", suffix=".csv", delete=False, encoding="utf-8") as f:
                f.write(csv)
            try:
                s.click(s.find("[data-testid=import]"))
                s.wait_css(".kelvo-dialog")
                s.type_into(s.find("[data-testid=import-file]"), f.name)
                s.wait_css("[data-testid=import-preview]")
                self.assertIn("1 ignorados", text(s, "[data-testid=import-preview]"))
                s.click(s.find("[data-testid=import-items]"))
                for name in ("Forum", "Shopping, list", "Me"):
                    row(s, name)
                s.wait_text("3", css="[data-testid=status]")
                doc = stored_doc(s, until=lambda d: entry_named(d, "Me") is not None)
                me = next(e for e in doc["entries"] if e["name"] == "Me")
                self.assertEqual(me["category"], "Identity")
                self.assertEqual(me["identity"]["full_name"], "Ana Souza")
                self.assertEqual(me["identity"]["document_id"], "AB123")
                note = next(e for e in doc["entries"] if e["name"] == "Shopping, list")
                self.assertEqual(note["notes"], "eggs\nmilk")
            finally:
                os.unlink(f.name)

    def test_one_time_code_matches_the_native_generator(self):
        secret = "JBSWY3DPEHPK3PXP"
        with Desktop() as desktop:
            s = desktop.session()
            s.wait_ready()
            account = register(desktop, s)
            seed(s, [entry("Two factor", username="me", totp_secret="jbsw y3dp ehpk 3pxp==")])
            relock(desktop, s, account)
            s.click(row(s, "Two factor"))
            for _ in range(3):
                page = s.wait_for("const c = document.querySelector('[data-testid=totp-code]');"
                                  "return c && /^\\d{3} \\d{3}$/.test(c.textContent) ? c.textContent : null;")
                native = s.invoke("generate_totp_code_cmd", {"secret": secret})["ok"]
                again = s.text_of(s.find("[data-testid=totp-code]"))
                if page == again:  # no step change between the two reads
                    break
            self.assertEqual(page.replace(" ", ""), native["code"])

            s.click(s.find("[data-testid=nav-authenticator]"))
            s.click_text("Two factor", css=".wb-auth-card")
            s.wait_for("return /^\\d{3} \\d{3}/.test(document.querySelector('[data-testid=auth-code]').textContent);")

    def test_website_link_and_button_open_in_the_browser(self):
        with FakeOpener() as opener, Desktop(env=opener.env) as desktop:
            s = desktop.session()
            s.wait_ready()
            account = register(desktop, s)
            seed(s, [entry("Shop", username="me", url="http://shop.example/login?next=/cart")])
            relock(desktop, s, account)
            s.click(row(s, "Shop"))
            s.click(s.wait_css(".kelvo-field-card[data-field=Website] a"))
            self.assertEqual(opener.wait(1), ["http://shop.example/login?next=/cart"])
            s.click(s.wait_css(".kelvo-field-card[data-field=Website] button[aria-label=Website]"))
            self.assertEqual(opener.wait(2)[1:], ["http://shop.example/login?next=/cart"])
            # Other schemes never leave the program this way; the next web address still does.
            s.execute("window.open('file:///etc/passwd'); window.open('https://example.org/next');")
            self.assertEqual(opener.wait(3)[2:], ["https://example.org/next"])

    def test_ten_thousand_entries_scroll_with_only_visible_rows(self):
        with Desktop() as desktop:
            s = desktop.session()
            s.wait_ready()
            account = register(desktop, s)
            many = [entry(f"Item {i:05d}", username=f"user{i}",
                          updated_at=time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(1_700_000_000 + i)))
                    for i in range(10_000)]
            seed(s, many)
            relock(desktop, s, account)
            s.wait_text("10000 items", css=".wb-list-count")
            row(s, "Item 09999")  # newest first
            first = rows_in_dom(s)
            self.assertGreater(first, 5)
            self.assertLess(first, 60)
            s.execute("const el = document.querySelector('.wb-list-scroll'); el.scrollTop = el.scrollHeight;")
            row(s, "Item 00000")
            self.assertLess(rows_in_dom(s), 60)
            s.execute("document.querySelector('.wb-list-scroll').scrollTop = 72 * 5000;")
            s.wait_for("return [...document.querySelectorAll('.wb-row-name')].some(e => e.textContent === 'Item 04999');")
            self.assertLess(rows_in_dom(s), 60)

    def test_screens_in_both_themes(self):
        with Desktop() as desktop:
            s = desktop.session()
            s.wait_ready()
            account = register(desktop, s)
            seed(s, [
                entry("GitHub", username="octocat", password="Zq8!vR2#mLp9$wXe", url="https://github.com",
                      totp_secret="JBSWY3DPEHPK3PXP", favorite=True, notes="Work account"),
                entry("Bank", username="ana.souza", password="banana123"),
                entry("Visa ending 4242", category="Card", username="Ana Souza", password="4242424242424242"),
                entry("Wi-Fi at home", category="Note", notes="Network: home\nPassword: correct-horse"),
                entry("Passport", category="Identity", identity={
                    "full_name": "Ana Souza", "email": "ana@example.test", "phone": "+55 11 5555-0100",
                    "document_id": "XK-99812", "address": "Rua das Flores 12\nSao Paulo"}),
                entry("Prod SSH key", secret_key="-----BEGIN OPENSSH PRIVATE KEY-----\nabc", username="deploy"),
            ])
            relock(desktop, s, account)
            for theme in ("light", "dark"):
                if (s.execute("return document.documentElement.classList.contains('dark');")) != (theme == "dark"):
                    s.click(s.find("[data-testid=theme-toggle]"))
                s.click(s.find("[data-testid=nav-all]"))
                s.click(row(s, "GitHub"))
                s.wait_for("return /^\\d{3} \\d{3}$/.test(document.querySelector('[data-testid=totp-code]')?.textContent || '');")
                s.screenshot(f"list-detail-{theme}")
                s.click(row(s, "Passport"))
                s.wait_text("Ana Souza", css=".wb-field-value")
                s.screenshot(f"detail-identity-{theme}")
                s.click(row(s, "GitHub"))
                s.click_text("Edit", css=".wb-detail-tools button")
                s.wait_css(".wb-editor")
                s.screenshot(f"editor-{theme}")
                s.click_text("Generate password", css=".wb-editor button")
                s.wait_css("[data-testid=generator]")
                s.screenshot(f"generator-{theme}")
                s.click_text("Cancel", css=".wb-editor button")
                s.click(s.find("[data-testid=nav-authenticator]"))
                s.click_text("GitHub", css=".wb-auth-card")
                s.wait_for("return /^\\d{3} \\d{3}/.test(document.querySelector('[data-testid=auth-code]').textContent);")
                s.screenshot(f"authenticator-{theme}")
                s.click(s.find("[data-testid=nav-all]"))
                s.click(row(s, "Bank"))
                s.click(s.find(".kelvo-entry-row.is-selected .wb-actions-btn"))
                s.wait_css(".wb-menu")
                s.screenshot(f"actions-menu-{theme}")
                s.click(s.find(".wb-list-title"))


if __name__ == "__main__":
    main()
