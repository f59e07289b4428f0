#!/usr/bin/env python3
"""What the program leaves in memory: after register, edits, a master-password change and a lock,
no process of the program (the program and every process it started) holds a master password or
the vault's plaintext, neither in the program's own heap nor in the web engine's buffers in the
program process; and a crash of the program writes no core file.

The secrets never pass through the WebDriver: the page derives them from a seed (SHA-256), so the
only copies in the program are the ones its own command channel made. The test reads the memory of
every process through /proc/PID/mem (as root, which may read a process that is not dumpable)."""

import glob
import hashlib
import os
import re
import resource
import shutil
import signal
import subprocess
import tempfile
import time
import unittest
import uuid

from kelvo_e2e import CONFIG, Desktop, WebDriverError, main

SEED = uuid.uuid4().hex
SECRET_KEY_RE = re.compile(rb"[A-Z0-9]{5}(?:-[A-Z0-9]{5}){7}")


def derived(label):
    """What the page computes for `label`: a distinctive text no other source could produce."""
    return f"mw-{label}-" + hashlib.sha256(f"{SEED}:{label}".encode()).hexdigest()[:24]


SECRETS = {  # label -> what it is
    "old-master": "the first master password",
    "new-master": "the changed master password",
    "entry-name": "an entry's name",
    "entry-user": "an entry's username",
    "entry-password": "an entry's password",
    "entry-note": "an entry's note",
    "entry-password-2": "an entry's edited password",
}

# Runs in the page: `secret(label)` gives the derived text, `call(name, args)` a command's answer
# (throwing its error). The script answers only "done" or an error text, never a secret.
_PAGE_STEP = """
const [seed, done] = arguments;
const secret = async (label) => {
  const d = await crypto.subtle.digest('SHA-256', new TextEncoder().encode(seed + ':' + label));
  return 'mw-' + label + '-' + [...new Uint8Array(d)].map(b => b.toString(16).padStart(2, '0')).join('').slice(0, 24);
};
const call = (name, args) => window.__KELVO__.invoke(name, args || {});
(async () => { BODY })().then(() => done('done'), e => done('failed: ' + String(e)));
"""

EMAIL = "memory@example.test"


def page_step(s, body):
    result = s.execute_async(_PAGE_STEP.replace("BODY", body), SEED)
    assert result == "done", result


def program_pid(device):
    """The device's program: the kelvovault process started with the device's home."""
    marker = f"HOME={device.home}".encode()
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if not f.read().split(b"\0")[0].endswith(b"kelvovault"):
                    continue
            with open(f"/proc/{pid}/environ", "rb") as f:
                if marker in f.read().split(b"\0"):
                    return int(pid)
        except OSError:
            continue
    raise AssertionError("the program is not running")


def _parent_and_state(pid):
    with open(f"/proc/{pid}/stat", "rb") as f:
        stat = f.read()
    fields = stat[stat.rindex(b")") + 2:].split()
    return int(fields[1]), fields[0].decode()


def _alive(pid):
    try:
        return _parent_and_state(pid)[1] != "Z"
    except (OSError, ValueError):
        return False


def process_tree(root):
    """The live processes of the program: `root` and all its descendants, pid -> name."""
    children = {}
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            parent, state = _parent_and_state(pid)
        except (OSError, ValueError):
            continue
        if state != "Z":
            children.setdefault(parent, []).append(int(pid))
    tree, todo = {}, [root]
    while todo:
        pid = todo.pop()
        try:
            with open(f"/proc/{pid}/comm") as f:
                tree[pid] = f.read().strip()
        except OSError:
            continue
        todo.extend(children.get(pid, []))
    return tree


def web_processes(root):
    return {pid for pid, name in process_tree(root).items() if name.startswith("WebKitWebProces")}


