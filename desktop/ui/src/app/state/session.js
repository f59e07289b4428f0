// @ts-check
// The account on this device and its session: the account check, the sign-in flows (unlock,
// sign-in, new device, new account), the lock and the account switch, and sync.
import { useCallback, useEffect, useMemo, useRef } from "preact/hooks";
import { appVersion, cmd, saveDialog } from "../../shared/commands.js";
import { errorKey, mapError } from "../../shared/errors.js";
import { t } from "../../shared/i18n.js";
import {
  PAIRING_POLL_ATTEMPTS,
  PAIRING_POLL_INTERVAL_MS,
  classifySignInError,
  pairingWaitIsOver,
  parsePairingPayload,
  recoveryKitFileName,
} from "../auth/flow.js";
import { coalesced, createSignInWatch } from "./refresh.js";
import { storageGet, storageRemove, storageSet, useNativeEvent, useStore } from "./store.js";

const EMAIL_KEY = "kelvo_email";
const VAULT_PATH_KEY = "kelvo_vault_path";
const FALLBACK_VAULT_PATH = "kelvovault.vault.json";

const ACTIVITY_INTERVAL_MS = 10_000;
const FOCUS_SYNC_SPACING_MS = 15_000;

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

// What the lock clears; the account, its mode, the local vault path, a blocked local vault and the
// version stay.
const clearedSession = () => ({
  vaultUnlocked: false,
  authMode: "login",
  authError: "",
  authLoading: false,
  authLoadingMessage: "",
  registerSecretKey: "",
  pairingIdInput: "",
  pairingPolling: false,
  // This device took over an approved pairing and holds no vault yet: the step that follows asks
  // for the Secret Key too and pulls the vault with it.
  pairingAccepted: false,
  syncStatus: "synced",
});

const initialSession = () => ({
  ...clearedSession(),
  lockMode: false,
  email: (storageGet(EMAIL_KEY) || "").trim(),
  vaultPath: "",
  localVaultBlockedReason: "",
  version: "",
});

