#!/usr/bin/env python3
"""An agent's credential request approved end to end: a stand-in agent registers through the
real bridge (the user authorizes it in the page), asks to run a small program with a vault
item's credentials, the consent dialog shows exactly what will run, and the agent's polled
result carries the program's output with every secret redacted. Also a denial, and a request
made while the vault is locked, which the unlock window's card runs after the unlock."""

import json
import os
import shutil
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kelvo_e2e import WAIT, Desktop, free_port, main, register_by_commands  # noqa: E402

PASSWORD = "Agent consent e2e 9 otters!"
DEPLOY_PASSWORD = "deploy-pw-7Qx2-vHk9-Lm3"
DATABASE_PASSWORD = "database-pw-4Rt8-zWp1-Yc6"
LITERAL_TOKEN = "literal-token-Jd93-Kq7s"
SPACED = "two words"
RTL = "evil\u202etxt"

# The program the agent asks for: prints what it got, secrets included, so that the redaction
# has something to hide.
CHILD = """import json, os, sys
print("password=" + os.environ.get("KELVO_PASSWORD", "<none>"))
print("username=" + os.environ.get("KELVO_USERNAME", "<none>"))
print("db=" + os.environ.get("DB_PASS", "<none>"))
print("token=" + os.environ.get("API_TOKEN", "<none>"))
print("args=" + json.dumps(sys.argv[1:]))
"""


class Agent:
    """What an agent does over HTTP: plain requests to the bridge on loopback, no browser origin."""

    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}"
        self.agent_id = None
        self.token = None

    def call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.base + path, data=data, method=method)
        if body is not None:
            request.add_header("Content-Type", "application/json")
        if self.token:
            request.add_header("Authorization", f"Bearer {self.token}")
        try:
            # The approval of a trusted or approved run can hold an answer for a while on a loaded
            # machine; the bound only ends a test that would fail anyway.
            with urllib.request.urlopen(request, timeout=2 * WAIT) as answer:
                return answer.status, json.loads(answer.read() or b"null")
        except urllib.error.HTTPError as refused:
            raw = refused.read()
            try:
                return refused.code, json.loads(raw)
            except ValueError:
                return refused.code, raw.decode(errors="replace")

    def wait_serving(self):
        deadline = time.monotonic() + WAIT
        while True:
            try:
                if self.call("GET", "/status")[0] == 200:
                    return
            except OSError:
                pass
            if time.monotonic() > deadline:
                raise AssertionError("the bridge never answered")
            time.sleep(0.1)

    def poll(self, path, done, what):
        """GETs `path` until `done(answer)` holds; returns the answer."""
        deadline = time.monotonic() + 2 * WAIT
        while True:
            status, answer = self.call("GET", path)
            assert status == 200, (status, answer)
            if done(answer):
                return answer
            if time.monotonic() > deadline:
                raise AssertionError(f"timed out waiting for {what}; last answer {answer}")
            time.sleep(0.2)

    def request(self, body):
        return self.call("POST", "/agent/request", {"agent_id": self.agent_id, **body})

    def result(self, request_id, final=("finished", "denied", "expired")):
        return self.poll(f"/agent/request/{request_id}/status", lambda a: a["status"] in final,
                         f"request {request_id} to end")


def entry(name, username, password):
    now = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
    return {"id": str(uuid.uuid4()), "vault_id": "personal", "name": name, "category": "Login",
            "username": username, "password": password, "secret_key": None, "totp_secret": None,
            "url": None, "notes": None, "favorite": False, "identity": None, "updated_at": now,
            "deleted_at": None}


def text(s, css):
    return s.execute("const el = document.querySelector(arguments[0]); return el ? el.textContent : null;", css)


def shots(s, name):
    """The screen as it is, in the light and the dark theme: the theme class is what the page's
    own toggle changes. A reload would lose the request the screen shows."""
    for theme in ("light", "dark"):
        s.execute("document.documentElement.classList.toggle('dark', arguments[0] === 'dark');", theme)
        s.screenshot(f"{name}-{theme}")
    s.execute("document.documentElement.classList.remove('dark');")


def switch_to(s, page):
    """Points the session at the window whose page address ends with `page`."""
    deadline = time.monotonic() + WAIT
    while True:
        for handle in s.window_handles():
            s._call("POST", "/window", {"handle": handle})
            try:
                if s.url().endswith(page):
                    return
            except Exception:  # a window whose page is being replaced
                pass
        if time.monotonic() > deadline:
            raise AssertionError(f"no window shows {page}")
        time.sleep(0.2)


