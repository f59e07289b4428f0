#!/usr/bin/env python3
"""The module check (scripts/check_module_deps.py) on small trees: it passes a tree that stacks
one way and rejects each kind of wrong include, naming the file, the line and the chain."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "..", "..", "scripts", "check_module_deps.py")
FIXTURES = os.path.join(HERE, "fixtures", "module_deps")


def run_check(desktop):
    done = subprocess.run([sys.executable, SCRIPT, desktop], capture_output=True, text=True, timeout=60)
    return done.returncode, done.stderr


class ModuleDepsTest(unittest.TestCase):
    def test_a_tree_that_stacks_one_way_passes(self):
        code, err = run_check(os.path.join(FIXTURES, "clean"))
        self.assertEqual(code, 0, err)
        self.assertEqual(err, "")

    def test_the_planted_cycle_is_rejected_with_its_chain(self):
        code, err = run_check(os.path.join(FIXTURES, "cycle"))
        self.assertEqual(code, 1)
        self.assertIn("include cycle: commands/dispatch -> commands/kit -> commands/dispatch", err)
        self.assertIn("src/commands/dispatch.cpp:3 includes kelvo_desktop/commands/kit.hpp", err)
        self.assertIn("src/commands/kit.cpp:4 includes kelvo_desktop/commands/dispatch.hpp", err)

    # One file planted in (or replacing one of) the clean tree, and what the check must say. An
    # include that reaches up usually closes a cycle too; both are reported.
    PLANTED = [
        (
            "a lower module includes a higher one",
            "src/session/state.cpp",
            '#include "kelvo_desktop/session/state.hpp"\n#include "kelvo_desktop/shell/tray.hpp"\n',
            "src/session/state.cpp:2 includes kelvo_desktop/shell/tray.hpp: "
            "module session may not include module shell",
        ),
        (
            "a public header reaches up",
            "include/kelvo_desktop/files/files.hpp",
            '#pragma once\n#include "kelvo_desktop/runtime/runtime.hpp"\n',
            "module files may not include module runtime",
        ),
        (
            "a private header of a higher module, by its src/ path",
            "src/shell/tray.cpp",
            '#include "kelvo_desktop/shell/tray.hpp"\n#include "runtime/view_input.hpp"\n',
            "src/shell/tray.cpp:2 includes runtime/view_input.hpp: module shell may not include module runtime",
        ),
        (
            "the commands include the tray",
            "src/commands/kit.cpp",
            '#include "kelvo_desktop/commands/kit.hpp"\n#include "kelvo_desktop/shell/tray.hpp"\n',
            "src/commands/kit.cpp:2 includes kelvo_desktop/shell/tray.hpp: module commands may not include shell/tray",
        ),
        (
            "headers in a ring",
            "include/kelvo_desktop/runtime/a.hpp",
            '#pragma once\n#include "kelvo_desktop/runtime/b.hpp"\n',
            "include cycle: runtime/a -> runtime/b -> runtime/c -> runtime/a\n"
            "    runtime/a -> runtime/b (include/kelvo_desktop/runtime/a.hpp:2 includes kelvo_desktop/runtime/b.hpp)",
        ),
        (
            "a source outside every module folder",
            "src/loose.cpp",
            '#include "kelvo_desktop/files/files.hpp"\n',
            "src/loose.cpp: not in a module folder",
        ),
        (
            "a folder that is not a module",
            "include/kelvo_desktop/vault_session/state.hpp",
            "#pragma once\n",
            "include/kelvo_desktop/vault_session/state.hpp: not in a module folder",
        ),
    ]
    # Extra files some cases need besides the planted one.
    COMPANIONS = {
        "headers in a ring": {
            "include/kelvo_desktop/runtime/b.hpp": '#pragma once\n#include "kelvo_desktop/runtime/c.hpp"\n',
            "include/kelvo_desktop/runtime/c.hpp": '#pragma once\n#include "kelvo_desktop/runtime/a.hpp"\n',
        },
    }

    def test_each_wrong_include_is_rejected(self):
        for name, path, text, expected in self.PLANTED:
            with self.subTest(name), tempfile.TemporaryDirectory() as tmp:
                tree = os.path.join(tmp, "desktop")
                shutil.copytree(os.path.join(FIXTURES, "clean"), tree)
                files = {path: text, **self.COMPANIONS.get(name, {})}
                for rel, content in files.items():
                    os.makedirs(os.path.dirname(os.path.join(tree, rel)), exist_ok=True)
                    with open(os.path.join(tree, rel), "w", encoding="utf-8") as f:
                        f.write(content)
                code, err = run_check(tree)
                self.assertEqual(code, 1, err)
                self.assertIn(expected, err)

    def test_a_tree_without_sources_is_an_error_not_a_pass(self):
        with tempfile.TemporaryDirectory() as tmp:
            code, err = run_check(tmp)
        self.assertEqual(code, 2)
        self.assertIn("has no src/ folder", err)


if __name__ == "__main__":
    unittest.main()
