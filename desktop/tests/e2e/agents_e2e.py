#!/usr/bin/env python3
"""The developer screen and its agents panel on the real program, against the real bridge: a
stand-in agent registers over HTTP and the user approves it in the page's consent dialog; the
panel pairs agents of its own (one denied, one approved), shows and copies the MCP client
configurations, removes trust, revokes, and lists the audit events; the settings' "agents" tab
shows the same panel. Screenshots of the developer screen and of the settings tab in both themes."""

import json
import os
import subprocess
import sys
import time
import unittest
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kelvo_e2e import WAIT, Desktop, FakeOpener, free_port, hold_timers, main, register_by_commands  # noqa: E402

PASSWORD = "Agents e2e: seven quiet lanterns"
EMAIL = "agents@example.test"
SETTINGS_TABS = ["sync", "devices", "security", "extension", "agents", "updates", "geral"]


class Agent:
    """What an AI agent does over HTTP: plain requests to the bridge on loopback, no Origin."""

    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}"

    def call(self, method, path, body=None, token=None):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.base + path, data=data, method=method)
        if body is not None:
            request.add_header("Content-Type", "application/json")
        if token:
            request.add_header("Authorization", f"Bearer {token}")
        try:
            with urllib.request.urlopen(request, timeout=WAIT) as answer:
                raw, status = answer.read(), answer.status
        except urllib.error.HTTPError as refused:
            raw, status = refused.read(), refused.code
        try:
            return status, json.loads(raw) if raw else None
        except ValueError:
            return status, raw.decode()

    def wait_for_account(self, email):
        """Waits until the bridge on this port answers for `email`: then it is this test's program,
        not one of a suite running beside it."""
        deadline = time.monotonic() + WAIT
        last = None
        while time.monotonic() < deadline:
            try:
                last = self.call("GET", "/status")
                if last[0] == 200 and isinstance(last[1], dict) and last[1].get("email") == email:
                    return
            except OSError as err:
                last = err
            time.sleep(0.1)
        raise AssertionError(f"the bridge at {self.base} never answered for {email}: {last}")


# The "Copied" mark's 2-second timers are held back instead of armed, and the test lets them go
# when it has seen the mark, so a slow machine cannot make the mark vanish before it is looked at.
HOLD_COPIED_TIMERS = hold_timers(2000)
RELEASE_HELD_TIMERS = "window.__heldTimers.splice(0).forEach(f => f());"


def clipboard(desktop):
    out = subprocess.run(["xclip", "-o", "-selection", "clipboard"], env=desktop.env, capture_output=True,
                         text=True, timeout=10)
    return out.stdout if out.returncode == 0 else None


def text_of(s, css):
    return s.execute("const e = document.querySelector(arguments[0]);"
                     "return e ? (e.value !== undefined && e.tagName === 'TEXTAREA' ? e.value : e.textContent.trim())"
                     " : null;", css)


def agent_rows(s, scope="[data-testid=developer-screen]"):
    return s.execute("return [...document.querySelectorAll(arguments[0] + ' .wb-agent-row')].map(r => ({"
                     " id: r.dataset.agentId, text: r.textContent }));", scope)


def wait_rows(s, ids, scope="[data-testid=developer-screen]"):
    """Waits until the panel under `scope` lists exactly the agents `ids`."""
    wanted = json.dumps(sorted(ids))
    s.wait_for(f"return JSON.stringify([...document.querySelectorAll({json.dumps(scope + ' .wb-agent-row')})]"
               f".map(r => r.dataset.agentId).sort()) === {json.dumps(wanted.replace(' ', ''))};")