def _regions(pid):
    """(start, end, name) of the regions that may hold data written at run time: readable,
    writable or anonymous, with pages in memory (reservations of many gigabytes have none)."""
    regions, current = [], None
    with open(f"/proc/{pid}/smaps") as smaps:
        for line in smaps:
            head = line.split(maxsplit=5)
            if re.fullmatch(r"[0-9a-f]+-[0-9a-f]+", head[0]):
                start, end = (int(x, 16) for x in head[0].split("-"))
                name = head[5].strip() if len(head) > 5 else "[anonymous]"
                perms = head[1]
                wanted = perms.startswith("r") and ("w" in perms or not name.startswith("/")) and \
                    name not in ("[vvar]", "[vsyscall]", "[vvar_vclock]")
                current = (start, end, name) if wanted else None
            elif head[0] == "Rss:" and current is not None:
                if int(head[1]) > 0:
                    regions.append(current)
                current = None
    return regions


_PAGE = os.sysconf("SC_PAGE_SIZE")
# Maps the last byte of each page-map entry to 1 when the page is present or swapped out.
_IN_MEMORY = bytes(1 if b & 0xC0 else 0 for b in range(256))


def _pages_in_memory(pagemap, start, end):
    """Runs (start, end) of the pages of [start, end) that are present or swapped: a region may
    reserve gigabytes of which only a few pages were ever touched."""
    runs = []
    step = 1 << 18  # pages per page-map read
    first = start // _PAGE
    last = end // _PAGE
    while first < last:
        count = min(step, last - first)
        pagemap.seek(first * 8)
        entries = pagemap.read(count * 8)
        flags = entries[7::8].translate(_IN_MEMORY)
        at = flags.find(1)
        while at != -1:
            stop = flags.find(0, at)
            stop = len(flags) if stop == -1 else stop
            runs.append(((first + at) * _PAGE, (first + stop) * _PAGE))
            at = flags.find(1, stop)
        first += count
    return runs


MALLOC_ARENA = "[malloc arena]"
_ARENA_ALIGN = 64 << 20


def _is_malloc_arena(mem, start):
    """A heap of one of the C library's per-thread arenas: 64 MiB aligned, starting with a header
    whose first field points at the arena's state just after it."""
    if start % _ARENA_ALIGN:
        return False
    try:
        mem.seek(start)
        head = mem.read(8)
    except OSError:
        return False
    return len(head) == 8 and start < int.from_bytes(head, "little") < start + 4096


def count_in_memory(pid, needles):
    """Occurrences of each needle (bytes) in the memory of `pid`: {needle: [(count, region)]}."""
    longest = max(len(n) for n in needles)
    found = {n: [] for n in needles}
    chunk_size = 8 << 20
    with open(f"/proc/{pid}/mem", "rb", buffering=0) as mem, \
            open(f"/proc/{pid}/pagemap", "rb", buffering=0) as pagemap:
        for start, end, name in _regions(pid):
            if name == "[anonymous]" and _is_malloc_arena(mem, start):
                name = MALLOC_ARENA
            counts = dict.fromkeys(needles, 0)
            for run_start, run_end in _pages_in_memory(pagemap, start, end):
                tail = b""
                at = run_start
                while at < run_end:
                    try:
                        mem.seek(at)
                        chunk = mem.read(min(chunk_size, run_end - at))
                    except OSError:
                        chunk = b""
                    if not chunk:
                        break
                    data = tail + chunk
                    for n in needles:
                        # Matches wholly inside the carried-over tail were counted with the last chunk.
                        counts[n] += data.count(n) - tail.count(n)
                    tail = data[-(longest - 1):]
                    at += len(chunk)
            for n, c in counts.items():
                if c:
                    found[n].append((c, name))
    return found


def encodings(text):
    return [text.encode("utf-8"), text.encode("utf-16-le")]


def _own_memory(name, region):
    """Memory the program's own code allocates from: the C library's heap and arenas of the
    program, and everything in the page and network processes. The rest of the program process
    is the web engine's own heap (the script engine's strings, message buffers)."""
    return name != "kelvovault" or region in ("[heap]", MALLOC_ARENA)


