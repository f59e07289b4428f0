#!/usr/bin/env python3
"""Two devices of one account editing the same vault through the real pages: saves made one
after another on one page (an edit, then a favourite, a creation or a deletion of another item)
never lose an edit, whether the service is up or down while they are made, and a seeded random
sequence of such steps on both devices ends with every edit on both devices and in the cloud."""

import os
import random
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kelvo_e2e import Desktop, main, register_by_commands  # noqa: E402

PASSWORD = "correct horse battery staple 42"
UNLOCKED = """
return !document.querySelector('.auth-shell') && !document.querySelector('.locked-screen')
    && !!document.querySelector('.kelvo-app-shell');
"""


def join(s1, s2, email, key):
    """The second device joins the account on the page's pairing tab, with a pairing the first
    device made and approved, the master password and the Secret Key."""
    offer = s1.invoke("create_pairing_cmd", {"deviceName": "Second device"})["ok"]
    assert s1.invoke("approve_pairing_cmd", {"pairingId": offer["pairing_id"]}) == {"ok": None}
    s2.click(s2.wait_css(".auth-tab[data-tab=pair]"))
    s2.type("#auth-email", email)
    s2.type("#auth-pairing", offer["qr_payload"])
    s2.type("#auth-password", PASSWORD)
    s2.type("#auth-secret-key", key)
    s2.click(s2.wait_css(".auth-card button[type=submit]"))
    s2.wait_for(UNLOCKED, timeout=120)


def native(s):
    return s.invoke("get_unlocked_vault_cmd")["ok"]


def by_name(doc):
    return {e["name"]: e for e in doc["entries"]}


def sync(desktop, s, email):
    """A full sync of the device with the service, then the page is told, as a background sync
    tells it. Returns the synced document."""
    path = s.invoke("get_default_vault_path_cmd")["ok"]
    answer = s.invoke("sync_vault_cmd", {"email": email, "password": None, "secretKey": None,
                                         "serverUrl": desktop.cloud_url, "path": path, "force": True})
    assert "err" not in answer, answer
    assert s.invoke("plugin:event|emit", {"event": "vault-synced", "payload": None}) == {"ok": None}
    return answer["ok"]


def wait_native(s, check, what, timeout=30):
    """Waits until the device's stored document passes `check` (a save reached the native side)."""
    deadline = time.monotonic() + timeout
    while True:
        doc = native(s)
        if check(doc):
            return doc
        if time.monotonic() > deadline:
            raise AssertionError(f"never stored: {what}")
        time.sleep(0.2)


# ---- What a user does on a page ------------------------------------------------------------------

def open_item(s, name):
    s.click(s.wait_text(name, css=".kelvo-entry-row .wb-row-name", exact=True, timeout=30))
    s.wait_for("const h = document.querySelector('.wb-detail-title h2');"
               "return !!h && h.textContent === arguments[0];".replace("arguments[0]", repr(name)), timeout=15)


def edit_username(s, name, username):
    open_item(s, name)
    s.click_text("Edit", css=".wb-detail-tools button")
    s.type(".wb-editor [name=username]", username)
    s.click(s.find("[data-testid=editor-save]"))
    s.wait_text(username, css=".wb-field-value", exact=True)
    wait_native(s, lambda d: by_name(d).get(name, {}).get("username") == username, f"{name} → {username}")


def toggle_favourite(s, name):
    open_item(s, name)
    was = s.execute("return document.querySelector('.wb-detail-head .wb-fav').getAttribute('aria-pressed');")
    want = "false" if was == "true" else "true"
    s.click(s.find(".wb-detail-head .wb-fav"))
    s.wait_for("return document.querySelector('.wb-detail-head .wb-fav').getAttribute('aria-pressed') === "
               + repr(want) + ";")
    wait_native(s, lambda d: by_name(d).get(name, {}).get("favorite") == (want == "true"), f"{name} favourite")
    return want == "true"


def create(s, name, username):
    s.click(s.wait_css("[data-testid=new-item]"))
    s.type(".wb-editor [name=name]", name)
    s.type(".wb-editor [name=username]", username)
    s.click(s.find("[data-testid=editor-save]"))
    s.wait_text(name, css=".kelvo-entry-row .wb-row-name", exact=True)
    wait_native(s, lambda d: name in by_name(d), f"{name} created")


def delete(s, name):
    open_item(s, name)
    s.click(s.find(".wb-detail-tools .wb-actions-btn"))
    s.click_text("Delete", css=".wb-menu-item")
    s.wait_for("return ![...document.querySelectorAll('.kelvo-entry-row .wb-row-name')]"
               ".some(e => e.textContent === " + repr(name) + ");")
    wait_native(s, lambda d: bool(by_name(d).get(name, {}).get("deleted_at")), f"{name} deleted")


_PAGE_ROWS = """
return [...document.querySelectorAll('.kelvo-entry-row')].map(r => [
  r.querySelector('.wb-row-name').textContent, r.querySelector('.wb-row-sub').textContent,
  r.querySelector('.wb-fav').getAttribute('aria-pressed') === 'true']);
"""


