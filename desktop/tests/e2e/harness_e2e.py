#!/usr/bin/env python3
"""Self-test of the end-to-end harness on the built-in pages: console errors and policy
violations fail a run unless expected, page helpers, screenshots in both themes, the development
cloud service and its restart, two devices side by side, and the file dialogs of test builds."""

import os
import unittest
import urllib.error
import urllib.request

from kelvo_e2e import Desktop, main


def _get(url):
    with urllib.request.urlopen(url, timeout=5) as resp:
        return resp.status


class ConsoleErrors(unittest.TestCase):
    def test_a_console_error_or_a_policy_violation_fails_the_run(self):
        with self.assertRaises(AssertionError) as failed:
            with Desktop() as desktop:
                s = desktop.session()
                s.wait_ready()
                s.execute("console.error('harness-probe: broken');")
                # An inline script the policy does not allow is refused and reported.
                s.execute("const el = document.createElement('script'); el.textContent = 'window.__ran = 1';"
                          "document.body.append(el);")
                desktop.wait_console("harness-probe: broken")
                desktop.wait_console("Refused to execute a script")
                self.assertIsNone(s.execute("return window.__ran ?? null;"))
                found = "\n".join(desktop.console_errors())
                self.assertIn("harness-probe: broken", found)
                self.assertIn("Refused to execute a script", found)
        message = str(failed.exception)
        self.assertIn("harness-probe: broken", message)
        self.assertIn("Refused to execute a script", message)
        self.assertIn(".device1.log", message)

    def test_an_expected_line_can_be_allowed_while_others_still_fail(self):
        with Desktop(allow_console=[r"harness-probe: expected"]) as desktop:
            s = desktop.session()
            s.wait_ready()
            s.execute("console.error('harness-probe: expected'); console.log('harness-probe: plain log');")
            desktop.wait_console("harness-probe: plain log")
        # Allowed lines are still reported; a plain log is no error.
        errors = desktop.console_errors()
        self.assertTrue(any("harness-probe: expected" in line for line in errors), errors)
        self.assertFalse(any("plain log" in line for line in errors), errors)

        with self.assertRaises(AssertionError) as failed:
            with Desktop(allow_console=[r"harness-probe: expected"]) as desktop:
                s = desktop.session()
                s.wait_ready()
                s.execute("console.error('harness-probe: expected'); Promise.reject('harness-probe: unhandled');")
                desktop.wait_console("harness-probe: unhandled")
        self.assertIn("harness-probe: unhandled", str(failed.exception))
        self.assertNotIn("harness-probe: expected", str(failed.exception))

    def test_a_call_cut_short_by_the_tests_reload_is_no_fault_but_elsewhere_it_is(self):
        cut = "Fetch API cannot load kelvo-ipc://localhost/call due to access control checks."
        with Desktop() as desktop:
            s = desktop.session()
            s.wait_ready()
            # What the engine writes as the old page goes away with a call under way.
            s.execute("window.addEventListener('pagehide', () => console.error(arguments[0]));", cut)
            s.reload()
            desktop.wait_console("due to access control checks")
            self.assertEqual(desktop.console_errors(), [])

        with self.assertRaises(AssertionError) as failed:
            with Desktop() as desktop:
                s = desktop.session()
                s.wait_ready()
                s.execute("console.error(arguments[0]);", cut)
                desktop.wait_console("due to access control checks")
        self.assertIn(cut, str(failed.exception))


