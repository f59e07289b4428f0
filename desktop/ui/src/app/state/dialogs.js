// @ts-check
// The page's dialogs: a browser extension asking to pair, an agent asking to register or for a
// secret, an offered update, and the settings.
import { useCallback, useEffect } from "preact/hooks";
import { cmd, processRestart, updaterCheck, updaterDownloadAndInstall } from "../../shared/commands.js";
import { mapError } from "../../shared/errors.js";
import { pairingOrigin } from "../../shared/pairing.js";
import { useNativeEvent, useStore } from "./store.js";

const UPDATE_CHECK_DELAY_MS = 2_000;
const UPDATE_CHECK_TIMEOUT_MS = 15_000;

// What the lock closes; an offered update stays offered.
const closedDialogs = () => ({
  pendingPairing: null,
  agentRegisterRequest: null,
  agentRequest: null,
  settingsOpen: false,
  settingsTab: "sync",
});

const initialDialogs = () => ({ ...closedDialogs(), update: null });

function withTimeout(promise, ms) {
  return Promise.race([
    promise,
    new Promise((_, reject) => setTimeout(() => reject(new Error("Update check timed out")), ms)),
  ]);
}

export function useDialogs({ showStatus }) {
  const { state, patch, replace, get } = useStore(initialDialogs);

  useNativeEvent("pairing-request", (payload) => {
    if (payload && typeof payload.pairing_id === "string") {
      patch({ pendingPairing: { id: payload.pairing_id, origin: pairingOrigin(payload) } });
    }
  });
  useNativeEvent("agent-register-request", (payload) => {
    if (payload && payload.register_id) patch({ agentRegisterRequest: payload });
  });
  useNativeEvent("agent-request", (payload) => {
    if (payload && payload.request_id) patch({ agentRequest: payload });
  });

  // The update check runs a little after start, so it does not slow the first screen.
  useEffect(() => {
    let disposed = false;
    const timer = setTimeout(() => {
      withTimeout(updaterCheck(), UPDATE_CHECK_TIMEOUT_MS).then(
        (update) => {
          if (!disposed && update && update.version) patch({ update: { ...update, installing: false } });
        },
        () => {},
      );
    }, UPDATE_CHECK_DELAY_MS);
    return () => {
      disposed = true;
      clearTimeout(timer);
    };
  }, [patch]);

  const approvePairing = useCallback(
    (pairingId) => {
      patch({ pendingPairing: null });
      cmd.approveBridgePairing({ pairingId }).catch(() => {});
    },
    [patch],
  );
  const closePairing = useCallback(() => patch({ pendingPairing: null }), [patch]);
  const closeAgentRegister = useCallback(() => patch({ agentRegisterRequest: null }), [patch]);
  const closeAgentRequest = useCallback(() => patch({ agentRequest: null }), [patch]);

  const installUpdate = useCallback(async () => {
    patch((s) => ({ update: s.update && { ...s.update, installing: true } }));
    try {
      await updaterDownloadAndInstall();
      await processRestart();
    } catch (err) {
      showStatus(mapError(err));
      patch((s) => ({ update: s.update && { ...s.update, installing: false } }));
    }
  }, [patch, showStatus]);
  const dismissUpdate = useCallback(() => patch({ update: null }), [patch]);

  const openSettings = useCallback((tab) => patch({ settingsOpen: true, settingsTab: tab }), [patch]);
  const closeSettings = useCallback(() => patch({ settingsOpen: false }), [patch]);

  const reset = useCallback(() => replace({ ...closedDialogs(), update: get().update }), [get, replace]);

  return {
    ...state,
    approvePairing,
    closePairing,
    closeAgentRegister,
    closeAgentRequest,
    installUpdate,
    dismissUpdate,
    openSettings,
    closeSettings,
    reset,
  };
}