class AgentConsent(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="kelvo-agent-consent-")
        self.script = os.path.join(self.folder, "show_env.py")
        with open(self.script, "w", encoding="utf-8") as f:
            f.write(CHILD)

    def tearDown(self):
        shutil.rmtree(self.folder, ignore_errors=True)

    def prepare(self, desktop, s, email, port):
        """An account with two items, and an agent authorized in the page's registration dialog."""
        # Known to the pages before the lock and unlock that registration ends with, as after a
        # sign-in on the page.
        s.set_local_storage("kelvo_email", email)
        register_by_commands(desktop, s, email, PASSWORD)
        doc = s.invoke("get_unlocked_vault_cmd")["ok"]
        doc["entries"] = [entry("Deploy key", "deployer-account", DEPLOY_PASSWORD),
                          entry("Database", "db-admin", DATABASE_PASSWORD)]
        self.assertNotIn("err", s.invoke("save_vault_cmd", {"vault": doc}))

        agent = Agent(port)
        agent.wait_serving()
        status, started = agent.call("POST", "/agent/register", {"agent_name": "  Consent bot  "})
        self.assertEqual(status, 200, started)
        register_id = started["register_id"]
        s.wait_text("Allow Consent bot to send requests to your vault?", ".kelvo-dialog")
        self.assertEqual(agent.call("GET", f"/agent/register/{register_id}/status")[1],
                         {"agent_token": None, "status": "pending"})
        s.click_text("Authorize", ".kelvo-dialog button", exact=True)
        approved = agent.poll(f"/agent/register/{register_id}/status", lambda a: a["status"] != "pending",
                              "the registration to be decided")
        self.assertEqual(approved["status"], "approved", approved)
        s.wait_for("return !document.querySelector('.kelvo-dialog');")
        agent.agent_id, agent.token = approved["agent_id"], approved["agent_token"]
        return agent

    def request_while_locked(self, desktop, s, email, port):
        """An agent of a new account asks for a credential once the program is locked; answers
        the agent and the request's id, the session on the unlock window."""
        agent = self.prepare(desktop, s, email, port)
        s.lock()
        # The unlock window's page is fresh after the lock: wait until it listens (it shows
        # its form once its listeners are in place and its first refresh ended).
        switch_to(s, "/unlock/index.html")
        s.wait_for("const el = document.querySelector('.unlock-window');"
                   "return !!el && el.dataset.state === 'unlock';")
        status, submitted = agent.request(self.request_body())
        self.assertEqual(status, 200, submitted)
        return agent, submitted["request_id"]

    def request_body(self):
        return {"entry_ref": "Deploy key", "command": sys.executable,
                "args": [self.script, SPACED, RTL, ""], "cwd": self.folder,
                "extra_env": {"API_TOKEN": LITERAL_TOKEN, "DB_PASS": "kelvo://personal/Database"}}

    def expected_command(self):
        # The quoting the dialog uses: plain words bare, the others quoted, U+202E as an escape.
        return f'{sys.executable} {self.script} "two words" "evil\\u202Etxt" ""'

    def assert_ran_redacted(self, answer):
        self.assertEqual(answer["status"], "finished", answer)
        self.assertIsNone(answer["approved_command"])
        result = answer["result"]
        self.assertEqual((result["exit_code"], result["status"]), (0, "success"), result)
        out = result["stdout"]
        for secret in (DEPLOY_PASSWORD, DATABASE_PASSWORD, LITERAL_TOKEN, "deployer-account"):
            self.assertNotIn(secret, out)
        for line in ("password=[REDACTED]", "username=[REDACTED]", "db=[REDACTED]", "token=[REDACTED]"):
            self.assertIn(line, out.splitlines())
        # The arguments reached the program exactly as the dialog showed them.
        self.assertIn("args=" + json.dumps([SPACED, RTL, ""]), out.splitlines())

    def assert_shows_request(self, s, command_css, details_css):
        self.assertEqual(text(s, command_css), self.expected_command())
        details = text(s, details_css)
        for shown in ("Deploy key", "API_TOKEN", "value set by the agent (not shown)", "DB_PASS",
                      "kelvo://personal/Database"):
            self.assertIn(shown, details)
        # Neither a literal value nor the direction override itself reaches the screen.
        page = s.execute("return document.body.innerText;")
        self.assertNotIn(LITERAL_TOKEN, page)
        self.assertNotIn("\u202e", page)

    def test_approved_once_runs_redacted_and_a_denial_is_reported(self):
        port = free_port()
        with Desktop(env={"KELVOVAULT_E2E_BRIDGE_PORT": str(port)}) as desktop:
            s = desktop.session()
            s.wait_ready()
            agent = self.prepare(desktop, s, "consent@example.test", port)

            status, submitted = agent.request(self.request_body())
            self.assertEqual(status, 200, submitted)
            self.assertEqual(submitted["status"], "pending")
            request_id = submitted["request_id"]
            s.wait_css(".kelvo-dialog .agent-consent-command")
            self.assert_shows_request(s, ".agent-consent-command", ".kelvo-dialog .agent-consent-details")
            self.assertEqual(text(s, ".kelvo-dialog .agent-consent-account-email"), "consent@example.test")
            self.assertEqual(text(s, ".kelvo-dialog .agent-consent-details dd:nth-of-type(3)"),
                             f"{self.folder}")
            # "Approve once" is the default: a stray Enter never grants standing access.
            s.wait_for("return document.activeElement && document.activeElement.classList.contains('consent-once');")
            shots(s, "consent-request")
            self.assertEqual(agent.call("GET", f"/agent/request/{request_id}/status")[1]["status"], "pending")

            s.click(s.wait_css(".kelvo-dialog .consent-once"))
            s.wait_for("return !document.querySelector('.kelvo-dialog');")
            self.assert_ran_redacted(agent.result(request_id))
            self.assertEqual(s.invoke("list_trusted_agents_cmd")["ok"], [])

            # A second request, denied in the dialog: the agent hears "denied" and nothing ran.
            status, submitted = agent.request(self.request_body())
            self.assertEqual(status, 200, submitted)
            denied_id = submitted["request_id"]
            s.wait_css(".kelvo-dialog .agent-consent-command")
            s.click_text("Cancel", ".kelvo-dialog button", exact=True)
            s.wait_for("return !document.querySelector('.kelvo-dialog');")
            answer = agent.result(denied_id)
            self.assertEqual(answer, {"status": "denied", "result": None, "approved_command": None})

    def test_a_wake_while_the_unlock_runs_leaves_the_request_to_the_unlock(self):
        # The extension may wake the program again while the user's unlock is under way: the
        # unlock window's page looks at the vault again ("unlock-focus"). That look must not end
        # the unlock's screen with a message of its own or lose the request.
        port = free_port()
        with Desktop(env={"KELVOVAULT_E2E_BRIDGE_PORT": str(port)}, cloud_args=("--test-hooks",)) as desktop:
            s = desktop.session()
            s.wait_ready()
            agent, request_id = self.request_while_locked(desktop, s, "late-wake@example.test", port)
            s.wait_css(".unlock-agent-card .unlock-agent-command")
            s.wait_text("Unlock and run", ".unlock-submit", exact=True)

            # A slow service keeps the unlock under way while the page is woken.
            desktop.slow_vault_answers(1500)
            s.type("#unlock-password", PASSWORD)
            s.click(s.find(".unlock-submit"))
            s.wait_for("const el = document.querySelector('.unlock-window');"
                       "return !!el && el.dataset.state === 'syncing';")
            s.execute("window.__KELVO_DELIVER__('unlock-focus', 'null');")

            s.wait_text("Request authorized and executed.", ".unlock-state", exact=True, timeout=2 * WAIT)
            self.assert_ran_redacted(agent.result(request_id))

    def test_a_request_while_locked_runs_from_the_unlock_window_card(self):
        port = free_port()
        with Desktop(env={"KELVOVAULT_E2E_BRIDGE_PORT": str(port)}) as desktop:
            s = desktop.session()
            s.wait_ready()
            agent, request_id = self.request_while_locked(desktop, s, "locked-consent@example.test", port)
            self.assertEqual(agent.call("GET", f"/agent/request/{request_id}/status")[1]["status"],
                             "awaiting_unlock")
            # Only one request may wait for the unlock.
            self.assertEqual(agent.request(self.request_body()),
                             (409, {"error": "another credential unlock request is pending"}))

            s.wait_css(".unlock-agent-card .unlock-agent-command")
            s.wait_for("return document.visibilityState === 'visible';")
            self.assert_shows_request(s, ".unlock-agent-command", ".unlock-agent-card")
            s.wait_text("Unlock and run", ".unlock-submit", exact=True)
            shots(s, "unlock-card")
            # The rest of the column, scrolled to its end.
            s.execute("window.scrollTo(0, document.documentElement.scrollHeight);")
            shots(s, "unlock-card-end")
            s.execute("window.scrollTo(0, 0);")

            s.type("#unlock-password", PASSWORD)
            s.click(s.find(".unlock-submit"))
            s.wait_text("Request authorized and executed.", ".unlock-state", exact=True, timeout=2 * WAIT)
            self.assert_ran_redacted(agent.result(request_id))
            # Run once: the approval after the unlock is not repeated.
            self.assertEqual(s.invoke("approve_agent_request_after_unlock_cmd", {"requestId": request_id}),
                             {"err": "request is not awaiting unlock"})


if __name__ == "__main__":
    main()