def consent(s, name, approve, trust=False):
    """Answers the registration dialog that names `name`, as the user would."""
    s.wait_text(name, ".kelvo-dialog")
    # The dialog grows in: a click aimed while it still moves can land beside the box.
    s.wait_for("const d = document.querySelector('.kelvo-dialog');"
               "return !!d && d.getAnimations().every((a) => a.playState === 'finished');")
    if trust:
        s.click(s.wait_css(".kelvo-dialog input[type=checkbox]"))
        s.wait_for("return document.querySelector('.kelvo-dialog input[type=checkbox]').checked;")
    s.click_text("Authorize" if approve else "Cancel", ".kelvo-dialog button", exact=True)
    s.wait_for("return !document.querySelector('.kelvo-dialog');")


# Scrolls every scrolling box under `css` to its top, or with `end` to its end.
SCROLL = """
const [css, end] = arguments;
for (const el of document.querySelectorAll(css + ', ' + css + ' *')) {
  if (el.scrollHeight > el.clientHeight) el.scrollTop = end ? el.scrollHeight : 0;
}
"""


def shots(s, name, css):
    """The screen under `css` from its top and from its end, in both themes. The panel's state
    lives in the page, so the theme changes without a reload."""
    for theme in ("light", "dark"):
        s.execute("document.documentElement.classList.toggle('dark', arguments[0]);", theme == "dark")
        for part, end in (("top", False), ("end", True)):
            s.execute(SCROLL, css, end)
            s.screenshot(f"{name}-{part}-{theme}")
    s.execute("document.documentElement.classList.remove('dark');")


