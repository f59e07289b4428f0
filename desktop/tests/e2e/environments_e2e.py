#!/usr/bin/env python3
"""End-to-end test of the project environments screen on the real program against the
development cloud service: the empty state, create, a variable refused in the page, set, reveal
(hidden again when the window loses focus), edit, a multi-line value, copy of the run command,
rename and delete, with screenshots in both themes."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kelvo_e2e import Desktop, main, register_by_commands  # noqa: E402

PASSWORD = "correct horse battery staple 42"
MASK = "••••••••"


def open_environments(s):
    if not s.execute("return [...document.querySelectorAll('.kelvo-sidebar-nav-item')]"
                     ".some(b => b.innerText.trim() === 'Environments');"):
        s.click(s.wait_css(".wb-nav-toggle"))
    s.click(s.wait_text("Environments", css=".kelvo-sidebar-nav-item", exact=True))
    s.wait_css("[data-testid=environments-screen]")


def environments(s):
    return s.invoke("list_project_environments_cmd")["ok"]


def value_of(s, name):
    return s.execute("const r = document.querySelector(`tr[data-variable='${arguments[0]}'] "
                     "[data-testid=env-value]`); return r ? r.textContent : null;", name)


def press(s, name, action):
    # Reveal and edit wait for the screen's session context, which a reload of the list renews.
    s.click(s.wait_css(f"tr[data-variable='{name}'] button[data-action={action}]:not([disabled])"))


def wait_value(s, name, text):
    s.wait_for("const r = document.querySelector(`tr[data-variable='${arguments[0]}'] [data-testid=env-value]`);"
               "return !!r && r.textContent === arguments[1];".replace("arguments[0]", repr(name))
               .replace("arguments[1]", repr(text)))


def fill(s, css, text):
    el = s.wait_css(css)
    s.clear(el)
    if text:
        s.type_into(el, text)


# The lightness (0-255) of each part of the empty-state illustration, as painted: the computed fill
# goes through a canvas, which reads any CSS colour form.
ART_LIGHTNESS = """
const c = document.createElement('canvas').getContext('2d');
const out = {};
for (const part of ['box', 'card', 'text']) {
  const el = document.querySelector('.wb-env-art-' + part);
  if (!el) return null;
  c.fillStyle = getComputedStyle(el).fill;
  c.fillRect(0, 0, 1, 1);
  const [r, g, b] = c.getImageData(0, 0, 1, 1).data;
  out[part] = Math.round((r + g + b) / 3);
}
return out;
"""


def shots(s, name):
    # A reload would leave the screen, so the theme changes in place.
    for theme in ("light", "dark"):
        s.execute("document.documentElement.classList.toggle('dark', arguments[0]);", theme == "dark")
        s.screenshot(f"{name}-{theme}")
    s.execute("document.documentElement.classList.remove('dark');")


def save_dialog(s):
    # Save waits for the screen's session context too.
    s.click(s.wait_css("[data-testid=env-dialog-save]:not([disabled])"))


def dialog_gone(s):
    s.wait_for("return !document.querySelector('#wb-env-dialog') && !document.querySelector('.kelvo-dialog-backdrop');")


def dialog_error(s):
    return s.execute("const e = document.querySelector('[data-testid=env-dialog-error]');"
                     "return e ? e.textContent : null;")


class Environments(unittest.TestCase):
    def test_create_set_reveal_rename_delete(self):
        with Desktop() as desktop:
            s = desktop.session()
            s.wait_ready()
            register_by_commands(desktop, s, "env@example.test", PASSWORD)

            open_environments(s)
            s.wait_text("No environments yet", css=".wb-env-empty")
            shots(s, "environments-empty")
            # The illustration takes the theme's colours: no light box on the dark page.
            light = s.execute(ART_LIGHTNESS)
            s.execute("document.documentElement.classList.add('dark');")
            dark = s.execute(ART_LIGHTNESS)
            s.execute("document.documentElement.classList.remove('dark');")
            self.assertGreater(light["box"], 200, light)
            self.assertGreater(light["card"], 200, light)
            self.assertLess(light["text"], 100, light)
            self.assertLess(dark["box"], 90, dark)
            self.assertLess(dark["card"], 90, dark)
            self.assertGreater(dark["text"], 200, dark)

            # Create: the name is trimmed; the new environment is selected.
            s.click(s.wait_css("[data-testid=env-create-empty]"))
            fill(s, "#wb-env-dialog [name=environmentName]", "  Web app  ")
            save_dialog(s)
            dialog_gone(s)
            s.wait_text("Web app", css="[data-testid=env-detail] h2", exact=True)
            s.wait_text("Saved.", css="[data-testid=env-status]")
            listed = environments(s)["environments"]
            self.assertEqual([e["name"] for e in listed], ["Web app"])
            env_id = listed[0]["id"]
            self.assertEqual(s.text_of(s.find("[data-testid=env-command]")),
                             f"bm run --environment {env_id} -- npm run dev")

            # A variable name that begins with a digit is refused before any command.
            s.click(s.wait_css("[data-testid=env-add-variable]"))
            fill(s, "#wb-env-dialog [name=variableName]", "2FAST")
            fill(s, "#wb-env-dialog [name=variableValue]", "x")
            # The field's pattern already marks it invalid; past the browser's check, the page's
            # own check still refuses it.
            self.assertFalse(s.execute("return document.querySelector('#wb-env-dialog').checkValidity();"))
            s.execute("document.querySelector('#wb-env-dialog').noValidate = true;")
            save_dialog(s)
            s.wait_for("return !!document.querySelector('[data-testid=env-dialog-error]');")
            self.assertTrue(dialog_error(s).startswith("Invalid variable: the name must start with a letter"))
            self.assertEqual(environments(s)["environments"][0]["variables"], [])

            fill(s, "#wb-env-dialog [name=variableName]", "API_KEY")
            fill(s, "#wb-env-dialog [name=variableValue]", "s3cr3t-value")
            save_dialog(s)
            dialog_gone(s)
            wait_value(s, "API_KEY", MASK)
            self.assertEqual(environments(s)["environments"][0]["variables"], [{"name": "API_KEY", "masked": True}])

            # Reveal shows the value; leaving the window hides it again; pressing again hides it.
            press(s, "API_KEY", "reveal")
            wait_value(s, "API_KEY", "s3cr3t-value")
            s.execute("window.dispatchEvent(new Event('blur'));")
            wait_value(s, "API_KEY", MASK)
            press(s, "API_KEY", "reveal")
            wait_value(s, "API_KEY", "s3cr3t-value")
            press(s, "API_KEY", "reveal")
            wait_value(s, "API_KEY", MASK)

            # Edit: the dialog opens with the current value and the name fixed.
            press(s, "API_KEY", "edit")
            s.wait_css("#wb-env-dialog [name=variableValue]")
            self.assertEqual(s.execute("const f = document.querySelector('#wb-env-dialog');"
                                       "return [f.variableName.value, f.variableName.readOnly,"
                                       " f.variableValue.value];"),
                             ["API_KEY", True, "s3cr3t-value"])
            fill(s, "#wb-env-dialog [name=variableValue]", "rotated-value")
            s.click(s.find("#wb-env-dialog [name=masked]"))
            save_dialog(s)
            dialog_gone(s)
            s.wait_text("Visible", css="tr[data-variable='API_KEY'] .wb-env-badge", exact=True)
            press(s, "API_KEY", "reveal")
            wait_value(s, "API_KEY", "rotated-value")

            # A multi-line value (set through the command) shows masked and read-only in the
            # dialog until the multi-line editor is asked for.
            context = environments(s)["session_context"]
            answer = s.invoke("mutate_project_environment_cmd", {
                "input": {"operation": "set", "id": env_id, "name": "CERT", "value": "line one\nline two",
                          "masked": True},
                "expectedSession": context})
            self.assertEqual(answer, {"ok": {"environment_id": None}})
            # As after a background sync: the page fetches the document, sees the environment
            # changed and loads the list again.
            self.assertEqual(s.invoke("plugin:event|emit", {"event": "vault-synced", "payload": None}), {"ok": None})
            s.wait_css("tr[data-variable='CERT']")
            press(s, "CERT", "edit")
            s.wait_css("#wb-env-dialog [name=variableValue]")
            self.assertEqual(s.execute("const v = document.querySelector('#wb-env-dialog [name=variableValue]');"
                                       "return [v.tagName, v.readOnly, v.value];"), ["INPUT", True, MASK])
            s.click(s.wait_text("Edit multi-line value", css="#wb-env-dialog button"))
            s.wait_css("#wb-env-dialog textarea[name=variableValue]")
            s.click(s.wait_text("Hide multi-line value", css="#wb-env-dialog button"))
            s.wait_css("#wb-env-dialog input[name=variableValue]")
            s.click(s.wait_text("Cancel", css=".kelvo-dialog-footer button", exact=True))
            dialog_gone(s)
            # Asked for at once, as the dialog appears: the editor stays open once the page has
            # painted and run its effects (a reset of the dialog's state must not undo the click).
            shown = s.execute_async("""
                const done = arguments[0];
                const frames = (n) => n ? new Promise(r => requestAnimationFrame(r)).then(() => frames(n - 1))
                                        : Promise.resolve();
                const toggle = () => [...document.querySelectorAll('#wb-env-dialog button')]
                    .find(b => b.textContent === 'Edit multi-line value');
                const seen = new MutationObserver(() => {
                    const button = toggle();
                    if (!button) return;
                    seen.disconnect();
                    button.click();
                    frames(3).then(() => done(!!document.querySelector('#wb-env-dialog textarea[name=variableValue]')));
                });
                seen.observe(document.body, {childList: true, subtree: true});
                document.querySelector("tr[data-variable='CERT'] button[data-action=edit]").click();""")
            self.assertTrue(shown)
            self.assertEqual(s.execute("const v = document.querySelector('#wb-env-dialog [name=variableValue]');"
                                       "return [v.tagName, v.value];"), ["TEXTAREA", "line one\nline two"])
            s.click(s.wait_text("Cancel", css=".kelvo-dialog-footer button", exact=True))
            dialog_gone(s)

            shots(s, "environments-detail")

            # Copy the run command.
            s.click(s.wait_text("Copy command", css="[data-testid=env-detail] button"))
            s.wait_text("Command copied.", css="[data-testid=env-status]")

            # Remove one variable, rename, then delete the environment.
            press(s, "CERT", "remove")
            s.wait_text('Remove the variable "CERT"?', css="#wb-env-dialog p")
            save_dialog(s)
            dialog_gone(s)
            s.wait_for("return !document.querySelector(\"tr[data-variable='CERT']\");")
            s.click(s.wait_text("Rename", css="[data-testid=env-detail] button", exact=True))
            fill(s, "#wb-env-dialog [name=environmentName]", "Web app (prod)")
            save_dialog(s)
            dialog_gone(s)
            s.wait_text("Web app (prod)", css="[data-testid=env-detail] h2", exact=True)
            self.assertEqual([e["name"] for e in environments(s)["environments"]], ["Web app (prod)"])
            s.click(s.wait_text("Delete environment", css="[data-testid=env-detail] button", exact=True))
            s.wait_text('Delete the environment "Web app (prod)" and all its variables?', css="#wb-env-dialog p")
            save_dialog(s)
            s.wait_text("No environments yet", css=".wb-env-empty")
            self.assertEqual(environments(s)["environments"], [])


if __name__ == "__main__":
    main()
