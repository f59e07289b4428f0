// @ts-check
// The unlock window: the master password for a locked vault, and the decisions that wait for
// an unlock (an agent's request, an extension's pairing). The native side presents and hides
// the window; the page itself lives on, so every presentation starts with a refresh.

import { useEffect, useRef, useState } from "preact/hooks";
import logoUrl from "../../assets/logo.svg";
import { cmd, listen } from "../shared/commands.js";
import { mapError } from "../shared/errors.js";
import { useLocale } from "../shared/i18n.js";
import { pairingOrigin } from "../shared/pairing.js";
import { Button, ErrorBox, PasswordField, Spinner } from "../shared/ui.jsx";
import { AgentRequestCard } from "./AgentRequestCard.jsx";

const HIDE_AFTER_REFRESH_MS = 900;
const HIDE_AFTER_UNLOCK_MS = 1400;
const HIDE_AFTER_CHOICE_MS = 900;

const SYNC_MESSAGES = {
  syncing: "common.syncingVault",
  synced: "unlock.readyExtension",
  offline: "unlock.offlineSynced",
};

function storedEmail() {
  try {
    return (localStorage.getItem("kelvo_email") ?? "").trim();
  } catch {
    return "";
  }
}

export function UnlockPage() {
  const { t } = useLocale();
  const [view, setView] = useState("loading");
  const [email, setEmail] = useState("");
  const [vaultPath, setVaultPath] = useState("");
  const [password, setPassword] = useState("");
  const [error, setError] = useState("");
  const [message, setMessage] = useState("common.unlockingVault");
  const [pairing, setPairing] = useState(null);
  const [agent, setAgent] = useState(null);

  // Timers and event handlers outlive a render: they read these, never stale state.
  const viewRef = useRef("loading");
  // One slot each; the newest event overwrites it and a decision empties it before calling
  // the native side, so nothing is approved twice.
  const pairingRef = useRef(null);
  const agentRef = useRef(null);
  const hideTimer = useRef(null);
  const refreshRun = useRef(0);
  const ctl = useRef(null);

  if (!ctl.current) {
    const go = (next) => {
      viewRef.current = next;
      setView(next);
    };
    const clearHide = () => {
      clearTimeout(hideTimer.current);
      hideTimer.current = null;
    };
    // The window hides only from "done" and never while a decision is waiting; a decision
    // schedules its own hide.
    const scheduleHide = (ms) => {
      clearHide();
      hideTimer.current = setTimeout(() => {
        hideTimer.current = null;
        if (viewRef.current !== "done" || pairingRef.current || agentRef.current) return;
        cmd.hideUnlockWindow().catch((err) => setError(mapError(err)));
      }, ms);
    };
    // A look at the vault (a wake, a lock, a request). While the user's unlock is under way it
    // has nothing to look at: that unlock ends the screen itself, and a look answered in between
    // would show its own message and hide the window under a request still being run.
    const refresh = async () => {
      if (viewRef.current === "syncing") return;
      const run = ++refreshRun.current;
      const stale = () => run !== refreshRun.current;
      clearHide();
      setError("");
      go("loading");
      try {
        const unlocked = await cmd.isUnlocked();
        if (stale()) return;
        if (unlocked) {
          setMessage("common.vaultUnlocked");
          go("done");
          scheduleHide(HIDE_AFTER_REFRESH_MS);
          return;
        }
        const mail = storedEmail();
        if (!mail) {
          go("setup-required");
          return;
        }
        const path = await cmd.getDefaultVaultPath();
        if (stale()) return;
        setVaultPath(typeof path === "string" ? path : "");
        setEmail(mail);
        await cmd.restoreCloudSession({ email: mail });
        if (stale()) return;
        const ready = await cmd.isDeviceReady({ email: mail });
        if (stale()) return;
        go(ready ? "unlock" : "setup-required");
      } catch (err) {
        if (stale()) return;
        setError(mapError(err));
        go("setup-required");
      }
    };
    ctl.current = { go, clearHide, scheduleHide, refresh };
  }
  const { go, clearHide, scheduleHide, refresh } = ctl.current;

  useEffect(() => {
    let gone = false;
    const removers = [];
    const on = (event, react) =>
      listen(event, (message) => react(message?.payload)).then((remove) => {
        if (gone) Promise.resolve(remove()).catch(() => {});
        else removers.push(remove);
      });
    Promise.allSettled([
      on("pairing-request", (payload) => {
        const id = payload?.pairing_id;
        if (typeof id !== "string" || !id) return;
        pairingRef.current = id;
        setPairing({ id, origin: pairingOrigin(payload) });
      }),
      on("agent-unlock-request", (payload) => {
        if (payload && typeof payload === "object" && payload.request_id) {
          agentRef.current = payload;
          setAgent(payload);
        }
        setPassword("");
        refresh();
      }),
      on("unlock-focus", () => refresh()),
      on("vault-locked", () => {
        setPassword("");
        refresh();
      }),
      on("sync-status", (payload) => {
        const key = SYNC_MESSAGES[payload];
        if (key) setMessage(key);
      }),
      on("vault-synced", () => setMessage("unlock.readyExtension")),
    ]).then(() => {
      if (!gone) refresh();
    });
    return () => {
      gone = true;
      clearHide();
      for (const remove of removers) Promise.resolve(remove()).catch(() => {});
    };
    // Made once (ctl above), so the listeners are added once.
  }, [clearHide, refresh]);

  const openApp = () => cmd.openMainWindow().catch((err) => setError(mapError(err)));

  const submit = async (event) => {
    event.preventDefault();
    if (viewRef.current !== "unlock") return;
    if (!password.trim()) {
      setError(t("unlock.enterPasswordError"));
      return;
    }
    setError("");
    setMessage("common.unlockingVault");
    // A look still under way from before the submit ends without changing the screen.
    refreshRun.current += 1;
    go("syncing");
    try {
      await cmd.unlockCloudVault({ email, password, path: vaultPath || null });
    } catch (err) {
      setError(mapError(err));
      go("unlock");
      return;
    }
    const request = agentRef.current;
    if (request) {
      agentRef.current = null;
      setAgent(null);
      try {
        await cmd.approveAgentRequestAfterUnlock({ requestId: request.request_id });
      } catch (err) {
        setPassword("");
        setError(mapError(err));
        setMessage("unlock.agentRequestFailed");
        go("done");
        return;
      }
    }
    setPassword("");
    setMessage(request ? "unlock.agentRequestExecuted" : "common.vaultUnlocked");
    go("done");
    scheduleHide(HIDE_AFTER_UNLOCK_MS);
  };

  // The vault was unlocked elsewhere: the request runs only if the user approves it here.
  const decideAgent = async (approve) => {
    const request = agentRef.current;
    if (!request) return;
    agentRef.current = null;
    setAgent(null);
    if (approve) {
      try {
        await cmd.approveAgentRequestAfterUnlock({ requestId: request.request_id });
      } catch (err) {
        setError(mapError(err));
      }
    }
    scheduleHide(HIDE_AFTER_CHOICE_MS);
  };

  const decidePairing = (approve) => {
    const id = pairingRef.current;
    if (!id) return;
    pairingRef.current = null;
    setPairing(null);
    // A failed approval is dropped: the extension can ask again.
    if (approve) cmd.approveBridgePairing({ pairingId: id }).catch(() => {});
    scheduleHide(HIDE_AFTER_CHOICE_MS);
  };

  const withAccount = view === "unlock" || view === "syncing";

  return (
    <div class="unlock-shell unlock-window" data-state={view}>
      <div class="unlock-layout">
        <header class="unlock-header">
          <img class="unlock-logo" src={logoUrl} alt="Brennmark" height="44" />
          {withAccount && (
            <div class="unlock-panel-heading">
              <p class="unlock-account-email">{email}</p>
              <p class="unlock-hint">{agent ? t("unlock.agentRequestHint") : t("unlock.enterMaster")}</p>
            </div>
          )}
        </header>

        {error && <ErrorBox message={error} class="unlock-error" />}

        {view === "loading" && (
          <p class="unlock-state-label unlock-loading">
            <Spinner size={16} />
            <span>{t("common.loading")}</span>
          </p>
        )}

        {view === "setup-required" && (
          <section class="unlock-panel">
            <p class="unlock-setup">{t("unlock.setupRequired")}</p>
            <Button block onClick={openApp} class="unlock-open-app">
              {t("unlock.openApp")}
            </Button>
          </section>
        )}

        {view === "unlock" && (
          <section class="unlock-panel">
            {agent && <AgentRequestCard request={agent} />}
            <form class="unlock-form" onSubmit={submit} noValidate>
              <PasswordField
                id="unlock-password"
                class="unlock-password"
                aria-label="Master password"
                placeholder="Master password"
                autocomplete="current-password"
                autoFocus
                value={password}
                onInput={(e) => setPassword(e.currentTarget.value)}
              />
              <Button type="submit" block class="unlock-submit">
                {agent ? t("unlock.authorizeAndRun") : t("common.unlock")}
              </Button>
            </form>
            <button type="button" class="unlock-switch-account" onClick={openApp}>
              {t("unlock.openApp")}
            </button>
          </section>
        )}

        {view === "syncing" && (
          <section class="unlock-panel unlock-progress" role="status">
            <Spinner size={22} />
            <p>{t(message)}</p>
          </section>
        )}

        {view === "done" && (
          <section class="unlock-panel unlock-done">
            <p class="unlock-state" role="status">
              {t(message)}
            </p>
            {agent && (
              <>
                <AgentRequestCard request={agent} />
                <div class="unlock-choice">
                  <Button variant="secondary" onClick={() => decideAgent(false)}>
                    {t("common.cancel")}
                  </Button>
                  <Button onClick={() => decideAgent(true)}>{t("common.approve")}</Button>
                </div>
              </>
            )}
            {pairing && (
              <div class="unlock-pairing" role="alertdialog" aria-labelledby="unlock-pairing-title">
                <p id="unlock-pairing-title" class="unlock-pairing-title">
                  A browser extension asks to pair with this device.
                </p>
                <p class="unlock-pairing-origin">
                  Requested by <strong>{pairing.origin}</strong>
                </p>
                <code class="unlock-pairing-id">{pairing.id}</code>
                <div class="unlock-choice">
                  <Button variant="secondary" onClick={() => decidePairing(false)}>
                    {t("common.cancel")}
                  </Button>
                  <Button onClick={() => decidePairing(true)}>{t("common.approve")}</Button>
                </div>
              </div>
            )}
          </section>
        )}
      </div>
    </div>
  );
}