class MemoryAfterLock(unittest.TestCase):
    def test_no_process_of_the_program_keeps_secrets_after_lock(self):
        report, key_hits = self._secrets_after_lock()
        own = [line for line, own in report if own]
        self.assertEqual(own, [], "secrets left in memory after lock:\n  " + "\n  ".join(own))
        own_key = [hit for hit in key_hits if _own_memory(hit[1], hit[3])]
        self.assertLessEqual(sum(hit[2] for hit in own_key), 1, f"the Secret Key is held more than once: {own_key}")

    # The web engine's own buffers in the program process too: the pages' calls and their answers
    # travel as bytes the engine allocates from the C library's heap, which wipes what is freed.
    def test_the_web_engine_heap_of_the_program_keeps_no_secrets_after_lock(self):
        report, key_hits = self._secrets_after_lock()
        lines = [line for line, _ in report]
        self.assertEqual(lines, [], "secrets left in memory after lock:\n  " + "\n  ".join(lines))
        self.assertLessEqual(sum(hit[2] for hit in key_hits), 1, f"the Secret Key is held more than once: {key_hits}")

    def _secrets_after_lock(self):
        """Register, edit, change the master password, lock; then ([(report line, in the
        program's own memory)], [(pid, name, count, region) of the Secret Key])."""
        with Desktop() as desktop:
            s = desktop.session()
            s.wait_ready()
            s.wait_css(".auth-card")
            # Register, lock, then unlock, so the page opens the workbench and reads the vault.
            page_step(s, f"""
                localStorage.setItem('kelvo_email', '{EMAIL}');
                await call('register_user_cmd', {{email: '{EMAIL}', password: await secret('old-master'),
                    secretKey: await call('generate_secret_key_cmd'), serverUrl: window.__KELVO__.serverUrl,
                    vaultPath: await call('get_default_vault_path_cmd'), saveRecoveryKit: false,
                    includeMasterPasswordInRecovery: false}});
            """)
            s.lock()
            page_step(s, f"""
                await call('unlock_cloud_vault_cmd', {{email: '{EMAIL}', password: await secret('old-master'),
                    serverUrl: window.__KELVO__.serverUrl, path: await call('get_default_vault_path_cmd')}});
            """)
            s.wait_css(".kelvo-app-shell", timeout=60)
            # Two edits of one entry among enough others that the vault's answers are large: they
            # reach the page by the hand-over of large answers and as the changes of a save.
            page_step(s, """
                const doc = await call('get_unlocked_vault_cmd');
                const filler = Array.from({length: 300}, (_, i) => ({
                    id: crypto.randomUUID(), vault_id: 'personal', name: 'filler ' + i, category: 'Note',
                    username: null, password: null, secret_key: null, totp_secret: null, url: null,
                    notes: 'n'.repeat(400), favorite: false, identity: null,
                    updated_at: '2024-01-01T00:00:00Z', deleted_at: null}));
                doc.entries = (doc.entries || []).concat(filler, [{
                    id: crypto.randomUUID(), vault_id: 'personal', name: await secret('entry-name'),
                    category: 'Login', username: await secret('entry-user'),
                    password: await secret('entry-password'), secret_key: null, totp_secret: null,
                    url: 'https://example.test', notes: await secret('entry-note'), favorite: false,
                    identity: null, updated_at: new Date().toISOString().replace(/\\.\\d+Z$/, 'Z'),
                    deleted_at: null}]);
                await call('save_vault_cmd', {vault: doc});
                const again = await call('get_unlocked_vault_cmd');
                const entry = again.entries.find(e => e.notes === doc.entries[doc.entries.length - 1].notes);
                entry.password = await secret('entry-password-2');
                entry.updated_at = new Date(Date.now() + 2000).toISOString().replace(/\\.\\d+Z$/, 'Z');
                await call('save_vault_cmd', {vault: again});
            """)
            page_step(s, f"""
                // The edits are still being pushed in the background: a change that meets the push
                // is refused as a conflict and tried again once the push is through.
                for (let tries = 0; ; tries++) {{
                  try {{
                    await call('change_master_password_cmd', {{email: '{EMAIL}',
                        currentPassword: await secret('old-master'), newPassword: await secret('new-master'),
                        serverUrl: window.__KELVO__.serverUrl}});
                    break;
                  }} catch (e) {{
                    if (!String(e).includes('conflict') || tries > 100) throw e;
                    await new Promise(r => setTimeout(r, 200));
                  }}
                }}
                await call('get_unlocked_vault_cmd');
            """)
            # Unlocked with the new password, the workbench shows the entry.
            s.lock()
            page_step(s, f"""
                await call('unlock_cloud_vault_cmd', {{email: '{EMAIL}', password: await secret('new-master'),
                    serverUrl: window.__KELVO__.serverUrl, path: await call('get_default_vault_path_cmd')}});
            """)
            s.wait_css(".kelvo-app-shell", timeout=60)
            s.wait_for("return [...document.querySelectorAll('.kelvo-entry-row .wb-row-name')]"
                       ".some(e => e.textContent.startsWith('mw-entry-name-'));", timeout=30)

            root = program_pid(desktop.device)
            before = web_processes(root)
            self.assertTrue(before, "the page runs in no web process of the program")

            # The user locks from the workbench.
            s.lock(click="[data-testid=lock]")
            self._wait_locked_in_fresh_process(s, root, before)

            needles = {}
            for label in SECRETS:
                for form in encodings(derived(label)):
                    needles[form] = label
            secret_key = self._stored_secret_key(desktop.device)
            key_forms = encodings(secret_key)
            found = {}
            for pid, name in sorted(process_tree(root).items()):
                try:
                    counts = count_in_memory(pid, list(needles) + key_forms)
                except (FileNotFoundError, ProcessLookupError):
                    continue  # ended while the test looked
                for needle, hits in counts.items():
                    for count, region in hits:
                        found.setdefault(needle, []).append((pid, name, count, region))

            report = []
            for needle, label in needles.items():
                form = "UTF-16" if b"\0" in needle else "UTF-8"
                for pid, name, count, region in found.get(needle, []):
                    report.append((f"{SECRETS[label]} ({form}): {count}x in {name} [{pid}] {region}",
                                   _own_memory(name, region)))
            key_hits = [hit for form in key_forms for hit in found.get(form, [])]

            # The fresh page still works: unlocking with the new password opens the vault again.
            page_step(s, f"""
                await call('unlock_cloud_vault_cmd', {{email: '{EMAIL}', password: await secret('new-master'),
                    serverUrl: window.__KELVO__.serverUrl, path: await call('get_default_vault_path_cmd')}});
            """)
            s.wait_css(".kelvo-app-shell", timeout=60)
        return report, key_hits

    def _wait_locked_in_fresh_process(self, s, root, before, timeout=60):
        """The locked screen shows, and every web process that showed the vault has ended."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                shown = s.execute("return !!document.querySelector('.locked-screen');")
            except WebDriverError:
                shown = False  # the page is being replaced
            left = before & web_processes(root)
            if shown and not left:
                return
            if time.monotonic() > deadline:
                self.fail(f"after lock: locked screen shown={shown}; web processes that held the vault "
                          f"still running: {sorted(left)}")
            time.sleep(0.1)

    @staticmethod
    def _stored_secret_key(device):
        """The Secret Key as the test mode's plain-file store keeps it for the device."""
        for path in glob.glob(os.path.join(device.home, "e2e", "**", "*"), recursive=True):
            if os.path.isfile(path):
                with open(path, "rb") as f:
                    m = SECRET_KEY_RE.search(f.read())
                if m:
                    return m.group(0).decode()
        raise AssertionError("no Secret Key stored for the device")


