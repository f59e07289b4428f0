#!/usr/bin/env python3
"""The vault across the page boundary, measured on the real program through WebDriver (run by
hand; not a test).

    python3 bench/page_boundary_bench.py --program build/x/desktop/kelvovault \\
        --cloud build/x/cloud/kelvo-cloud --bare build/x/bench/bare_view [--runs 5] [--steady 90]

One account on one device, first with 10 entries, then with 10,000 (the same program, one run):
  (a) unlock: from the click on the unlock button to the first painted list row; 10,000 / 10;
  (b) save: from the click on the editor's save button to the save command's answer, at 10,000
      entries, against the page's own JSON.parse(JSON.stringify(vault)) of the same document,
      timed in the same page (moving the document once is the floor);
  (c) focus sync with nothing to sync, at 10,000 entries: CPU time of the whole process tree (the
      program, its web and network processes; from /proc, idle CPU subtracted) against that floor;
  (d) memory (PSS of the whole process tree, /proc/PID/smaps_rollup): unlocked at 10,000 entries
      against a bare WebKitGTK view holding the same 10,000 rows (bench/bare_view: one page that
      holds each entry's name, user name and address and shows every one as a row), at the start
      and at the end of a steady run of focus syncs (--steady seconds; the target speaks of ten
      minutes: --steady 600); locked after those unlocks against the locked screen at start; the
      locked screen at start against the bare view. The saves of (b) and the floor come after the
      steady run, which measures focus syncs alone; the memory right after the saves is printed.
Medians of --runs repetitions (at least 5). Prints the measured values, the ratios and the targets.

The save's answer is seen in the page by a cheap command sent right after the click: the
program runs commands one at a time and answers them in order, so its answer follows the save's.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "desktop", "tests", "e2e"))
sys.path.insert(0, HERE)
from kelvo_e2e import Desktop, WebDriverError  # noqa: E402
from memory_after_lock_e2e import process_tree, program_pid  # noqa: E402
from workbench_bench import PASSWORD, entries  # noqa: E402

EMAIL = "boundary@example.test"
FOCUS_SYNC_SPACING = 15.5  # the page starts at most one focus sync per 15 s
_TICK = os.sysconf("SC_CLK_TCK")

# Types the master password into the locked screen, clicks "unlock" and times the click to the
# frame that paints the first list row.
_UNLOCK = """
const [password, done] = arguments;
const field = document.querySelector('#unlock-password');
const button = document.querySelector('.unlock-submit');
const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
setter.call(field, password);
field.dispatchEvent(new Event('input', {bubbles: true}));
const frame = () => new Promise(r => requestAnimationFrame(r));
(async () => {
  await frame();  // the field's state is in place
  const seen = new Promise(resolve => {
    const mo = new MutationObserver(() => {
      if (document.querySelector('.kelvo-entry-row')) { mo.disconnect(); resolve(); }
    });
    mo.observe(document.body, {childList: true, subtree: true});
  });
  const t0 = performance.now();
  button.click();
  await seen;
  await frame(); await frame();
  done({ms: performance.now() - t0});
})().catch(e => done({err: String(e)}));
"""

# A new entry through the editor; from the click on "save" to the save command's answer.
_SAVE = """
const [name, done] = arguments;
const field = document.querySelector('.wb-editor [name=name]');
const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
setter.call(field, name);
field.dispatchEvent(new Event('input', {bubbles: true}));
const frame = () => new Promise(r => requestAnimationFrame(r));
(async () => {
  await frame();
  const t0 = performance.now();
  document.querySelector('[data-testid=editor-save]').click();
  // Queued behind the save on the native side, so answered after it.
  await new Promise(r => setTimeout(r, 0));
  await window.__KELVO__.invoke('get_default_vault_path_cmd', {});
  done({ms: performance.now() - t0});
})().catch(e => done({err: String(e)}));
"""

# The floor: the page's own copy of the document through JSON text and back, timed in the page.
_FLOOR = """
const [runs, done] = arguments;
window.__KELVO__.invoke('get_unlocked_vault_cmd', {}).then(vault => {
  const times = [];
  for (let i = 0; i < runs; i++) {
    const t0 = performance.now();
    const copy = JSON.parse(JSON.stringify(vault));
    times.push(performance.now() - t0);
    if (!copy.entries) throw 'no entries';
  }
  done({times, bytes: JSON.stringify(vault).length, entries: vault.entries.length});
}).catch(e => done({err: String(e)}));
"""

# The bare view's page: the entries' data held by the page and one row per entry.
_BARE_PAGE = """<!doctype html><html><head><meta charset="utf-8"><title>rows</title><style>
body { font: 14px sans-serif; margin: 0; }
.row { display: flex; gap: 12px; padding: 8px 12px; border-bottom: 1px solid #ddd; }
.name { font-weight: 600; } .user { color: #555; }
</style></head><body><div id="list"></div><script>
const entries = ENTRIES;
const list = document.getElementById('list');
const frag = document.createDocumentFragment();
for (const e of entries) {
  const row = document.createElement('div'); row.className = 'row';
  const n = document.createElement('span'); n.className = 'name'; n.textContent = e.name;
  const u = document.createElement('span'); u.className = 'user'; u.textContent = e.username;
  const a = document.createElement('span'); a.textContent = e.url;
  row.append(n, u, a); frag.append(row);
}
list.append(frag);
requestAnimationFrame(() => requestAnimationFrame(() => { document.title = 'painted'; }));
</script></body></html>
"""


# ---- /proc ------------------------------------------------------------------------------------

def tree_pids(root):
    return list(process_tree(root))


def _rollup_mib(pids, keys):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/smaps_rollup") as f:
                for line in f:
                    head = line.split()
                    if head and head[0] in keys:
                        total += int(head[1])
        except OSError:
            continue
    return total / 1024


def pss_mib(pids):
    return _rollup_mib(pids, ("Pss:",))


def uss_mib(pids):
    """Memory only the tree's processes hold. Unlike PSS it does not move with the number of
    other processes on the machine that map the same libraries (other web views, for one)."""
    return _rollup_mib(pids, ("Private_Clean:", "Private_Dirty:"))


def pss_by_kind(root):
    """PSS in MiB of the program process, its web processes and the rest of the tree."""
    kinds = {"program": 0.0, "web": 0.0, "other": 0.0}
    for pid, name in process_tree(root).items():
        kind = "program" if pid == root else "web" if name.startswith("WebKitWebProces") else "other"
        kinds[kind] += pss_mib([pid])
    return kinds


def cpu_seconds(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat", "rb") as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rindex(b")") + 2:].split()
        total += int(fields[11]) + int(fields[12])  # utime, stime
    return total / _TICK


USS = {}


def settled_pss(root_pids, limit=60.0, name=None):
    """PSS of the tree once two samples a second apart differ by less than 1 MiB (its USS then
    goes to USS[name])."""
    deadline = time.monotonic() + limit
    last = pss_mib(root_pids())
    while True:
        time.sleep(1.0)
        now = pss_mib(root_pids())
        if abs(now - last) < 1.0 or time.monotonic() > deadline:
            if name:
                USS[name] = uss_mib(root_pids())
            return now
        last = now


def idle_rate(pids, span=2.0):
    start, t0 = cpu_seconds(pids), time.monotonic()
    time.sleep(span)
    return (cpu_seconds(pids) - start) / (time.monotonic() - t0)


# ---- Steps --------------------------------------------------------------------------------------

def wait_locked_screen(s):
    s.wait_for("const f = document.querySelector('#unlock-password');"
               "return !!f && !f.disabled && !!document.querySelector('.unlock-submit');", timeout=60)


def unlock_by_click(s):
    r = s.execute_async(_UNLOCK, PASSWORD)
    assert "err" not in r, r
    s.wait_css(".wb-search-input")
    return r["ms"]


def lock(s, root):
    before = {p for p, n in process_tree(root).items() if n.startswith("WebKitWebProces")}
    s.lock()
    wait_locked_screen(s)
    # The processes that held the vault have ended.
    deadline = time.monotonic() + 60
    while before & {p for p, n in process_tree(root).items() if n.startswith("WebKitWebProces")}:
        if time.monotonic() > deadline:
            raise RuntimeError("the web processes of the unlocked pages did not end after lock")
        time.sleep(0.1)


# The document is made and saved in the page, as the workbench bench's entries are: a document
# of megabytes sent through WebDriver stays in the automation connection's buffers, in the
# program's process, after the lock, which no user's program has.
_SAVE_DOCUMENT = """
const [n, done] = arguments;
const hex = () => crypto.randomUUID().replace(/-/g, '').slice(0, 12);
const pad = (i) => String(i).padStart(5, '0');
(async () => {
  const doc = await window.__KELVO__.invoke('get_unlocked_vault_cmd', {});
  doc.entries = [];
  for (let i = 0; i < n; i++) {
    doc.entries.push({id: crypto.randomUUID(), vault_id: 'personal', name: `Item ${pad(i)}`, category: 'Login',
      username: `user${i}@example.test`, password: `Pw-${pad(i)}-${hex()}`, secret_key: null, totp_secret: null,
      url: `https://site${i}.example`, notes: null, favorite: i % 17 === 0, identity: null,
      updated_at: new Date((1700000000 + i) * 1000).toISOString().replace('.000Z', 'Z'), deleted_at: null});
  }
  await window.__KELVO__.invoke('save_vault_cmd', {vault: doc});
  done({saved: doc.entries.length});
})().catch((e) => done({err: String(e)}));
"""


def save_document(s, n):
    answer = s.execute_async(_SAVE_DOCUMENT, n)
    assert answer == {"saved": n}, answer


def quiet_rate(pids, limit=120.0):
    """Waits until the tree is at rest (a second below 2 % of one core; background pushes and
    syncs end) and answers its CPU rate then."""
    deadline = time.monotonic() + limit
    while True:
        rate = idle_rate(pids, 1.0)
        if rate < 0.02 or time.monotonic() > deadline:
            return rate


def focus_sync_cpu(s, root):
    """CPU seconds of the tree for one focus sync, idle CPU subtracted; the sync's wall time."""
    pids = tree_pids(root)
    rate = quiet_rate(pids)
    start, t0 = cpu_seconds(pids), time.monotonic()
    answered = s.execute_async("""
        const done = arguments[0];
        window.dispatchEvent(new Event('focus'));
        done(true);""")
    assert answered
    # The work is over when the tree is idle again: 0.5 s below 3 % of a core (or twice the idle
    # rate), as the quiet time before it.
    last_cpu, last_t = cpu_seconds(pids), time.monotonic()
    while True:
        time.sleep(0.5)
        cpu, now = cpu_seconds(pids), time.monotonic()
        if cpu - last_cpu <= max(2 * rate, 0.03) * (now - last_t) + 1.5 / _TICK and now - t0 > 1.0:
            break
        last_cpu, last_t = cpu, now
        if now - t0 > 60:
            print("page_boundary_bench: the tree did not come to rest within 60 s of a focus sync",
                  file=sys.stderr)
            break
    used = max(0.0, (last_cpu - start) - rate * (last_t - t0))
    return used, last_t - t0


def bare_view_memory(desktop, exe, n, work):
    page = os.path.join(work, f"rows-{n}.html")
    rows = [{"name": e["name"], "username": e["username"], "url": e["url"]} for e in entries(n)]
    with open(page, "w", encoding="utf-8") as f:
        f.write(_BARE_PAGE.replace("ENTRIES", json.dumps(rows)))
    env = dict(desktop.device.env)
    proc = subprocess.Popen([exe, page], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    try:
        line = proc.stdout.readline().decode().strip()
        if line != "painted":
            raise RuntimeError("the bare view did not paint its rows")
        pss = settled_pss(lambda: tree_pids(proc.pid), name=f"bare{n}")
        rate = idle_rate(tree_pids(proc.pid), 3.0)
        return pss, rate
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--program", required=True)
    parser.add_argument("--cloud", default=None)
    parser.add_argument("--bare", default=None, help="bench/bare_view (default: beside the program's build)")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--steady", type=float, default=90.0,
                        help="seconds of focus syncs while unlocked at 10,000 entries (target: 600)")
    args = parser.parse_args()
    runs = max(5, args.runs)
    bare = args.bare or os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(args.program))),
                                     "bench", "bare_view")
    big = 10_000
    r = {}
    with Desktop(program=args.program, cloud=args.cloud, suite="page-boundary-bench", name="bench") as desktop, \
            tempfile.TemporaryDirectory(prefix="kelvo-bench-") as work:
        # The reference first, alone on the display: shared pages count in one tree only.
        r["bare"], r["bare_idle_cpu"] = bare_view_memory(desktop, bare, big, work)
        r["bare_empty"], _ = bare_view_memory(desktop, bare, 0, work)
        # The account, with 10 entries; the program started again shows the locked screen.
        s = desktop.session()
        s.wait_ready()
        key = s.invoke("generate_secret_key_cmd")["ok"]
        path = s.invoke("get_default_vault_path_cmd")["ok"]
        answer = s.invoke("register_user_cmd", {
            "email": EMAIL, "password": PASSWORD, "secretKey": key, "serverUrl": desktop.cloud_url,
            "vaultPath": path, "saveRecoveryKit": False, "includeMasterPasswordInRecovery": False})
        assert "err" not in answer, answer
        s.set_local_storage("kelvo_email", EMAIL)
        save_document(s, 10)
        first = program_pid(desktop.device)
        s.close()
        while os.path.exists(f"/proc/{first}"):
            time.sleep(0.05)
        s = desktop.session()
        s.wait_ready()
        wait_locked_screen(s)
        root = program_pid(desktop.device)
        r["locked_start"] = settled_pss(lambda: tree_pids(root), name="locked_start")
        r["kinds_locked_start"] = pss_by_kind(root)
        r["web_processes_locked"] = sum(1 for n in process_tree(root).values() if n.startswith("WebKitWebProces"))

        small = []
        for _ in range(runs):
            small.append(unlock_by_click(s))
            lock(s, root)
        unlock_by_click(s)
        save_document(s, big)
        lock(s, root)
        large = []
        for i in range(runs):
            large.append(unlock_by_click(s))
            if i < runs - 1:
                lock(s, root)
        r["unlock_small"], r["unlock_large"] = statistics.median(small), statistics.median(large)

        # Unlocked at 10,000 entries.
        r["unlocked_first"] = settled_pss(lambda: tree_pids(root), name="unlocked_first")
        r["kinds_unlocked"] = pss_by_kind(root)
        quiet_rate(tree_pids(root))
        r["idle_cpu"] = idle_rate(tree_pids(root), 5.0)

        # Focus syncs with nothing to sync, spaced as the page allows, for the steady run.
        syncs, walls, samples = [], [], []
        t_end = time.monotonic() + args.steady
        last_start = time.monotonic() - FOCUS_SYNC_SPACING  # the unlock's own sync started before
        while len(syncs) < runs or time.monotonic() < t_end:
            wait = last_start + FOCUS_SYNC_SPACING - time.monotonic()
            if wait > 0:
                time.sleep(wait)
            last_start = time.monotonic()
            cpu, wall = focus_sync_cpu(s, root)
            syncs.append(cpu * 1000)
            walls.append(wall)
            samples.append(pss_mib(tree_pids(root)))
        r["sync_cpu"] = statistics.median(syncs)
        r["sync_count"] = len(syncs)
        r["steady_s"] = args.steady
        r["unlocked_end"] = settled_pss(lambda: tree_pids(root), name="unlocked_end")
        r["unlocked_max"] = max(samples + [r["unlocked_end"], r["unlocked_first"]])
        r["samples"] = samples
        r["kinds_unlocked_end"] = pss_by_kind(root)
        r["web_processes_unlocked"] = sum(1 for n in process_tree(root).values()
                                          if n.startswith("WebKitWebProces"))

        # Saves after the steady run, which measures focus syncs alone; what five quick saves
        # leave in the tree for a while is shown beside it.
        saves = []
        for i in range(runs):
            s.click(s.wait_css("[data-testid=new-item]"))
            s.wait_css(".wb-editor [name=name]")
            result = s.execute_async(_SAVE, f"Bench save {i}")
            assert "err" not in result, result
            saves.append(result["ms"])
            s.wait_css("[data-testid=new-item]")
        r["save"] = statistics.median(saves)
        r["after_saves"] = pss_mib(tree_pids(root))
        r["after_saves_settled"] = settled_pss(lambda: tree_pids(root), name="after_saves")

        # The floor last: its copies of the document are the bench's own garbage in the page's
        # heap, which the memory of the steady run above must not count.
        floor = s.execute_async(_FLOOR, 2 * runs + 1)
        assert "err" not in floor, floor
        r["floor"] = statistics.median(floor["times"])
        r["doc_bytes"], r["doc_entries"] = floor["bytes"], floor["entries"]

        lock(s, root)
        r["locked_after"] = settled_pss(lambda: tree_pids(root), name="locked_after")
        r["kinds_locked_after"] = pss_by_kind(root)

    report(r, runs)
    return 0