// `vaultDocument` is the vault document's hook; `resetPage` clears every other concern of the page
// (document, selection, dialogs, clipboard timers) and `clearSelection` shows the vault with
// nothing selected.
export function useSession({ generation, vaultDocument, resetPage, clearSelection }) {
  const { state, get, patch, replace } = useStore(initialSession);
  const { installDocument, startWith, showStatus } = vaultDocument;
  const signInRunning = useRef(false);
  const signInWatch = useMemo(createSignInWatch, []);
  const focusSync = useRef({ inFlight: false, lastStart: -Infinity });
  const lastActivity = useRef(-Infinity);

  // ---- Account check, lock and account switch ------------------------------------------------

  const accountCheck = useCallback(
    async (address) => {
      const email = (address || "").trim();
      if (!email || signInRunning.current) return;
      const gen = generation.current();
      try {
        try {
          await cmd.restoreCloudSession({ email });
        } catch (err) {
          // Without a usable token the device may still unlock offline; readiness decides.
          console.warn("restore_cloud_session_cmd failed:", err);
        }
        if (gen !== generation.current()) return;
        const ready = await cmd.isDeviceReady({ email });
        if (gen !== generation.current()) return;
        storageSet(EMAIL_KEY, email);
        patch({ email, lockMode: !!ready, authMode: ready ? "unlock" : "login" });
      } catch (err) {
        if (gen === generation.current()) patch({ authError: mapError(err) });
      }
    },
    [generation, patch],
  );

  // A new generation with a cleared page; `change` sets what the new one starts with.
  const resetAll = useCallback(
    (change) => {
      generation.bump();
      resetPage();
      const prev = get();
      replace({
        ...clearedSession(),
        email: prev.email,
        vaultPath: prev.vaultPath,
        lockMode: prev.lockMode,
        localVaultBlockedReason: prev.localVaultBlockedReason,
        version: prev.version,
        ...change,
      });
    },
    [generation, get, replace, resetPage],
  );

  const lockReset = useCallback(() => {
    resetAll({ authMode: "login" });
    accountCheck(get().email || storageGet(EMAIL_KEY) || "");
  }, [accountCheck, get, resetAll]);

  const lock = useCallback(async () => {
    generation.bump();
    try {
      await cmd.lockVault();
    } catch (err) {
      console.warn("lock_vault_cmd failed:", err);
    }
    lockReset();
  }, [generation, lockReset]);

  // Takes the account off this device. Resolves to false when the device still holds it.
  const forgetAccount = useCallback(async () => {
    const email = get().email;
    // The address leaves the page state at once: a signed-out page with an address known starts
    // an account check, which would store the address again while the removal runs.
    resetAll({ lockMode: false, authMode: "login", authError: "", email: "" });
    if (email) {
      try {
        await cmd.removeAccountFromDevice({ email });
      } catch (err) {
        // The device still holds the account: keep its address so the user can try again.
        patch({ email, authError: mapError(err) });
        return false;
      }
    }
    storageRemove(EMAIL_KEY);
    patch({ email: "" });
    return true;
  }, [get, patch, resetAll]);

  // ---- Sync -------------------------------------------------------------------------------------

  const syncOnFocus = useCallback(async () => {
    const s = get();
    if (!s.vaultUnlocked || !s.email) return;
    const f = focusSync.current;
    const now = Date.now();
    if (f.inFlight || now - f.lastStart < FOCUS_SYNC_SPACING_MS) return;
    f.inFlight = true;
    f.lastStart = now;
    const gen = generation.current();
    try {
      const doc = await cmd.syncVault({
        email: s.email,
        password: null,
        secretKey: null,
        path: s.vaultPath || null,
        force: false,
      });
      if (gen === generation.current() && doc) installDocument(doc);
    } catch {
      // A focus sync is opportunistic; the next focus or the background sync tries again.
    } finally {
      f.inFlight = false;
    }
  }, [generation, get, installDocument]);

  // Resolves to whether the sync went through; a failure shows on the status line.
  const syncNow = useCallback(async () => {
    const s = get();
    if (!s.email || !s.vaultPath) return false;
    const gen = generation.current();
    try {
      const doc = await cmd.syncVault({
        email: s.email,
        password: null,
        secretKey: null,
        path: s.vaultPath,
        force: true,
      });
      if (gen === generation.current() && doc) installDocument(doc);
      return true;
    } catch (err) {
      if (gen === generation.current()) {
        const text = String(err ?? "").trim();
        const mapped = mapError(err);
        showStatus(mapped === text ? t("errors.syncFailed", { message: text }) : mapped);
      }
      return false;
    }
  }, [generation, get, installDocument, showStatus]);

  // ---- Refreshes announced by the native side -------------------------------------------------

  // The vault opened elsewhere (the unlock window, the browser extension).
  const openUnlocked = useCallback(async () => {
    const gen = generation.current();
    try {
      const doc = await cmd.getUnlockedVault();
      if (!doc || gen !== generation.current()) return;
      installDocument(doc);
      patch({ vaultUnlocked: true, lockMode: true });
    } catch {
      // The page stays on the sign-in screens.
    }
  }, [generation, installDocument, patch]);

  // A sync replaced the session's vault.
  const refreshSynced = useMemo(
    () =>
      coalesced(async () => {
        const gen = generation.current();
        if (!get().vaultUnlocked) return;
        try {
          const doc = await cmd.getUnlockedVault();
          if (doc && gen === generation.current()) installDocument(doc);
        } catch {
          // The next sync brings it.
        }
      }),
    [generation, get, installDocument],
  );

  // ---- Sign-in flows ------------------------------------------------------------------------------

  // `mode` is "unlock", "login", "pair" or "register"; `form` holds the fields the screen read.
  // Resolves to whether the vault opened.
  const submitSignIn = useCallback(
    async (mode, form) => {
      signInRunning.current = true;
      signInWatch.begin();
      let opened = false;
      const gen = generation.current();
      const live = () => gen === generation.current();
      const s = get();
      // After a device approval the "unlock" step finishes the pairing: a new device has no
      // Secret Key stored, so a plain unlock could never open it.
      const flow = mode === "unlock" && s.pairingAccepted ? "paired" : mode;
      patch({ authError: "" });
      const email = (form.email || "").trim() || s.email;
      const path = (form.path || "").trim() || s.vaultPath;
      const secretKey = (form.secretKey || "").trim();
      const password = form.password || "";
      const overlay = (key) => live() && patch({ authLoading: true, authLoadingMessage: t(key) });
      const stop = (change) => {
        if (live()) patch(change);
        return false;
      };
      try {
        if (!password) return stop({ authError: t("common.enterMasterPasswordShort") });
        // Checks that need no native call come before the overlay.
        if ((flow === "login" || flow === "paired") && !secretKey) {
          return stop({ authError: t("common.enterSecretKey") });
        }
        if (mode === "register") {
          if (password !== form.passwordConfirm) return stop({ authError: "As senhas nao coincidem." });
          if (!form.recoveryConfirmed) return stop({ authError: t("common.confirmRecoveryKit") });
          if (!s.registerSecretKey) return stop({ authError: t("common.waitSecretKey") });
        }
        overlay("common.validatingData");
        await twoFrames();
        if (!live()) return false;
        let doc;
        if (flow === "paired") {
          overlay("common.syncingVault");
          await twoFrames();
          if (!live()) return false;
          doc = await cmd.syncVault({ email, password, secretKey, path: path || null, force: true });
          if (!live()) return false;
        } else if (mode === "unlock") {
          overlay("common.unlockingVault");
          await twoFrames();
          if (!live()) return false;
          patch({ localVaultBlockedReason: "" });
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
        startWith(doc);
        storageSet(EMAIL_KEY, email);
        patch({ email, lockMode: true, authLoadingMessage: t("common.vaultUnlocked") });
        if (path) storageSet(VAULT_PATH_KEY, path);
        clearSelection();
        patch({
          vaultPath: path,
          vaultUnlocked: true,
          authError: "",
          registerSecretKey: "",
          pairingIdInput: "",
          pairingAccepted: false,
        });
        opened = true;
        return true;
      } catch (err) {
        if (!live()) return false;
        const outcome = classifySignInError(flow, err);
        if (outcome.kind === "blocked") {
          patch({ localVaultBlockedReason: outcome.reason, authError: t("auth.localVaultBlockedTitle") });
        } else if (outcome.kind === "sessionLost") {
          patch({ lockMode: false, authMode: "login", authError: t("common.sessionRestoreFailed") });
        } else {
          patch({ authError: mapError(err) });
        }
        return false;
      } finally {
        signInRunning.current = false;
        const heard = signInWatch.end(opened);
        if (live()) {
          patch({ authLoading: false, authLoadingMessage: "" });
          if (heard.includes("vault-unlocked")) openUnlocked();
          if (heard.includes("vault-synced")) refreshSynced();
        }
      }
    },
    [clearSelection, generation, get, openUnlocked, patch, refreshSynced, signInWatch, startWith],
  );

  // The new device waits until the trusted device approves the pairing.
  const waitForDeviceApproval = useCallback(
    async (formEmail, formPayload) => {
      const s = get();
      const email = (formEmail || "").trim() || s.email;
      const { pairingId, pairingSecret } = parsePairingPayload((s.pairingIdInput || "").trim() || formPayload || "");
      if (!pairingId) return patch({ authError: t("common.enterPairingCode") });
      if (!pairingSecret) return patch({ authError: t("common.pairingPayloadHint") });
      if (!email) return patch({ authError: t("common.enterEmail") });
      const gen = generation.current();
      patch({ pairingPolling: true, authError: "" });
      let lastError = null;
      try {
        for (let attempt = 0; attempt < PAIRING_POLL_ATTEMPTS; attempt++) {
          if (gen !== generation.current()) return;
          try {
            await cmd.acceptPairing({ email, pairingId, pairingSecret });
            if (gen !== generation.current()) return;
            patch({ authMode: "unlock", lockMode: false, authError: "", pairingAccepted: true });
            return;
          } catch (err) {
            lastError = err;
            if (pairingWaitIsOver(err)) break;
          }
          if (attempt + 1 < PAIRING_POLL_ATTEMPTS) await sleep(PAIRING_POLL_INTERVAL_MS);
        }
        if (gen === generation.current() && lastError != null) patch({ authError: mapError(lastError) });
      } finally {
        if (gen === generation.current()) patch({ pairingPolling: false });
      }
    },
    [generation, get, patch],
  );

  const setPairingInput = useCallback((text) => patch({ pairingIdInput: text }), [patch]);

  const ensureSecretKey = useCallback(async () => {
    const s = get();
    if (s.authMode !== "register" || s.registerSecretKey) return;
    const gen = generation.current();
    try {
      const key = await cmd.generateSecretKey();
      if (gen === generation.current() && get().authMode === "register") patch({ registerSecretKey: key });
    } catch (err) {
      if (gen === generation.current()) patch({ authError: mapError(err) });
    }
  }, [generation, get, patch]);

  const exportRecoveryKit = useCallback(
    async ({ email, password, includePassword }) => {
      patch({ authError: "" });
      const s = get();
      if (!s.registerSecretKey) return patch({ authError: t("common.waitSecretKeyShort") });
      const gen = generation.current();
      try {
        const path = await saveDialog({
          title: t("dialog.saveRecoveryKit"),
          defaultPath: recoveryKitFileName(email),
          filters: [{ name: "KelvoVault Recovery Kit", extensions: ["html"] }],
        });
        if (!path || gen !== generation.current()) return;
        await cmd.exportRecoveryKit({
          path,
          email: (email || "").trim(),
          secretKey: s.registerSecretKey,
          includePassword: !!includePassword,
          password: password || null,
        });
        if (gen === generation.current()) patch({ authError: t("common.recoveryKitExported") });
      } catch (err) {
        if (gen === generation.current()) patch({ authError: mapError(err) });
      }
    },
    [generation, get, patch],
  );

  const exportBlockedVault = useCallback(async () => {
    const s = get();
    const gen = generation.current();
    try {
      const destinationPath = await saveDialog({
        title: t("dialog.exportBackup"),
        defaultPath: s.email || "vault",
        filters: [{ name: "KelvoVault Backup", extensions: ["json"] }],
      });
      if (!destinationPath || gen !== generation.current()) return;
      await cmd.exportLocalEncryptedVault({ destinationPath, sourcePath: s.vaultPath || null });
      if (gen === generation.current()) showStatus(t("auth.exportLocalVault"));
    } catch (err) {
      if (gen === generation.current()) showStatus(mapError(err));
    }
  }, [generation, get, showStatus]);

  // The master password comes from an in-page field, never the web view's prompt (it shows the
  // text in clear).
  const replaceBlockedVault = useCallback(
    async (password) => {
      if (!password) return false;
      const s = get();
      const gen = generation.current();
      patch({ authLoading: true, authLoadingMessage: t("common.downloadingVault"), authError: "" });
      try {
        const backup = await cmd.replaceLocalVaultFromRemote({ email: s.email, password, path: s.vaultPath || null });
        if (gen !== generation.current()) return false;
        const done = t("auth.replaceFromRemoteDone");
        patch({
          localVaultBlockedReason: "",
          authError: typeof backup === "string" && backup ? `${done} (${backup})` : done,
        });
        return true;
      } catch (err) {
        if (gen === generation.current()) patch({ authError: mapError(err) });
        return false;
      } finally {
        if (gen === generation.current()) patch({ authLoading: false, authLoadingMessage: "" });
      }
    },
    [generation, get, patch],
  );

  const chooseTab = useCallback(
    (mode) => patch({ authMode: mode, lockMode: false, authError: "", pairingAccepted: false }),
    [patch],
  );

  // ---- Native events, page start and timers -------------------------------------------------------

  useNativeEvent("vault-unlocked", () => {
    if (!signInWatch.hear("vault-unlocked")) openUnlocked();
  });
  useNativeEvent("vault-locked", () => lockReset());
  useNativeEvent("vault-synced", () => {
    if (!signInWatch.hear("vault-synced")) refreshSynced();
  });
  useNativeEvent("sync-status", (payload) => {
    if (payload === "synced" || payload === "syncing" || payload === "offline") patch({ syncStatus: payload });
  });
  // A background failure stays quiet, except a password this device can no longer sign in with:
  // the user has to hear that the new one is needed.
  useNativeEvent("sync-error", (payload) => {
    if (typeof payload === "string" && errorKey(payload) === "errors.passwordChangedElsewhere") {
      showStatus(mapError(payload));
    }
  });

  useEffect(() => {
    storageRemove("kelvo_vaults");
    storageRemove("kelvo_vault_name");
    let disposed = false;
    cmd.getDefaultVaultPath().then(
      (path) => {
        const value = typeof path === "string" && path ? path : FALLBACK_VAULT_PATH;
        storageSet(VAULT_PATH_KEY, value);
        if (!get().vaultPath) patch({ vaultPath: value });
      },
      () => {
        if (!get().vaultPath) patch({ vaultPath: FALLBACK_VAULT_PATH });
      },
    );
    appVersion().then(
      (v) => !disposed && patch({ version: String(v ?? "") }),
      () => {},
    );
    return () => {
      disposed = true;
    };
  }, [get, patch]);

  // Sync when the window comes back, and tell the native side's auto-lock that the user is there.
  useEffect(() => {
    const onFocus = () => syncOnFocus();
    const onVisible = () => {
      if (document.visibilityState === "visible") syncOnFocus();
    };
    const onActivity = () => {
      if (!get().vaultUnlocked) return;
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
      window.removeEventListener("focus", onFocus);
      document.removeEventListener("visibilitychange", onVisible);
      for (const name of ["mousedown", "keydown", "touchstart"]) window.removeEventListener(name, onActivity);
    };
  }, [get, syncOnFocus]);

  // The account check: at start on the next frame, and whenever the address changes while locked.
  useEffect(() => {
    if (state.vaultUnlocked || !state.email) return undefined;
    const frame = requestAnimationFrame(() => accountCheck(state.email));
    return () => cancelAnimationFrame(frame);
  }, [accountCheck, state.email, state.vaultUnlocked]);

  return {
    ...state,
    submitSignIn,
    waitForDeviceApproval,
    setPairingInput,
    ensureSecretKey,
    exportRecoveryKit,
    exportBlockedVault,
    replaceBlockedVault,
    chooseTab,
    lock,
    switchAccount: forgetAccount,
    removeAccount: forgetAccount,
    syncNow,
  };
}
