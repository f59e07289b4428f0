#!/usr/bin/env python3
"""The real program, woken as the browser extension does, driven through WebKitWebDriver: the
unlock window comes up with its page and title, and a command goes through the page's channel."""

import argparse
import sys
import unittest

from kelvo_e2e import Desktop, register_by_commands

PROGRAM = None

# When the page's load began and when its response had arrived (before its document was made),
# on the clock its web process shares with the other window's page.
_LOAD_TIMES = ("const n = performance.getEntriesByType('navigation')[0];"
               "return [performance.timeOrigin, performance.timeOrigin + n.responseEnd];")


def load_times(s):
    """Each window's page: (label-free) [start, response] times, in the order they started."""
    times = []
    for handle in s.window_handles():
        s._raw_call("POST", "/window", {"handle": handle})
        s.wait_for("return document.readyState === 'complete';")
        times.append(s.execute(_LOAD_TIMES))
    return sorted(times)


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

    def test_the_second_page_starts_loading_once_the_first_has_its_response(self):
        # The pages share a web process: a second page made before the engine knows the first
        # one's site gets the process ended as misbehaving, so the loads go one after the other,
        # at the start and again when a lock renews both pages.
        with Desktop(PROGRAM) as desktop:
            s = desktop.session()
            s.wait_ready()
            first, second = load_times(s)
            self.assertGreaterEqual(second[0], first[1])

            register_by_commands(desktop, s, "order@example.test", "correct horse battery staple 1")
            s.lock()
            first, second = load_times(s)
            self.assertGreaterEqual(second[0], first[1])


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    known, rest = parser.parse_known_args()
    PROGRAM = known.program
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)
