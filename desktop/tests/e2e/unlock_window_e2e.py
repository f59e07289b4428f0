#!/usr/bin/env python3
"""The real program, woken as the browser extension does, driven through WebKitWebDriver: the
unlock window comes up with its page and title, and a command goes through the page's channel."""

import argparse
import sys
import unittest

from kelvo_e2e import Desktop

PROGRAM = None


class UnlockWindow(unittest.TestCase):
    def test_unlock_window_title_and_a_command_through_the_page(self):
        with Desktop(PROGRAM) as desktop:
            s = desktop.session(["--extension-wake"])
            s.wait_for("return document.readyState === 'complete' && !!window.__KELVO__;")
            self.assertEqual(s.title(), "Brennmark")
            self.assertEqual(s.url(), "kelvovault://localhost/unlock/index.html")
            rect = s.window_rect()
            self.assertEqual((rect["width"], rect["height"]), (420, 520))

            self.assertEqual(s.invoke("is_unlocked_cmd", {}), {"ok": False})
            self.assertEqual(s.invoke("no_such_cmd", {}), {"err": "Command no_such_cmd not found"})
            # The unlock window may listen for events but not read window state.
            self.assertEqual(s.invoke("plugin:window|title", {}),
                             {"err": "Command plugin:window|title not allowed by ACL"})
            self.assertTrue(s.screenshot("unlock_window_e2e.png"))


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    known, rest = parser.parse_known_args()
    PROGRAM = known.program
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)