class AgentsEndToEnd(unittest.TestCase):
    def test_developer_screen_pairs_configures_and_revokes_agents(self):
        port = free_port()
        with FakeOpener() as opener, Desktop(env={"KELVOVAULT_E2E_BRIDGE_PORT": str(port), **opener.env}) as desktop:
            s = desktop.session()
            s.wait_ready()
            s.set_local_storage("kelvo_email", EMAIL)
            register_by_commands(desktop, s, EMAIL, PASSWORD)
            agent = Agent(port)
            agent.wait_for_account(EMAIL)

            s.click(s.wait_text("Developer", css=".kelvo-sidebar-nav-item", exact=True))
            s.wait_css("[data-testid=developer-screen]")
            s.wait_text("No paired agents.", "[data-testid=agents-paired]")
            s.wait_text("Pair an agent first.", "[data-testid=agents-native]")
            self.assertFalse(s.find_all("[data-testid=npx-config]"))

            # The quick guide's release link opens in the user's browser, never in the program.
            releases = s.execute("return window.__KELVO__.releasesUrl;")
            self.assertTrue(releases.startswith("https://"), releases)
            bundle = s.invoke("generate_mcp_config_cmd", {"target": "cursor", "nativeAgentId": None})["ok"]
            self.assertEqual(bundle["releases_url"], releases)
            s.click(s.wait_css("[data-testid=latest-release]"))
            self.assertEqual(opener.wait(1), [releases])

            # A stand-in agent registers through the bridge; the user approves it with trust.
            status, started = agent.call("POST", "/agent/register", {"agent_name": "Stand-in agent"})
            self.assertEqual(status, 200, started)
            register_id = started["register_id"]
            status_path = f"/agent/register/{register_id}/status"
            self.assertEqual(agent.call("GET", status_path)[1]["status"], "pending")
            consent(s, "Stand-in agent", approve=True, trust=True)
            status, approved = agent.call("GET", status_path)
            self.assertEqual(approved["status"], "approved", approved)
            stand_in, token = approved["agent_id"], approved["agent_token"]
            self.assertEqual(agent.call("GET", "/agent/list", token=token)[0], 200)

            # The panel did not start that pairing: it shows the agent on its next load.
            s.click(s.wait_css("[data-testid=refresh-config]"))
            wait_rows(s, [stand_in])
            row = agent_rows(s)[0]["text"]
            self.assertIn("Stand-in agent", row)
            self.assertIn(stand_in[:12] + "…", row)
            self.assertNotIn(stand_in, row)
            self.assertIn("Automatic approval on", row)
            s.wait_css("[data-testid=native-config]")
            native = json.loads(text_of(s, "[data-testid=native-config] textarea"))
            self.assertEqual(native["mcpServers"]["kelvo"]["env"], {"KELVO_AGENT_ID": stand_in})
            npx = json.loads(text_of(s, "[data-testid=npx-config] textarea"))
            self.assertEqual(npx["mcpServers"]["kelvo"]["command"], "npx")
            self.assertEqual(text_of(s, ".wb-agent-path"), "Save at ~/.cursor/mcp.json")

            # Copy puts the configuration on the clipboard as it is shown, with no timed clear;
            # "Copied" shows until its two seconds are up (held here, and then let go).
            s.execute(HOLD_COPIED_TIMERS)
            s.click(s.wait_css("[data-testid=native-config-copy]"))
            s.wait_text("Copied", "[data-testid=native-config-copy]", exact=True)
            self.assertEqual(clipboard(desktop), text_of(s, "[data-testid=native-config] textarea"))
            self.assertEqual(s.execute("return window.__heldTimers.length;"), 1)
            s.execute(RELEASE_HELD_TIMERS)
            s.wait_text("Copy configuration", "[data-testid=native-config-copy]", exact=True)

            # The download link of the native program opens the releases page too.
            s.click(s.wait_css("[data-testid=download-native]"))
            self.assertEqual(opener.wait(2), [releases, releases])

            # Another client: its own file and format.
            s.execute("const sel = document.querySelector('[data-testid=mcp-client]'); sel.value = 'codex';"
                      "sel.dispatchEvent(new Event('change', { bubbles: true }));")
            s.wait_text("Save at ~/.codex/config.toml", ".wb-agent-path", exact=True)
            s.wait_for("return document.querySelector('[data-testid=native-config] textarea').value"
                       ".includes('KELVO_AGENT_ID');")
            self.assertTrue(text_of(s, "[data-testid=npx-config] textarea").startswith("[mcp_servers.kelvo]"))

            # A pairing started in the panel and denied in the dialog.
            s.type("[data-testid=agent-name]", "Denied agent")
            s.click(s.wait_css("[data-testid=pair-agent]"))
            s.wait_text("Waiting for approval...", "[data-testid=pair-agent]", exact=True)
            self.assertTrue(s.execute("return document.querySelector('[data-testid=pair-agent]').disabled;"))
            s.wait_css("[data-testid=approve-hint]")
            self.assertFalse(s.find_all("[data-testid=native-config]"))
            consent(s, "Denied agent", approve=False)
            s.wait_text("The pairing was denied.", "[data-testid=developer-error]", exact=True)
            s.wait_text("Pair agent", "[data-testid=pair-agent]", exact=True)
            self.assertFalse(s.find_all("[data-testid=approve-hint]"))
            wait_rows(s, [stand_in])

            # Approved: the panel reloads by itself; this computer's agent id is now the new one.
            s.type("[data-testid=agent-name]", "  Panel agent  ")
            s.click(s.wait_css("[data-testid=pair-agent]"))
            self.assertFalse(s.find_all("[data-testid=developer-error]"))
            consent(s, "Panel agent", approve=True)
            s.wait_for("return [...document.querySelectorAll('.wb-agent-row')].some(r =>"
                       " r.textContent.includes('Panel agent'));")
            panel_agent = next(r["id"] for r in agent_rows(s) if "Panel agent" in r["text"])
            s.wait_for("return document.querySelector('[data-testid=native-config] textarea').value"
                       f".includes({json.dumps(panel_agent)});")
            self.assertEqual(s.invoke("read_local_agent_id_cmd")["ok"], panel_agent)

            # The audit table lists the registrations with their agents.
            s.click(s.wait_css("[data-testid=refresh-audit]"))
            s.wait_text("agent_register_denied", "[data-testid=agents-audit] td", exact=True)
            cells = s.execute("return [...document.querySelectorAll('[data-testid=agents-audit] tbody tr')]"
                              ".map(r => [...r.cells].map(c => c.textContent));")
            actions = [c[1] for c in cells]
            for wanted in ("agent_register_requested", "agent_register_approved", "agent_register_denied"):
                self.assertIn(wanted, actions)
            self.assertIn(["agent_register_approved", "Panel agent"], [c[1:3] for c in cells])
            self.assertTrue(all(c[0] != "—" for c in cells), cells)
            shots(s, "developer", "[data-testid=developer-screen]")

            # Remove trust: the mark goes, the agent stays.
            s.click(s.wait_css(f"[data-agent-id='{stand_in}'] [data-testid=remove-trust]"))
            s.wait_for(f"return !document.querySelector(\"[data-agent-id='{stand_in}'] [data-testid=remove-trust]\");")
            self.assertNotIn("Automatic approval on", agent_rows(s)[0]["text"] + agent_rows(s)[1]["text"])
            self.assertEqual(s.invoke("list_trusted_agents_cmd")["ok"], [])

            # The settings open at "sync" from here; the "agents" tab shows the same panel.
            s.click(s.wait_css("[data-testid=open-settings]"))
            s.wait_css(".wb-settings-tabs")
            tabs = s.execute("return [...document.querySelectorAll('.wb-settings-tabs [data-tab]')]"
                             ".map(b => [b.dataset.tab, b.getAttribute('aria-selected')]);")
            self.assertEqual([t for t, _ in tabs], SETTINGS_TABS)
            self.assertEqual(dict(tabs)["sync"], "true")
            s.click(s.wait_css(".wb-settings-tabs [data-tab=agents]"))
            wait_rows(s, [stand_in, panel_agent], scope=".kelvo-dialog")
            s.wait_css(".kelvo-dialog [data-testid=native-config]")
            s.wait_text("agent_register_denied", ".kelvo-dialog [data-testid=agents-audit] td", exact=True)
            shots(s, "settings-agents", ".kelvo-dialog")
            s.click(s.wait_css(".kelvo-dialog button[aria-label='Close']"))
            s.wait_for("return !document.querySelector('.kelvo-dialog');")

            # Revoke this computer's agent: the configuration falls back to the other one.
            s.click(s.wait_css(f"[data-agent-id='{panel_agent}'] [data-testid=revoke-agent]"))
            wait_rows(s, [stand_in])
            s.wait_for("return document.querySelector('[data-testid=native-config] textarea').value"
                       f".includes({json.dumps(stand_in)});")
            self.assertIsNone(s.invoke("read_local_agent_id_cmd")["ok"])

            # The stand-in agent is removed over the bridge behind the panel's back: the panel's
            # revoke then fails with the native text on the error line, and the list catches up.
            bridge_token = s.invoke("get_bridge_token_cmd")["ok"]
            status, revoked = agent.call("POST", f"/agent/revoke/{stand_in}", token=bridge_token)
            self.assertEqual((status, revoked), (200, {"agent_id": stand_in, "ok": True}))
            self.assertEqual(agent.call("GET", "/agent/list", token=token)[0], 401)
            s.click(s.wait_css(f"[data-agent-id='{stand_in}'] [data-testid=revoke-agent]"))
            s.wait_text(f"agent not found: {stand_in}", "[data-testid=developer-error]", exact=True)
            wait_rows(s, [])
            s.wait_text("No paired agents.", "[data-testid=agents-paired]")
            s.wait_text("Pair an agent first.", "[data-testid=agents-native]")
            self.assertFalse(s.find_all("[data-testid=npx-config]"))

            # Opening the settings from here clears the error line.
            s.click(s.wait_css("[data-testid=open-settings]"))
            s.wait_css(".wb-settings-tabs")
            self.assertFalse(s.find_all("[data-testid=developer-error]"))

if __name__ == "__main__":
    main()
