// The main page's root: page state, native events, timers, the sign-in flows and the save
// pipeline. Screens get their data and actions from here; nothing below keeps a secret in web
// storage.
import { useCallback, useEffect, useMemo, useRef, useState } from "preact/hooks";
import {
  appVersion,
  cmd,
  listen,
  processRestart,
  saveDialog,
  updaterCheck,
  updaterDownloadAndInstall,
} from "../shared/commands.js";
import { errorKey, mapError, mapSaveError } from "../shared/errors.js";
import { t, useLocale } from "../shared/i18n.js";
import { adoptCommitted, blankDraft, emptyVault, mergeUnsaved, normalizeVault } from "../shared/vault.js";
import { LockedScreen } from "./auth/LockedScreen.jsx";
import { Onboarding } from "./auth/Onboarding.jsx";
import {
  PAIRING_POLL_ATTEMPTS,
  PAIRING_POLL_INTERVAL_MS,
  classifySignInError,
  pairingWaitIsOver,
  parsePairingPayload,
  recoveryKitFileName,
} from "./auth/flow.js";
import { AgentRegisterDialog, AgentRequestDialog, ExtensionPairingDialog } from "./dialogs/ConsentDialogs.jsx";
import { UpdateDialog } from "./dialogs/UpdateDialog.jsx";
import { Workbench } from "./workbench/Workbench.jsx";

const EMAIL_KEY = "kelvo_email";
const VAULT_PATH_KEY = "kelvo_vault_path";
const THEME_KEY = "kelvo_theme";
const FALLBACK_VAULT_PATH = "kelvovault.vault.json";

const ACTIVITY_INTERVAL_MS = 10_000;
const FOCUS_SYNC_SPACING_MS = 15_000;
const UPDATE_CHECK_DELAY_MS = 2_000;
const UPDATE_CHECK_TIMEOUT_MS = 15_000;
const CLIPBOARD_CLEAR_MS = 60_000;
const RECENT_COPIES_MAX = 8;

function storageGet(key) {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

function storageSet(key, value) {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    // Storage full or unavailable: the page keeps working on its state.
  }
}

function storageRemove(key) {
  try {
    window.localStorage.removeItem(key);
  } catch {
    // As above.
  }
}