def report(r, runs):
    def line(label, measured, ratio, target, ok):
        print(f"{label:<62} {measured:<34} {ratio:<12} {target:<12} {'ok' if ok else 'OVER'}")

    print(f"median of {runs} runs; document at 10,000 entries: {r['doc_entries']} entries, "
          f"{r['doc_bytes'] / 1e6:.1f} MB of JSON")
    print(f"{'':<62} {'measured':<34} {'ratio':<12} {'target':<12}")
    ratio = r["unlock_large"] / r["unlock_small"]
    line("(a) unlock, click -> list painted: 10,000 / 10 entries",
         f"{r['unlock_large']:.0f} ms / {r['unlock_small']:.0f} ms", f"{ratio:.2f}", "<= 1.3", ratio <= 1.3)
    ratio = r["save"] / r["floor"]
    line("(b) save, click -> answer, 10,000 / page's JSON round trip",
         f"{r['save']:.0f} ms / {r['floor']:.0f} ms", f"{ratio:.2f}x", "<= 3x", ratio <= 3)
    ratio = r["sync_cpu"] / r["floor"]
    line(f"(c) focus sync, tree CPU / the same floor ({r['sync_count']} syncs)",
         f"{r['sync_cpu']:.0f} ms / {r['floor']:.0f} ms", f"{ratio:.2f}x", "<= 2x", ratio <= 2)
    over = r["unlocked_first"] - r["bare"]
    line("(d) PSS unlocked at 10,000, after unlock - bare view",
         f"{r['unlocked_first']:.0f} - {r['bare']:.0f} MiB", f"+{over:.0f} MiB", "+120 MiB", over <= 120)
    over = r["unlocked_max"] - r["bare"]
    line(f"    PSS unlocked, highest over {r['steady_s']:.0f} s of focus syncs - bare",
         f"{r['unlocked_max']:.0f} - {r['bare']:.0f} MiB (end {r['unlocked_end']:.0f})", f"+{over:.0f} MiB",
         "+120 MiB", over <= 120)
    over = r["locked_after"] - r["locked_start"]
    line("    PSS locked after the unlocks - locked screen at start",
         f"{r['locked_after']:.0f} - {r['locked_start']:.0f} MiB", f"{over:+.0f} MiB", "+20 MiB", over <= 20)
    over = r["locked_start"] - r["bare"]
    line("    PSS locked screen at start - bare view",
         f"{r['locked_start']:.0f} - {r['bare']:.0f} MiB", f"{over:+.0f} MiB", "+40 MiB", over <= 40)
    print(f"also: idle CPU unlocked {r['idle_cpu'] * 100:.2f}% of a core vs bare view "
          f"{r['bare_idle_cpu'] * 100:.2f}%; bare view with an empty page {r['bare_empty']:.0f} MiB; "
          f"web processes locked {r['web_processes_locked']}, unlocked {r['web_processes_unlocked']}")
    print("      PSS after each focus sync, MiB: " + " ".join(f"{m:.0f}" for m in r["samples"]) +
          f"; right after the five saves {r['after_saves']:.0f}, settled {r['after_saves_settled']:.0f}")
    u = USS
    print(f"      USS (private memory of the tree, not moved by other processes): locked at start "
          f"{u['locked_start']:.0f}, unlocked {u['unlocked_first']:.0f} (end {u['unlocked_end']:.0f}), locked after "
          f"{u['locked_after']:.0f}, bare view {u['bare10000']:.0f} (empty page {u['bare0']:.0f}) MiB: unlocked - bare "
          f"{u['unlocked_first'] - u['bare10000']:+.0f}, locked after - at start {u['locked_after'] - u['locked_start']:+.0f}, "
          f"locked - bare {u['locked_start'] - u['bare10000']:+.0f}")
    for label, key in (("locked screen at start", "kinds_locked_start"), ("unlocked at 10,000", "kinds_unlocked"),
                       ("unlocked after the syncs", "kinds_unlocked_end"), ("locked after the unlocks", "kinds_locked_after")):
        k = r[key]
        print(f"      PSS {label:<26} program {k['program']:>5.0f}  web {k['web']:>5.0f}  "
              f"network and rest {k['other']:>4.0f} MiB")
    print(f"steps, medians in ms: unlock 10 entries {r['unlock_small']:.0f}, 10,000 entries {r['unlock_large']:.0f}; "
          f"save {r['save']:.0f}; page JSON round trip {r['floor']:.0f}")


if __name__ == "__main__":
    try:
        sys.exit(main())
    except WebDriverError as e:
        print(f"page_boundary_bench: {e}", file=sys.stderr)
        sys.exit(1)
