#!/usr/bin/env python3
"""Workbench timings on the real program through WebDriver (run by hand; not a test).

    python3 bench/workbench_bench.py --program build/x/desktop/kelvovault --cloud build/x/cloud/kelvo-cloud

For a 10-entry reference vault and a 10,000-entry vault, in the same program:
  - unlock to first list: from the unlock command's answer to the first painted list row
    (the page's own fetch of the document, install and render; the unlock itself is shown apart);
  - search: from the input event of a typed term to the painted, updated list (includes the
    200 ms debounce).
Prints the median of several runs, the 10,000/10 ratio, and the targets (300 ms, 250 ms).
"""

import argparse
import os
import statistics
import sys
import time
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "desktop", "tests", "e2e"))
from kelvo_e2e import Desktop  # noqa: E402

PASSWORD = "bench master password 2024"
RUNS = 7

_UNLOCK = """
const [email, password, serverUrl, path, done] = arguments;
const painted = () => new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));
let answered = null;
const seen = new Promise(resolve => {
  const check = () => document.querySelector('.kelvo-entry-row');
  if (check()) return resolve(performance.now());
  const mo = new MutationObserver(() => { if (check()) { mo.disconnect(); resolve(performance.now()); } });
  mo.observe(document.body, {childList: true, subtree: true});
});
const t0 = performance.now();
window.__KELVO__.invoke('unlock_cloud_vault_cmd', {email, password, serverUrl, path}).then(
  () => { answered = performance.now(); },
  err => done({err: String(err)}));
seen.then(async () => {
  await painted();
  const shown = performance.now();
  while (answered === null) await new Promise(r => setTimeout(r, 5));
  done({unlock: answered - t0, beyond: Math.max(0, shown - answered)});
});
"""

_SEARCH = """
const [term, done] = arguments;
const input = document.querySelector('.wb-search-input');
const count = document.querySelector('.wb-list-count');
const before = count.textContent;
const mo = new MutationObserver(() => {
  if (count.textContent === before) return;
  mo.disconnect();
  requestAnimationFrame(() => done(performance.now() - t0));  // the frame that paints it
});
mo.observe(count, {childList: true, characterData: true, subtree: true});
input.focus();
input.value = term;
const t0 = performance.now();
input.dispatchEvent(new Event('input', {bubbles: true}));
"""


def entries(n):
    out = []
    for i in range(n):
        out.append({"id": str(uuid.uuid4()), "vault_id": "personal", "name": f"Item {i:05d}", "category": "Login",
                    "username": f"user{i}@example.test", "password": f"Pw-{i:05d}-{uuid.uuid4().hex[:12]}",
                    "secret_key": None, "totp_secret": None, "url": f"https://site{i}.example", "notes": None,
                    "favorite": i % 17 == 0, "identity": None,
                    "updated_at": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(1_700_000_000 + i)),
                    "deleted_at": None})
    return out


def measure(desktop, session, account, n):
    doc = session.invoke("get_unlocked_vault_cmd")["ok"]
    doc["entries"] = entries(n)
    answer = session.invoke("save_vault_cmd", {"vault": doc})
    assert "err" not in answer, answer
    unlock, beyond, search = [], [], []
    for _ in range(RUNS):
        session.invoke("lock_vault_cmd")
        session.wait_for("return !document.querySelector('.kelvo-app-shell');", timeout=30)
        r = session.execute_async(_UNLOCK, account["email"], PASSWORD, desktop.cloud_url, account["path"])
        assert "err" not in r, r
        unlock.append(r["unlock"])
        beyond.append(r["beyond"])
        session.wait_css(".wb-search-input")
        term = f"item {n // 2:05d}" if n >= 10 else "item 00001"
        search.append(session.execute_async(_SEARCH, term))
    return {"unlock": statistics.median(unlock), "beyond": statistics.median(beyond),
            "search": statistics.median(search)}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--program", required=True)
    parser.add_argument("--cloud", default=None)
    args = parser.parse_args()
    with Desktop(program=args.program, cloud=args.cloud, suite="workbench-bench", name="bench") as desktop:
        s = desktop.session()
        s.wait_ready()
        key = s.invoke("generate_secret_key_cmd")["ok"]
        path = s.invoke("get_default_vault_path_cmd")["ok"]
        account = {"email": "bench@example.test", "path": path}
        answer = s.invoke("register_user_cmd", {
            "email": account["email"], "password": PASSWORD, "secretKey": key, "serverUrl": desktop.cloud_url,
            "vaultPath": path, "saveRecoveryKit": False, "includeMasterPasswordInRecovery": False})
        assert "err" not in answer, answer
        small = measure(desktop, s, account, 10)
        large = measure(desktop, s, account, 10_000)

    print(f"median of {RUNS} runs, milliseconds        10 entries   10,000 entries   ratio   target")
    rows = [("unlock command itself", "unlock", None),
            ("unlock answer -> first painted list", "beyond", 300),
            ("search input -> painted list", "search", 250)]
    ok = True
    for label, key, target in rows:
        ratio = large[key] / small[key] if small[key] > 0 else float("nan")
        verdict = "" if target is None else ("ok" if large[key] < target else "OVER")
        ok = ok and verdict != "OVER"
        print(f"{label:<40} {small[key]:>10.1f}   {large[key]:>14.1f}   {ratio:>5.2f}   "
              f"{'' if target is None else f'< {target}'} {verdict}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