// Two animation frames, so the loading overlay paints before a long native call blocks the
// channel. A hidden window gets no frames; the timer keeps the flow going then.
function twoFrames() {
  return new Promise((resolve) => {
    const timer = setTimeout(resolve, 100);
    requestAnimationFrame(() =>
      requestAnimationFrame(() => {
        clearTimeout(timer);
        resolve();
      }),
    );
  });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function withTimeout(promise, ms) {
  return Promise.race([
    promise,
    new Promise((_, reject) => setTimeout(() => reject(new Error("Update check timed out")), ms)),
  ]);
}

// Everything the lock reset clears. The navigation, the account and the local vault path stay.
function resetFields() {
  return {
    vault: emptyVault(),
    vaultUnlocked: false,
    authError: "",
    authLoading: false,
    authLoadingMessage: "",
    registerSecretKey: "",
    pairingIdInput: "",
    pairingPolling: false,
    search: "",
    selectedId: null,
    mode: "view",
    draft: blankDraft("Login"),
    activeVaultId: "personal",
    status: "",
    syncStatus: "synced",
    findings: [],
    recentCopiedEntries: [],
    unsaved: false,
    pendingPairing: null,
    agentRegisterRequest: null,
    agentRequest: null,
  };
}

function initialState() {
  return {
    ...resetFields(),
    authMode: "login",
    lockMode: false,
    email: (storageGet(EMAIL_KEY) || "").trim(),
    vaultPath: "",
    localVaultBlockedReason: "",
    navSection: "home",
    filter: "All",
    listTab: "all",
    update: null,
    version: "",
  };
}

function PlaceholderList({ app }) {
  const entries = (app.state.vault.entries || []).filter((e) => !e.deleted_at);
  return (
    <main class="kelvo-app-shell app-placeholder">
      <ul>
        {entries.map((e) => (
          <li key={e.id} class="kelvo-entry-row">
            {e.name}
          </li>
        ))}
      </ul>
      <p class="app-status" role="status">
        {app.state.status}
      </p>
    </main>
  );
}

export default function App() {
  const { locale } = useLocale();
  const [state, setRaw] = useState(initialState);
  const stateRef = useRef(state);
  const genRef = useRef(0);
  const signInRunning = useRef(false);
  // The save pipeline's book-keeping: `base` is the document the native side is known to hold,
  // `dirty` says the page holds edits that no successful save has confirmed yet, `clean` is the
  // page copy that equals `base` (nothing left to send while the page still shows it).
  const saves = useRef({ base: null, clean: null, dirty: false, seq: 0, chain: Promise.resolve() });
  const focusSync = useRef({ inFlight: false, lastStart: -Infinity });
  const lastActivity = useRef(-Infinity);
  const clipboardTimers = useRef(new Set());
  const [theme, setTheme] = useState(() => (storageGet(THEME_KEY) === "dark" ? "dark" : "light"));

  const setState = useCallback((patch) => {
    const prev = stateRef.current;
    const delta = typeof patch === "function" ? patch(prev) : patch;
    if (!delta) return;
    const next = { ...prev, ...delta };
    stateRef.current = next;
    setRaw(next);
  }, []);

  const generation = useCallback(() => genRef.current, []);
  const bumpGeneration = () => {
    genRef.current += 1;
    return genRef.current;
  };

  // ---- Theme ---------------------------------------------------------------------------------
  useEffect(() => {
    document.documentElement.classList.toggle("dark", theme === "dark");
  }, [theme]);
  const toggleTheme = useCallback(() => {
    setTheme((current) => {
      const next = current === "dark" ? "light" : "dark";
      storageSet(THEME_KEY, next);
      return next;
    });
  }, []);

  // ---- Documents from the native side and the save pipeline ----------------------------------

  // Saves run one after the other, each sending the page's copy as it is when its turn comes:
  // by then the answer of the save before it has given that copy the stamps and times the native
  // side committed, so no save sends back versions older than what is stored.
  const runSave = useCallback(
    (gen) => {
      const book = saves.current;
      const seq = ++book.seq;
      const attempt = book.chain.then(async () => {
        if (gen !== genRef.current) return false;
        const doc = stateRef.current.vault;
        let answer = null;
        if (doc !== book.clean) {
          try {
            answer = await cmd.saveVault({ vault: doc });
          } catch (err) {
            if (gen === genRef.current) setState({ status: mapSaveError(err), unsaved: true });
            return false;
          }
          if (gen !== genRef.current) return false;
          if (answer && typeof answer === "object") {
            const committed = normalizeVault(answer);
            const current = stateRef.current.vault;
            const next = current === doc ? committed : adoptCommitted(doc, current, committed);
            book.base = committed;
            book.clean = current === doc ? committed : null;
            setState({ vault: next });
          } else {
            book.base = doc;
          }
        }
        if (seq === book.seq) {
          book.dirty = false;
          setState({ unsaved: false });
        }
        return true;
      });
      book.chain = attempt.then(
        () => undefined,
        () => undefined,
      );
      return attempt;
    },
    [setState],
  );

  // Installs a document that came from the native side. While the page holds unsaved edits the
  // incoming document is merged under them and saved again, never installed over them.
  const installDocument = useCallback(
    (doc) => {
      const remote = normalizeVault(doc);
      const book = saves.current;
      if (book.dirty) {
        const merged = mergeUnsaved(book.base, stateRef.current.vault, remote);
        book.base = remote;
        book.clean = null;
        setState({ vault: merged });
        runSave(genRef.current);
      } else {
        book.base = remote;
        book.clean = remote;
        setState({ vault: remote });
      }
    },
    [runSave, setState],
  );

  const saveVault = useCallback(
    (nextDoc) => {
      const doc = normalizeVault(nextDoc);
      saves.current.dirty = true;
      setState({ vault: doc, unsaved: true });
      return runSave(genRef.current);
    },
    [runSave, setState],
  );

  const refreshVault = useCallback(async () => {
    const gen = genRef.current;
    try {
      const doc = await cmd.getUnlockedVault();
      if (gen === genRef.current && doc) installDocument(doc);
    } catch (err) {
      if (gen === genRef.current) setState({ status: mapError(err) });
    }
  }, [installDocument, setState]);

  // ---- Account check, lock and account switch ------------------------------------------------

  const accountCheck = useCallback(
    async (address) => {
      const email = (address || "").trim();
      if (!email || signInRunning.current) return;
      const gen = genRef.current;
      try {
        try {
          await cmd.restoreCloudSession({ email });
        } catch (err) {
          // Without a usable token the device may still unlock offline; readiness decides.
          console.warn("restore_cloud_session_cmd failed:", err);
        }
        if (gen !== genRef.current) return;
        const ready = await cmd.isDeviceReady({ email });
        if (gen !== genRef.current) return;
        storageSet(EMAIL_KEY, email);
        setState({ email, lockMode: !!ready, authMode: ready ? "unlock" : "login" });
      } catch (err) {
        if (gen === genRef.current) setState({ authError: mapError(err) });
      }
    },
    [setState],
  );

  const resetPage = useCallback((extra = {}) => {
    for (const timer of clipboardTimers.current) clearTimeout(timer);
    clipboardTimers.current.clear();
    saves.current = { base: null, clean: null, dirty: false, seq: 0, chain: Promise.resolve() };
    const prev = stateRef.current;
    const next = {
      ...initialState(),
      ...resetFields(),
      email: prev.email,
      vaultPath: prev.vaultPath,
      lockMode: prev.lockMode,
      localVaultBlockedReason: prev.localVaultBlockedReason,
      navSection: prev.navSection,
      filter: prev.filter,
      listTab: prev.listTab,
      update: prev.update,
      version: prev.version,
      ...extra,
    };
    stateRef.current = next;
    setRaw(next);
  }, []);

  const lockReset = useCallback(() => {
    bumpGeneration();
    resetPage({ authMode: "login" });
    accountCheck(stateRef.current.email || storageGet(EMAIL_KEY) || "");
  }, [accountCheck, resetPage]);

  const lock = useCallback(async () => {
    bumpGeneration();
    try {
      await cmd.lockVault();
    } catch (err) {
      console.warn("lock_vault_cmd failed:", err);
    }
    lockReset();
  }, [lockReset]);

  const forgetAccount = useCallback(
    async (extra) => {
      bumpGeneration();
      const email = stateRef.current.email;
      resetPage({ lockMode: false, authMode: "login", authError: "", ...extra });
      if (email) {
        try {
          await cmd.removeAccountFromDevice({ email });
        } catch (err) {
          // The device still holds the account: keep its address so the user can try again.
          setState({ authError: mapError(err) });
          return false;
        }
      }
      storageRemove(EMAIL_KEY);
      setState({ email: "" });
      return true;
    },
    [resetPage, setState],
  );

  const switchAccount = useCallback(() => forgetAccount({}), [forgetAccount]);
  const removeAccount = useCallback(() => forgetAccount({}), [forgetAccount]);

  // ---- Sync -------------------------------------------------------------------------------------

  const syncOnFocus = useCallback(async () => {
    const s = stateRef.current;
    if (!s.vaultUnlocked || !s.email) return;
    const f = focusSync.current;
    const now = Date.now();
    if (f.inFlight || now - f.lastStart < FOCUS_SYNC_SPACING_MS) return;
    f.inFlight = true;
    f.lastStart = now;
    const gen = genRef.current;
    try {
      const doc = await cmd.syncVault({
        email: s.email,
        password: null,
        secretKey: null,
        path: s.vaultPath || null,
        force: false,
      });
      if (gen === genRef.current && doc) installDocument(doc);
    } catch {
      // A focus sync is opportunistic; the next focus or the background sync tries again.
    } finally {
      f.inFlight = false;
    }
  }, [installDocument]);

  const syncNow = useCallback(async () => {
    const s = stateRef.current;
    if (!s.email || !s.vaultPath) return false;
    const gen = genRef.current;
    try {
      const doc = await cmd.syncVault({
        email: s.email,
        password: null,
        secretKey: null,
        path: s.vaultPath,
        force: true,
      });
      if (gen === genRef.current && doc) installDocument(doc);
      return true;
    } catch (err) {
      if (gen === genRef.current) {
        const text = String(err ?? "").trim();
        const mapped = mapError(err);
        setState({ status: mapped === text ? t("errors.syncFailed", { message: text }) : mapped });
      }
      return false;
    }
  }, [installDocument, setState]);

  // ---- Clipboard --------------------------------------------------------------------------------

  const copyProtected = useCallback(
    async (text, entryId) => {
      const gen = genRef.current;
      try {
        await cmd.writeClipboard({ text });
      } catch (err) {
        if (gen === genRef.current) setState({ status: mapError(err) });
        return false;
      }
      const timer = setTimeout(() => {
        clipboardTimers.current.delete(timer);
        cmd.clearClipboardIfMatches({ expected: text }).catch(() => {});
      }, CLIPBOARD_CLEAR_MS);
      clipboardTimers.current.add(timer);
      if (entryId && gen === genRef.current) {
        setState((s) => ({
          recentCopiedEntries: [entryId, ...s.recentCopiedEntries.filter((id) => id !== entryId)].slice(
            0,
            RECENT_COPIES_MAX,
          ),
        }));
      }
      return true;
    },
    [setState],
  );

  // ---- Sign-in flows ------------------------------------------------------------------------------

  const submitSignIn = useCallback(
    async (mode, form) => {
      signInRunning.current = true;
      const gen = genRef.current;
      const live = () => gen === genRef.current;
      const s = stateRef.current;
      setState({ authError: "" });
      const email = (form.email || "").trim() || s.email;
      const path = (form.path || "").trim() || s.vaultPath;
      const secretKey = (form.secretKey || "").trim();
      const password = form.password || "";
      const overlay = (key) => live() && setState({ authLoading: true, authLoadingMessage: t(key) });
      const stop = (patch) => {
        if (live()) setState(patch);
        return false;
      };
      try {
        if (!password) return stop({ authError: t("common.enterMasterPasswordShort") });
        // Checks that need no native call come before the overlay.
        if (mode === "login" && !secretKey) return stop({ authError: t("common.enterSecretKey") });
        if (mode === "register") {
          if (password !== form.passwordConfirm) return stop({ authError: "As senhas nao coincidem." });
          if (!form.recoveryConfirmed) return stop({ authError: t("common.confirmRecoveryKit") });
          if (!s.registerSecretKey) return stop({ authError: t("common.waitSecretKey") });
        }
        overlay("common.validatingData");
        await twoFrames();
        if (!live()) return false;
        let doc;
        if (mode === "unlock") {
          overlay("common.unlockingVault");
          await twoFrames();
          if (!live()) return false;
          setState({ localVaultBlockedReason: "" });
          doc = await cmd.unlockCloudVault({ email, password, path: path || null });
          if (!live()) return false;
        } else if (mode === "pair") {
          overlay("common.connectingDevice");
          const { pairingId, pairingSecret } = parsePairingPayload(
            (s.pairingIdInput || "").trim() || form.pairingId || "",
          );
          if (!pairingId) return stop({ authError: t("common.enterPairingCode") });
          if (!pairingSecret) return stop({ authError: t("common.pairingPayloadHint") });
          if (!email) return stop({ authError: t("common.enterEmail") });
          await twoFrames();
          if (!live()) return false;
          await cmd.acceptPairing({ email, pairingId, pairingSecret });
          if (!live()) return false;
          overlay("common.syncingVault");
          await twoFrames();
          if (!live()) return false;
          doc = await cmd.syncVault({ email, password, secretKey: secretKey || null, path: path || null, force: true });
          if (!live()) return false;
        } else if (mode === "login") {
          overlay("common.authenticatingDevice");
          await twoFrames();
          if (!live()) return false;
          doc = await cmd.loginAndSyncVault({ email, password, secretKey, path: path || null });
          if (!live()) return false;
        } else {
          overlay("common.creatingAccount");
          await twoFrames();
          if (!live()) return false;
          await cmd.registerUser({
            email,
            password,
            secretKey: s.registerSecretKey,
            vaultPath: path || null,
            saveRecoveryKit: !!form.saveRecoveryKit,
            includeMasterPasswordInRecovery: !!form.includeMasterPasswordInRecovery,
          });
          if (!live()) return false;
          overlay("common.uploadingVault");
          await twoFrames();
          if (!live()) return false;
          doc = await cmd.syncVault({
            email,
            password,
            secretKey: s.registerSecretKey,
            path: path || null,
            force: true,
          });
          if (!live()) return false;
        }
        saves.current = { base: null, clean: null, dirty: false, seq: 0, chain: Promise.resolve() };
        installDocument(doc);
        storageSet(EMAIL_KEY, email);
        setState({ email, lockMode: true, authLoadingMessage: t("common.vaultUnlocked") });
        if (path) storageSet(VAULT_PATH_KEY, path);
        setState({
          vaultPath: path,
          vaultUnlocked: true,
          selectedId: null,
          mode: "view",
          authError: "",
          registerSecretKey: "",
          pairingIdInput: "",
        });
        return true;
      } catch (err) {
        if (!live()) return false;
        const outcome = classifySignInError(mode, err);
        if (outcome.kind === "blocked") {
          setState({ localVaultBlockedReason: outcome.reason, authError: t("auth.localVaultBlockedTitle") });
        } else if (outcome.kind === "sessionLost") {
          setState({ lockMode: false, authMode: "login", authError: t("common.sessionRestoreFailed") });
        } else {
          setState({ authError: mapError(err) });
        }
        return false;
      } finally {
        signInRunning.current = false;
        if (live()) setState({ authLoading: false, authLoadingMessage: "" });
      }
    },
    [installDocument, setState],
  );

  // The new device waits until the trusted device approves the pairing.
  const waitForDeviceApproval = useCallback(
    async (formEmail, formPayload) => {
      const s = stateRef.current;
      const email = (formEmail || "").trim() || s.email;
      const { pairingId, pairingSecret } = parsePairingPayload((s.pairingIdInput || "").trim() || formPayload || "");
      if (!pairingId) return setState({ authError: t("common.enterPairingCode") });
      if (!pairingSecret) return setState({ authError: t("common.pairingPayloadHint") });
      if (!email) return setState({ authError: t("common.enterEmail") });
      const gen = genRef.current;
      setState({ pairingPolling: true, authError: "" });
      let lastError = null;
      try {
        for (let attempt = 0; attempt < PAIRING_POLL_ATTEMPTS; attempt++) {
          if (gen !== genRef.current) return;
          try {
            await cmd.acceptPairing({ email, pairingId, pairingSecret });
            if (gen !== genRef.current) return;
            setState({ authMode: "unlock", lockMode: false, authError: "" });
            return;
          } catch (err) {
            lastError = err;
            if (pairingWaitIsOver(err)) break;
          }
          if (attempt + 1 < PAIRING_POLL_ATTEMPTS) await sleep(PAIRING_POLL_INTERVAL_MS);
        }
        if (gen === genRef.current && lastError != null) setState({ authError: mapError(lastError) });
      } finally {
        if (gen === genRef.current) setState({ pairingPolling: false });
      }
    },
    [setState],
  );

  const ensureSecretKey = useCallback(async () => {
    const s = stateRef.current;
    if (s.authMode !== "register" || s.registerSecretKey) return;
    const gen = genRef.current;
    try {
      const key = await cmd.generateSecretKey();
      if (gen === genRef.current && stateRef.current.authMode === "register") setState({ registerSecretKey: key });
    } catch (err) {
      if (gen === genRef.current) setState({ authError: mapError(err) });
    }
  }, [setState]);

  const exportRecoveryKit = useCallback(
    async ({ email, password, includePassword }) => {
      setState({ authError: "" });
      const s = stateRef.current;
      if (!s.registerSecretKey) return setState({ authError: t("common.waitSecretKeyShort") });
      const gen = genRef.current;
      try {
        const path = await saveDialog({
          title: t("dialog.saveRecoveryKit"),
          defaultPath: recoveryKitFileName(email),
          filters: [{ name: "KelvoVault Recovery Kit", extensions: ["html"] }],
        });
        if (!path || gen !== genRef.current) return;
        await cmd.exportRecoveryKit({
          path,
          email: (email || "").trim(),
          secretKey: s.registerSecretKey,
          includePassword: !!includePassword,
          password: password || null,
        });
        if (gen === genRef.current) setState({ authError: t("common.recoveryKitExported") });
      } catch (err) {
        if (gen === genRef.current) setState({ authError: mapError(err) });
      }
    },
    [setState],
  );

  const exportBlockedVault = useCallback(async () => {
    const s = stateRef.current;
    const gen = genRef.current;
    try {
      const destinationPath = await saveDialog({
        title: t("dialog.exportBackup"),
        defaultPath: s.email || "vault",
        filters: [{ name: "KelvoVault Backup", extensions: ["json"] }],
      });
      if (!destinationPath || gen !== genRef.current) return;
      await cmd.exportLocalEncryptedVault({ destinationPath, sourcePath: s.vaultPath || null });
      if (gen === genRef.current) setState({ status: t("auth.exportLocalVault") });
    } catch (err) {
      if (gen === genRef.current) setState({ status: mapError(err) });
    }
  }, [setState]);

  // The master password comes from an in-page field, never the web view's prompt (it shows the
  // text in clear).
  const replaceBlockedVault = useCallback(
    async (password) => {
      if (!password) return false;
      const s = stateRef.current;
      const gen = genRef.current;
      setState({ authLoading: true, authLoadingMessage: t("common.downloadingVault"), authError: "" });
      try {
        const backup = await cmd.replaceLocalVaultFromRemote({ email: s.email, password, path: s.vaultPath || null });
        if (gen !== genRef.current) return false;
        const done = t("auth.replaceFromRemoteDone");
        setState({
          localVaultBlockedReason: "",
          authError: typeof backup === "string" && backup ? `${done} (${backup})` : done,
        });
        return true;
      } catch (err) {
        if (gen === genRef.current) setState({ authError: mapError(err) });
        return false;
      } finally {
        if (gen === genRef.current) setState({ authLoading: false, authLoadingMessage: "" });
      }
    },
    [setState],
  );

  const chooseTab = useCallback((mode) => setState({ authMode: mode, lockMode: false, authError: "" }), [setState]);

  // ---- Page start, events and timers ----------------------------------------------------------

  useEffect(() => {
    storageRemove("kelvo_vaults");
    storageRemove("kelvo_vault_name");
    let disposed = false;
    const unlisteners = [];
    const on = (event, handler) => {
      listen(event, (e) => {
        if (!disposed) handler(e?.payload);
      }).then(
        (off) => (disposed ? off() : unlisteners.push(off)),
        (err) => console.warn(`listen ${event} failed:`, err),
      );
    };
    on("vault-unlocked", async () => {
      const gen = genRef.current;
      try {
        const doc = await cmd.getUnlockedVault();
        if (!doc || gen !== genRef.current) return;
        installDocument(doc);
        setState({ vaultUnlocked: true, lockMode: true });
      } catch {
        // The page stays on the sign-in screens.
      }
    });
    on("vault-locked", () => lockReset());
    on("vault-synced", async () => {
      const gen = genRef.current;
      if (!stateRef.current.vaultUnlocked) return;
      try {
        const doc = await cmd.getUnlockedVault();
        if (doc && gen === genRef.current) installDocument(doc);
      } catch {
        // The next sync brings it.
      }
    });
    on("sync-status", (payload) => {
      if (payload === "synced" || payload === "syncing" || payload === "offline") setState({ syncStatus: payload });
    });
    // A background failure stays quiet, except a password this device can no longer sign in with:
    // the user has to hear that the new one is needed.
    on("sync-error", (payload) => {
      if (typeof payload === "string" && errorKey(payload) === "errors.passwordChangedElsewhere") {
        setState({ status: mapError(payload) });
      }
    });
    on("pairing-request", (payload) => {
      if (payload && typeof payload.pairing_id === "string") setState({ pendingPairing: payload.pairing_id });
    });
    on("agent-register-request", (payload) => {
      if (payload && payload.register_id) setState({ agentRegisterRequest: payload });
    });
    on("agent-request", (payload) => {
      if (payload && payload.request_id) setState({ agentRequest: payload });
    });

    cmd.getDefaultVaultPath().then(
      (path) => {
        const value = typeof path === "string" && path ? path : FALLBACK_VAULT_PATH;
        storageSet(VAULT_PATH_KEY, value);
        if (!stateRef.current.vaultPath) setState({ vaultPath: value });
      },
      () => {
        if (!stateRef.current.vaultPath) setState({ vaultPath: FALLBACK_VAULT_PATH });
      },
    );
    appVersion().then(
      (v) => !disposed && setState({ version: String(v ?? "") }),
      () => {},
    );
    const updateTimer = setTimeout(() => {
      withTimeout(updaterCheck(), UPDATE_CHECK_TIMEOUT_MS).then(
        (update) => {
          if (!disposed && update && update.version) setState({ update: { ...update, installing: false } });
        },
        () => {},
      );
    }, UPDATE_CHECK_DELAY_MS);

    const onFocus = () => syncOnFocus();
    const onVisible = () => {
      if (document.visibilityState === "visible") syncOnFocus();
    };
    const onActivity = () => {
      if (!stateRef.current.vaultUnlocked) return;
      const now = Date.now();
      if (now - lastActivity.current < ACTIVITY_INTERVAL_MS) return;
      lastActivity.current = now;
      cmd.recordUserActivity().catch(() => {});
    };
    window.addEventListener("focus", onFocus);
    document.addEventListener("visibilitychange", onVisible);
    for (const name of ["mousedown", "keydown", "touchstart"]) {
      window.addEventListener(name, onActivity, { passive: true });
    }
    return () => {
      disposed = true;
      for (const off of unlisteners) off();
      clearTimeout(updateTimer);
      window.removeEventListener("focus", onFocus);
      document.removeEventListener("visibilitychange", onVisible);
      for (const name of ["mousedown", "keydown", "touchstart"]) window.removeEventListener(name, onActivity);
      for (const timer of clipboardTimers.current) clearTimeout(timer);
    };
  }, []);

  // The account check: at start on the next frame, and whenever the address changes while locked.
  useEffect(() => {
    if (state.vaultUnlocked || !state.email) return undefined;
    const frame = requestAnimationFrame(() => accountCheck(state.email));
    return () => cancelAnimationFrame(frame);
  }, [state.email, state.vaultUnlocked]);

  // ---- Update and consent dialogs --------------------------------------------------------------

  const installUpdate = useCallback(async () => {
    setState((s) => ({ update: s.update && { ...s.update, installing: true } }));
    try {
      await updaterDownloadAndInstall();
      await processRestart();
    } catch (err) {
      setState((s) => ({ status: mapError(err), update: s.update && { ...s.update, installing: false } }));
    }
  }, [setState]);

  const app = useMemo(
    () => ({
      state,
      setState,
      saveVault,
      refreshVault,
      lock,
      syncNow,
      removeAccount,
      theme,
      toggleTheme,
      generation,
      copyProtected,
    }),
    [state, theme, saveVault, refreshVault, lock, syncNow, removeAccount, toggleTheme, copyProtected],
  );

  const auth = {
    state,
    submitSignIn,
    waitForDeviceApproval,
    ensureSecretKey,
    exportRecoveryKit,
    exportBlockedVault,
    replaceBlockedVault,
    switchAccount,
    chooseTab,
    setState,
    theme,
  };

  let screen;
  if (state.vaultUnlocked) {
    screen = Workbench ? <Workbench app={app} /> : <PlaceholderList app={app} />;
  } else if (state.lockMode && state.authMode === "unlock" && state.email) {
    screen = <LockedScreen auth={auth} />;
  } else {
    screen = <Onboarding auth={auth} />;
  }

  return (
    <div class="kelvo-root" data-locale={locale}>
      {screen}
      <UpdateDialog update={state.update} onInstall={installUpdate} onLater={() => setState({ update: null })} />
      <ExtensionPairingDialog
        pairingId={state.pendingPairing}
        onApprove={(id) => {
          setState({ pendingPairing: null });
          cmd.approveBridgePairing({ pairingId: id }).catch(() => {});
        }}
        onCancel={() => setState({ pendingPairing: null })}
      />
      <AgentRegisterDialog
        request={state.agentRegisterRequest}
        email={state.email}
        onDone={() => setState({ agentRegisterRequest: null })}
      />
      <AgentRequestDialog
        request={state.agentRequest}
        email={state.email}
        onDone={() => setState({ agentRequest: null })}
      />
    </div>
  );
}