def wait_page(s, expected, what, timeout=30):
    """Waits until the page's list shows exactly the live items of `expected` (name → (username,
    favourite, deleted)) with their user names and favourite marks."""
    want = {n: [v[0], v[1]] for n, v in expected.items() if not v[2]}
    deadline = time.monotonic() + timeout
    while True:
        got = {name: [sub, fav] for name, sub, fav in s.execute(_PAGE_ROWS)}
        if got == want:
            return
        if time.monotonic() > deadline:
            raise AssertionError(f"{what}: the page shows {got}, not {want}")
        time.sleep(0.2)


def field_value(s, label):
    return s.execute(
        "const card = [...document.querySelectorAll('.kelvo-field-card')]"
        ".find(c => c.querySelector('.wb-field-label').textContent.trim() === arguments[0]);"
        "return card ? card.querySelector('.wb-field-value').textContent : null;", label)


class TwoDevices(unittest.TestCase):
    def start(self, desktop, email):
        s1 = desktop.session()
        s1.wait_ready()
        key = register_by_commands(desktop, s1, email, PASSWORD)
        device2 = desktop.add_device("device2")
        s2 = device2.session()
        s2.wait_ready()
        join(s1, s2, email, key)
        return s1, s2

    def expect_everywhere(self, desktop, email, sessions, expected):
        """After syncing both devices (twice, so each has the other's last push), every device's
        stored document, the service's copy and every page hold `expected`: name → (username,
        favourite, deleted)."""
        for _ in range(2):
            for s in sessions:
                cloud = sync(desktop, s, email)

        def state(doc):
            return {e["name"]: (e.get("username"), bool(e.get("favorite")), bool(e.get("deleted_at")))
                    for e in doc["entries"]}

        self.assertEqual(state(cloud), expected, "the service's copy")
        for i, s in enumerate(sessions, 1):
            self.assertEqual(state(native(s)), expected, f"device {i}'s stored document")
            wait_page(s, expected, f"device {i}'s page")
        return cloud

    def edit_then_save_another(self, offline):
        email = "offline@example.test" if offline else "online@example.test"
        with Desktop() as desktop:
            s1, s2 = self.start(desktop, email)
            create(s1, "X", "x-first")
            create(s1, "Y", "y-first")
            sync(desktop, s1, email)
            sync(desktop, s2, email)
            s2.wait_text("X", css=".kelvo-entry-row .wb-row-name", exact=True, timeout=30)

            # Device 2 edits X and pushes it; device 1 receives it.
            edit_username(s2, "X", "X-by-device2")
            device2 = by_name(native(s2))["X"]["version"]["replica_id"]
            sync(desktop, s2, email)
            sync(desktop, s1, email)
            open_item(s1, "X")
            s1.wait_for("return [...document.querySelectorAll('.wb-field-value')]"
                        ".some(e => e.textContent === 'X-by-device2');", timeout=30)

            # Device 1 edits X, then favourites Y, creates Z and deletes nothing yet: each its own save.
            if offline:
                desktop.stop_cloud()
            edit_username(s1, "X", "X-by-device1")
            toggle_favourite(s1, "Y")
            create(s1, "Z", "z-first")
            edit_username(s1, "Y", "y-second")
            # Each stays stamped by device 1: a later save of another item un-stamps nothing.
            stored = by_name(native(s1))
            device1 = stored["Y"]["version"]["replica_id"]
            self.assertNotIn(device1, ("", device2))
            self.assertEqual(stored["X"]["username"], "X-by-device1")
            self.assertEqual(stored["X"]["version"]["replica_id"], device1, "X lost the stamp of its edit")
            self.assertEqual(stored["Z"]["version"]["replica_id"], device1, "Z lost the stamp of its creation")
            if offline:
                desktop.start_cloud()

            # The page shows what is stored: X as edited here.
            open_item(s1, "X")
            self.assertEqual(field_value(s1, "Username"), "X-by-device1")
            self.expect_everywhere(desktop, email, [s1, s2], {
                "X": ("X-by-device1", False, False),
                "Y": ("y-second", True, False),
                "Z": ("z-first", False, False),
            })
            # And the page of device 2 shows it too.
            open_item(s2, "X")
            s2.wait_for("return [...document.querySelectorAll('.wb-field-value')]"
                        ".some(e => e.textContent === 'X-by-device1');", timeout=30)

    def test_a_new_device_waits_for_approval_then_opens_with_its_secret_key(self):
        email = "waiting@example.test"
        with Desktop() as desktop:
            s1 = desktop.session()
            s1.wait_ready()
            key = register_by_commands(desktop, s1, email, PASSWORD)
            create(s1, "Made before pairing", "first-device")
            sync(desktop, s1, email)
            offer = s1.invoke("create_pairing_cmd", {"deviceName": "Waiting device"})["ok"]

            # The new device waits with the code alone; the first device approves meanwhile.
            s2 = desktop.add_device("device2").session()
            s2.wait_ready()
            s2.click(s2.wait_css(".auth-tab[data-tab=pair]"))
            s2.type("#auth-email", email)
            s2.type("#auth-pairing", offer["qr_payload"])
            s2.click(s2.wait_css(".auth-wait"))
            s2.wait_text("Waiting for approval...", css=".auth-wait")
            self.assertEqual(s1.invoke("approve_pairing_cmd", {"pairingId": offer["pairing_id"]}), {"ok": None})

            # The step that follows asks for the Secret Key: this device has none stored.
            s2.wait_text("This device is approved.", css=".auth-lead")
            self.assertEqual(s2.find_all("#auth-pairing"), [])
            s2.wait_css("#auth-secret-key")
            self.assertTrue(s2.execute("return document.querySelector('#auth-secret-key').required;"))
            s2.type("#auth-password", PASSWORD)
            s2.type("#auth-secret-key", key)
            s2.click(s2.wait_css(".auth-card button[type=submit]"))
            s2.wait_for(UNLOCKED, timeout=120)
            s2.wait_text("Made before pairing", css=".kelvo-entry-row .wb-row-name", exact=True, timeout=30)

            # The device is set up for good: after a lock the master password alone opens it.
            s2.lock()
            s2.wait_css(".locked-screen")
            s2.type("#unlock-password", PASSWORD)
            s2.click(s2.wait_css(".locked-screen .unlock-submit"))
            s2.wait_for(UNLOCKED, timeout=120)

    def test_an_edit_survives_the_next_save_of_another_item_online(self):
        self.edit_then_save_another(offline=False)

    def test_an_edit_survives_the_next_save_of_another_item_with_the_service_down(self):
        self.edit_then_save_another(offline=True)

    def test_random_edits_favourites_creations_and_deletions_on_both_devices(self):
        seed = int(os.environ.get("KELVO_E2E_SEED", str(random.randrange(1 << 30))))
        print(f"random sequence seed: {seed} (KELVO_E2E_SEED={seed} repeats it)", flush=True)
        rng = random.Random(seed)
        email = "random@example.test"
        steps = int(os.environ.get("KELVO_E2E_STEPS", "32"))
        with Desktop() as desktop:
            s1, s2 = self.start(desktop, email)
            devices = [s1, s2]
            # name → [username, favourite, deleted]: what the steps so far should leave.
            expected = {}
            for name in ("A", "B", "C"):
                create(s1, name, f"{name}-0")
                expected[name] = [f"{name}-0", False, False]
            sync(desktop, s1, email)
            sync(desktop, s2, email)
            wait_page(s2, expected, "device 2 before the first turn")
            made = 0
            done = 0
            turn = 0
            while done < steps:
                turn += 1
                # One or both devices act between syncs, never on the same item in one turn, so
                # that what every step leaves is known; one turn in three runs with the service down.
                offline = rng.random() < 0.33
                if offline:
                    desktop.stop_cloud()
                touched = set()
                for di in rng.sample([0, 1], rng.choice([1, 2])):
                    s = devices[di]
                    for _ in range(rng.randint(1, 3)):
                        live = [n for n, v in expected.items() if not v[2] and n not in touched]
                        op = rng.choice(["edit", "edit", "favourite", "create", "delete"] if live else ["create"])
                        if op == "create" or len([n for n, v in expected.items() if not v[2]]) < 2 and op == "delete":
                            made += 1
                            name = f"N{made}"
                            username = f"{name}-d{di + 1}"
                            print(f"turn {turn}: device {di + 1} creates {name}", flush=True)
                            create(s, name, username)
                            expected[name] = [username, False, False]
                        else:
                            name = rng.choice(live)
                            print(f"turn {turn}: device {di + 1} {op} {name}", flush=True)
                            if op == "edit":
                                username = f"{name}-d{di + 1}-t{turn}"
                                edit_username(s, name, username)
                                expected[name][0] = username
                            elif op == "favourite":
                                expected[name][1] = toggle_favourite(s, name)
                            else:
                                delete(s, name)
                                expected[name][2] = True
                                expected[name][0] = None
                        touched.add(name)
                        done += 1
                if offline:
                    desktop.start_cloud()
                for s in devices:
                    sync(desktop, s, email)
                for s in devices:
                    sync(desktop, s, email)
                # Both devices hold every change, and their pages show it before they act again.
                for i, s in enumerate(devices, 1):
                    got = {n: [e.get("username"), bool(e.get("favorite")), bool(e.get("deleted_at"))]
                           for n, e in by_name(native(s)).items()}
                    self.assertEqual(got, expected, f"seed {seed}, device {i} after turn {turn}")
                    wait_page(s, expected, f"seed {seed}, device {i}'s page after turn {turn}")
            self.expect_everywhere(desktop, email, devices, {n: tuple(v) for n, v in expected.items()})


if __name__ == "__main__":
    main()