def anonymous_rss_mib(pid):
    """The process's resident anonymous memory (its heaps; no shared library pages)."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("RssAnon:"):
                return int(line.split()[1]) / 1024
    raise AssertionError(f"no RssAnon for {pid}")


def settled_anonymous_rss(pid, timeout=60):
    """RssAnon once two readings half a second apart differ by less than 1 MiB."""
    deadline = time.monotonic() + timeout
    last = anonymous_rss_mib(pid)
    while True:
        time.sleep(0.5)
        now = anonymous_rss_mib(pid)
        if abs(now - last) < 1 or time.monotonic() > deadline:
            return now
        last = now


# A large vault made, saved and read back in the page itself: a document of megabytes sent
# through WebDriver would stay in the automation connection's buffers in the program's process,
# which no user's program has.
_SAVE_LARGE_VAULT = """
const [n, done] = arguments;
const K = window.__KELVO__;
(async () => {
  const doc = await K.invoke('get_unlocked_vault_cmd', {});
  doc.entries = [];
  for (let i = 0; i < n; i++) {
    const tag = String(i).padStart(5, '0');
    doc.entries.push({id: crypto.randomUUID(), vault_id: 'personal', name: `Item ${tag}`, category: 'Login',
      username: `user${i}@example.test`, password: `Pw-${tag}-${crypto.randomUUID().replace(/-/g, '')}`,
      secret_key: null, totp_secret: null, url: `https://site${i}.example`, notes: 'n'.repeat(200),
      favorite: false, identity: null,
      updated_at: new Date((1700000000 + i) * 1000).toISOString().replace('.000Z', 'Z'), deleted_at: null});
  }
  await K.invoke('save_vault_cmd', {vault: doc});
  const counts = [];
  for (let i = 0; i < 2; i++) counts.push((await K.invoke('get_unlocked_vault_cmd', {})).entries.length);
  done(counts);
})().catch((e) => done(String(e)));
"""


def register_and_lock(desktop, s):
    """An account on the device with its e-mail stored as the main page keeps it; then locked."""
    key = s.invoke("generate_secret_key_cmd")["ok"]
    path = s.invoke("get_default_vault_path_cmd")["ok"]
    answer = s.invoke("register_user_cmd", {
        "email": EMAIL, "password": "Old-Master-Password-42!", "secretKey": key, "serverUrl": desktop.cloud_url,
        "vaultPath": path, "saveRecoveryKit": False, "includeMasterPasswordInRecovery": False})
    assert "err" not in answer, answer
    s.set_local_storage("kelvo_email", EMAIL)
    s.lock()
    s.wait_css(".locked-screen")
    return path


class ProcessesAndFreedMemory(unittest.TestCase):
    def test_the_program_gives_the_vaults_memory_back_after_lock(self):
        with Desktop() as desktop:
            with open(desktop.program, "rb") as f:
                if b"__asan_init" in f.read():
                    self.skipTest("the sanitizer's allocator holds freed blocks in its quarantine")
            s = desktop.session()
            s.wait_ready()
            path = register_and_lock(desktop, s)
            root = program_pid(desktop.device)
            locked = settled_anonymous_rss(root)

            # A large vault unlocked, saved and read: the program's memory grows by twice the
            # margin below and more (blocks of megabytes are mapped apart and go as they are freed;
            # the rest is the heap the lock must give back).
            answer = s.invoke("unlock_cloud_vault_cmd", {"email": EMAIL, "password": "Old-Master-Password-42!",
                                                         "serverUrl": desktop.cloud_url, "path": path})
            self.assertNotIn("err", answer)
            self.assertEqual(s.execute_async(_SAVE_LARGE_VAULT, 10000), [10000, 10000])
            grown = anonymous_rss_mib(root)
            self.assertGreater(grown, locked + 40,
                               f"the test's vault grew the program's memory by only {grown - locked:.0f} MiB")

            before = web_processes(root)
            s.lock()
            s.wait_css(".locked-screen")
            deadline = time.monotonic() + 60
            while True:
                now = anonymous_rss_mib(root)
                if now <= locked + 20 and not before & web_processes(root):
                    break
                if time.monotonic() > deadline:
                    self.fail(f"after lock the program keeps {now:.0f} MiB of anonymous memory: "
                              f"{locked:.0f} MiB on the locked screen before, {grown:.0f} MiB unlocked")
                time.sleep(0.2)

    @staticmethod
    def _environ(pid):
        with open(f"/proc/{pid}/environ", "rb") as f:
            return f.read().split(b"\0")

    def test_both_windows_share_one_web_process_that_a_lock_renews(self):
        # Started for the main window: the hidden unlock window's page is loaded all the same.
        with Desktop() as desktop:
            s = desktop.session()
            s.wait_ready()
            root = program_pid(desktop.device)
            self.assertEqual(len(web_processes(root)), 1, process_tree(root))
            # The program's process runs the engine on the C library's heap; the page's process
            # keeps the engine's own allocator.
            self.assertIn(b"Malloc=1", self._environ(root))
            self.assertEqual(process_tree(root)[root], "kelvovault")  # started again under its own name
            for pid in web_processes(root):
                self.assertFalse(any(v.startswith(b"Malloc=") for v in self._environ(pid)), pid)

        # Started as the browser extension wakes it: the unlock window comes first, and the main
        # window, asked for later, joins the process that is already running.
        with Desktop() as desktop:
            s = desktop.session(["--extension-wake"])
            s.wait_for("return document.readyState === 'complete' && !!window.__KELVO__ &&"
                       " location.pathname === '/unlock/index.html';")
            root = program_pid(desktop.device)
            first = web_processes(root)
            self.assertEqual(len(first), 1, process_tree(root))
            key = s.invoke("generate_secret_key_cmd")["ok"]
            path = s.invoke("get_default_vault_path_cmd")["ok"]
            answer = s.invoke("register_user_cmd", {
                "email": EMAIL, "password": "Old-Master-Password-42!", "secretKey": key,
                "serverUrl": desktop.cloud_url, "vaultPath": path, "saveRecoveryKit": False,
                "includeMasterPasswordInRecovery": False})
            self.assertNotIn("err", answer)
            s.set_local_storage("kelvo_email", EMAIL)
            # Each page still speaks for its own window: the unlock window may not read window state.
            self.assertEqual(s.invoke("plugin:window|title", {}),
                             {"err": "Command plugin:window|title not allowed by ACL"})

            self.assertEqual(s.invoke("open_main_window_cmd", {}), {"ok": None})
            deadline = time.monotonic() + 60
            while not s.execute("return document.visibilityState === 'visible' && "
                                "location.pathname === '/index.html';"):
                self.assertLess(time.monotonic(), deadline, "the main window did not come up")
                s._follow_window()  # the driver to the window on screen, as after a lock
                time.sleep(0.1)
            s.wait_ready()
            self.assertEqual(web_processes(root), first, process_tree(root))
            self.assertEqual(s.invoke("plugin:window|title", {}), {"ok": "Brennmark"})

            # A lock moves both pages to one new process; the old one ends.
            s.lock()
            self._one_new_web_process(root, first)
            s.wait_css(".locked-screen")

    def _one_new_web_process(self, root, old, timeout=60):
        """After a lock: the processes in `old` end, and one web process serves both windows."""
        deadline = time.monotonic() + timeout
        while True:
            now = web_processes(root)
            if len(now) == 1 and not now & old:
                return now
            if time.monotonic() > deadline:
                self.fail(f"web processes after lock: {sorted(now)}, before: {sorted(old)}")
            time.sleep(0.1)


class CoreFiles(unittest.TestCase):
    def test_a_crash_writes_no_core_file(self):
        with open("/proc/sys/kernel/core_pattern") as f:
            pattern = f.read().strip()
        if pattern.startswith("|") or "/" in pattern:
            self.skipTest(f"core files are not written to the working folder here ({pattern!r})")
        # The program inherits a limit that allows a (small) core file, and a working folder of
        # its own where the core file would land.
        for key in ("program", "cloud", "screenshots", "artifacts"):
            if CONFIG.get(key):
                CONFIG[key] = os.path.abspath(CONFIG[key])
        folder = tempfile.mkdtemp(prefix="kelvo-core-")
        here = os.getcwd()
        os.chdir(folder)
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        self.addCleanup(os.chdir, here)
        saved = resource.getrlimit(resource.RLIMIT_CORE)
        resource.setrlimit(resource.RLIMIT_CORE, (16 << 20, max(16 << 20, saved[1])
                                                   if saved[1] != resource.RLIM_INFINITY else saved[1]))
        try:
            with Desktop() as desktop:
                s = desktop.session()
                s.wait_ready()
                pid = program_pid(desktop.device)
                self.assertEqual(os.readlink(f"/proc/{pid}/cwd"), os.path.realpath(folder))
                cores = [os.path.join(folder, "core"), os.path.join(folder, f"core.{pid}")]
                existing = {c for c in cores if os.path.exists(c)}
                os.kill(pid, signal.SIGABRT)
                deadline = time.monotonic() + 30
                while _alive(pid):
                    if time.monotonic() > deadline:
                        self.fail("the program did not end on SIGABRT")
                    time.sleep(0.05)
                written = [c for c in cores if os.path.exists(c) and c not in existing]
                for c in written:
                    os.remove(c)
                self.assertEqual(written, [], "the crash wrote the program's memory to a core file")
        finally:
            resource.setrlimit(resource.RLIMIT_CORE, saved)


if __name__ == "__main__":
    main()