class PageHelpers(unittest.TestCase):
    def test_storage_elements_typing_and_screenshots_in_both_themes(self):
        with Desktop() as desktop:
            s = desktop.session()
            s.wait_ready()
            # A key the page itself never writes: the page stores the e-mail it checks after a
            # reload, which could land after the removal below.
            s.set_local_storage("harness_probe", "a@example.test")
            s.reload()
            self.assertEqual(s.get_local_storage("harness_probe"), "a@example.test")
            s.set_local_storage("harness_probe", None)
            self.assertIsNone(s.get_local_storage("harness_probe"))

            # A small form of the test's own, outside the page's mount element (the page renders
            # there and has buttons of its own); the policy allows no inline markup handlers.
            s.execute("""
                const form = document.createElement('div');
                form.innerHTML = '<label>Email <input id="email"></label>' +
                                 '<button id="go">Say hello</button><p id="out"></p>';
                document.body.append(form);
                document.getElementById('go').addEventListener('click', () => {
                  document.getElementById('out').textContent = 'Hello ' + document.getElementById('email').value;
                });""")
            s.type("#email", "first")
            s.type("#email", "a@example.test")  # replaces what was there
            s.click_text("Say hello", css="button")
            shown = s.wait_text("Hello a@example.test")
            self.assertEqual(s.text_of(shown), "Hello a@example.test")
            self.assertEqual(s.text_of(s.wait_css("#out")), "Hello a@example.test")

            themes = []
            paths = s.screenshot_themes(
                "main-page", prepare=lambda page: themes.append(
                    page.execute("return document.documentElement.classList.contains('dark');")))
            self.assertEqual(themes, [False, True])
            for path, theme in zip(paths, ("light", "dark")):
                self.assertTrue(path.endswith(os.path.join("harness", f"main-page-{theme}.png")), path)
                with open(path, "rb") as f:
                    self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
            self.assertEqual(s.get_local_storage("kelvo_theme"), "light")


class CloudService(unittest.TestCase):
    def test_the_program_gets_the_service_address_and_the_service_restarts_on_it(self):
        with Desktop() as desktop:
            url = desktop.cloud_url
            self.assertRegex(url, r"^http://127\.0\.0\.1:\d+$")
            s = desktop.session()
            s.wait_ready()
            self.assertEqual(s.execute("return window.__KELVO__.serverUrl;"), url)
            self.assertEqual(_get(url + "/api/auth/capabilities"), 200)

            desktop.stop_cloud()
            with self.assertRaises(urllib.error.URLError):
                _get(url + "/api/auth/capabilities")
            desktop.start_cloud()
            self.assertEqual(desktop.cloud_url, url)
            self.assertEqual(_get(url + "/api/auth/capabilities"), 200)
            desktop.restart_cloud()
            self.assertEqual(_get(url + "/api/auth/capabilities"), 200)


class TwoDevices(unittest.TestCase):
    def test_a_second_device_runs_beside_the_first_with_its_own_data(self):
        with Desktop() as desktop:
            first = desktop.session()
            first.wait_ready()
            other = desktop.add_device("laptop")
            second = other.session()
            second.wait_ready()
            self.assertNotEqual(desktop.device.home, other.home)
            self.assertEqual(second.execute("return window.__KELVO__.serverUrl;"), desktop.cloud_url)

            first.set_local_storage("kelvo_email", "first@example.test")
            self.assertIsNone(second.get_local_storage("kelvo_email"))
            self.assertEqual(first.invoke("is_unlocked_cmd", {}), {"ok": False})
            self.assertEqual(second.invoke("is_unlocked_cmd", {}), {"ok": False})
            self.assertTrue(os.path.exists(other.output_path))


class FileDialogs(unittest.TestCase):
    def test_dialogs_answer_from_the_test_folder(self):
        with Desktop() as desktop:
            s = desktop.session()
            s.wait_ready()
            saved = s.invoke("plugin:dialog|save", {"title": "Save", "defaultPath": "/somewhere/backup.json",
                                                    "filters": [{"name": "Backup", "extensions": ["json"]}]})
            self.assertEqual(saved, {"ok": desktop.saved_path("backup.json")})
            self.assertIsNone(desktop.read_saved("backup.json"))
            with open(saved["ok"], "w") as f:  # what a command would write there
                f.write("{}")
            self.assertEqual(desktop.read_saved("backup.json"), b"{}")

            self.assertEqual(s.invoke("plugin:dialog|open", {"title": "Pick"}), {"ok": None})
            desktop.set_open_answer("/data/a.bin")
            self.assertEqual(s.invoke("plugin:dialog|open", {"title": "Pick"}), {"ok": "/data/a.bin"})
            desktop.set_open_answer(["/data/a.bin", "/data/b.bin"])
            self.assertEqual(s.invoke("plugin:dialog|open", {"multiple": True}),
                             {"ok": ["/data/a.bin", "/data/b.bin"]})
            desktop.set_open_answer(None)
            self.assertEqual(s.invoke("plugin:dialog|open", {}), {"ok": None})


if __name__ == "__main__":
    main()
