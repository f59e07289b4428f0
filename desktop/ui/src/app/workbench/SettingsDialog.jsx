// @ts-check
// The settings dialog: sync, devices and pairing codes, the master password and the account's
// removal, the browser extension's token, the AI agents, updates, and the general choices (language, start at
// login). One message box under the tabs shows what every tab reports; failures show the native
// text as it came.
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { cmd, processRestart, updaterCheck, updaterDownloadAndInstall } from "../../shared/commands.js";
import { LOCALES, useLocale } from "../../shared/i18n.js";
import { Dialog, Icon, PasswordField } from "../../shared/ui.jsx";
import { useCopied } from "./parts.jsx";
import { AgentsPanel } from "./AgentsPanel.jsx";

const TABS = [
  ["sync", "settings.tab.sync"],
  ["devices", "settings.tab.devices"],
  ["security", "settings.tab.security"],
  ["extension", "settings.tab.extension"],
  ["agents", "settings.tab.agents"],
  ["updates", "settings.tab.updates"],
  ["geral", "settings.tab.general"],
];
const UPDATE_CHECK_TIMEOUT_MS = 15_000;
// Where the extension reaches the desktop's local bridge.
const BRIDGE_HOST = "127.0.0.1:37421";

const errorText = (err) => String(err ?? "");

// Runs one call of a tab: the tab's busy mark while it runs, its failure in the message box. A call
// that ends after its tab closed changes nothing.
function useRunner(setMessage) {
  const [busy, setBusy] = useState("");
  const alive = useRef(true);
  useEffect(
    () => () => {
      alive.current = false;
    },
    [],
  );
  const run = async (name, task) => {
    setBusy(name);
    setMessage(null);
    try {
      await task(() => alive.current);
    } catch (err) {
      if (alive.current) setMessage({ error: true, text: errorText(err) });
    } finally {
      if (alive.current) setBusy("");
    }
  };
  return { busy, run };
}

function SyncTab({ app, setMessage }) {
  const { t } = useLocale();
  const { busy, run } = useRunner(setMessage);
  // The sync reports its own failure on the status line.
  const syncNow = () => run("sync", () => app.session.syncNow());
  return (
    <div class="wb-settings-pane">
      <p class="wb-muted">{t("settings.syncHint")}</p>
      <button type="button" class="wb-btn wb-btn-primary" disabled={!!busy} onClick={syncNow}>
        <Icon name="RefreshCw" size={14} class={busy === "sync" ? "animate-spin" : ""} /> {t("settings.syncNow")}
      </button>
    </div>
  );
}

function DevicesTab({ setMessage }) {
  const { t } = useLocale();
  const { busy, run } = useRunner(setMessage);
  const [devices, setDevices] = useState(/** @type {any[]} */ ([]));
  const [pairing, setPairing] = useState(/** @type {any} */ (null));

  const load = (alive) =>
    cmd.listDevices().then((list) => {
      if (alive()) setDevices(Array.isArray(list) ? list : []);
    });
  useEffect(() => {
    run("load", load);
    // eslint-disable-next-line react-hooks/exhaustive-deps -- once, as the tab shows
  }, []);

  const revoke = (device) =>
    run(`revoke:${device.id}`, async (alive) => {
      await cmd.revokeDevice({ deviceId: device.id });
      if (alive()) await load(alive);
    });
  const createCode = () =>
    run("pair", async (alive) => {
      const made = await cmd.createPairing({ deviceName: t("settings.newDeviceName") });
      if (alive()) setPairing(made);
    });
  const approve = () =>
    run("approve", async (alive) => {
      await cmd.approvePairing({ pairingId: pairing.pairing_id });
      if (!alive()) return;
      setPairing(null);
      setMessage({ error: false, text: t("settings.deviceApproved") });
      await load(alive);
    });

  const active = devices.filter((d) => !d.revoked_at);
  return (
    <div class="wb-settings-pane">
      <ul class="wb-device-list">
        {active.map((d) => (
          <li class="wb-device-row" key={d.id} data-device-id={d.id}>
            <Icon name="Laptop" size={16} />
            <span class="wb-device-name">{d.name}</span>
            <span class="wb-device-id">{`${String(d.id).slice(0, 8)}...`}</span>
            <button type="button" class="wb-btn wb-btn-small" disabled={!!busy} onClick={() => revoke(d)}>
              {t("common.revoke")}
            </button>
          </li>
        ))}
      </ul>
      <button type="button" class="wb-btn wb-btn-primary" disabled={!!busy} onClick={createCode}>
        <Icon name="QrCode" size={14} /> {t("settings.generateQr")}
      </button>
      {pairing && (
        <div class="wb-pairing-box">
          <span class="wb-field-label">{t("settings.pairingCode")}</span>
          <code class="wb-pairing-code" data-testid="pairing-code">
            {pairing.qr_payload}
          </code>
          <button type="button" class="wb-btn wb-btn-primary" disabled={!!busy} onClick={approve}>
            {t("settings.approveDevice")}
          </button>
        </div>
      )}
    </div>
  );
}

function SecurityTab({ app, setMessage, onRemoved }) {
  const { t } = useLocale();
  const { busy, run } = useRunner(setMessage);
  const [fields, setFields] = useState({ current: "", next: "", confirm: "" });
  const set = (key) => (ev) => {
    const value = ev.currentTarget.value;
    setFields((f) => ({ ...f, [key]: value }));
  };
  const submit = (ev) => {
    ev.preventDefault();
    if (fields.next !== fields.confirm) {
      setMessage({ error: true, text: t("settings.passwordsMismatch") });
      return;
    }
    run("password", async (alive) => {
      await cmd.changeMasterPassword({
        email: app.session.email,
        currentPassword: fields.current,
        newPassword: fields.next,
        secretKey: null,
      });
      if (!alive()) return;
      setFields({ current: "", next: "", confirm: "" });
      app.doc.showStatus(t("common.masterPasswordUpdated"));
    });
  };
  const remove = () => {
    onRemoved();
    app.session.removeAccount();
  };
  return (
    <div class="wb-settings-pane">
      <form class="wb-dialog-form" data-testid="password-change" onSubmit={submit}>
        <PasswordField label={t("settings.currentPassword")} required value={fields.current} onInput={set("current")} />
        <PasswordField label={t("settings.newPassword")} required value={fields.next} onInput={set("next")} />
        <PasswordField
          label={t("settings.confirmNewPassword")}
          required
          value={fields.confirm}
          onInput={set("confirm")}
        />
        <button type="submit" class="wb-btn wb-btn-primary" disabled={!!busy}>
          {busy === "password" && <Icon name="LoaderCircle" size={14} class="animate-spin" />}
          {t("settings.changeMasterPassword")}
        </button>
      </form>
      <div class="wb-danger-box">
        <p>{t("settings.removeAccountBody")}</p>
        <button type="button" class="wb-btn wb-btn-danger" disabled={!!busy} onClick={remove}>
          {t("settings.removeAccount")}
        </button>
      </div>
    </div>
  );
}

// The token the browser extension presents to the local bridge. It stays masked until asked for,
// and a copy is cleared from the clipboard a minute later unless something else was copied since.
function ExtensionTab({ app, setMessage }) {
  const { t } = useLocale();
  const { busy, run } = useRunner(setMessage);
  const [token, setToken] = useState("");
  const [copied, markCopied] = useCopied(2000);
  useEffect(() => {
    run("load", async (alive) => {
      const value = await cmd.getBridgeToken();
      if (alive()) setToken(typeof value === "string" ? value : "");
    });
    // eslint-disable-next-line react-hooks/exhaustive-deps -- once, as the tab shows
  }, []);
  const copy = () =>
    run("copy", async (alive) => {
      await app.copyProtected(token, undefined, { rethrow: true });
      if (alive()) markCopied();
    });
  const [beforeHost, afterHost = ""] = t("settings.extensionLocalHint").split("{host}");
  return (
    <div class="wb-settings-pane">
      <p class="wb-muted">{t("settings.extensionTokenHint")}</p>
      <div class="wb-token-row">
        <PasswordField
          label={t("settings.bridgeToken")}
          class="wb-token-field"
          inputClass="wb-token-input"
          data-testid="bridge-token"
          readOnly
          value={token}
          revealLabel={t("common.reveal")}
          maskLabel={t("common.mask")}
        />
        <button type="button" class="wb-btn" data-testid="copy-bridge-token" disabled={!!busy || !token} onClick={copy}>
          <Icon name={copied ? "Check" : "Copy"} size={14} /> {t(copied ? "common.copied" : "common.copy")}
        </button>
      </div>
      <div class="wb-hint-box">
        <p>
          {beforeHost}
          <code class="wb-host">{BRIDGE_HOST}</code>
          {afterHost}
        </p>
        <p>{t("settings.extensionInstallHint")}</p>
      </div>
    </div>
  );
}

function UpdatesTab({ setMessage }) {
  const { t } = useLocale();
  const { busy, run } = useRunner(setMessage);
  const [update, setUpdate] = useState(/** @type {any} */ (null));
  const check = () =>
    run("check", async (alive) => {
      const offered = await Promise.race([
        updaterCheck({ timeout: UPDATE_CHECK_TIMEOUT_MS }),
        new Promise((_, reject) => setTimeout(() => reject("Update check timed out"), UPDATE_CHECK_TIMEOUT_MS + 1_000)),
      ]);
      if (!alive()) return;
      if (offered && offered.version) {
        setUpdate(offered);
        setMessage({ error: false, text: t("settings.newVersionReady", { version: offered.version }) });
      } else {
        setUpdate(null);
        setMessage({ error: false, text: t("settings.upToDate") });
      }
    });
  const install = () =>
    run("install", async () => {
      await updaterDownloadAndInstall();
      await processRestart();
    });
  return (
    <div class="wb-settings-pane">
      <p class="wb-muted">{t("settings.updatesHint")}</p>
      <button type="button" class="wb-btn wb-btn-primary" disabled={!!busy} onClick={check}>
        {busy === "check" ? t("common.checking") : t("settings.checkUpdates")}
      </button>
      {update && (
        <div class="wb-update-box">
          <strong>{`KelvoVault ${update.version}`}</strong>
          {update.notes && <p class="wb-update-notes">{update.notes}</p>}
          <button type="button" class="wb-btn wb-btn-primary" disabled={!!busy} onClick={install}>
            {busy === "install" ? t("common.updating") : t("settings.updateNow")}
          </button>
        </div>
      )}
    </div>
  );
}

function GeneralTab({ setMessage }) {
  const { t, locale, setLocale } = useLocale();
  const { busy, run } = useRunner(setMessage);
  // Unknown until the first answer; the box waits for it, so a toggle never races it.
  const [autostart, setAutostart] = useState(/** @type {boolean | null} */ (null));
  useEffect(() => {
    let alive = true;
    cmd.isAutostartEnabled().then(
      (on) => alive && setAutostart(on === true),
      () => alive && setAutostart(false),
    );
    return () => {
      alive = false;
    };
  }, []);
  const toggle = () =>
    run("autostart", async (alive) => {
      const on = await cmd.toggleAutostart();
      if (alive()) setAutostart(on === true);
    });
  return (
    <div class="wb-settings-pane">
      <label class="wb-form-field">
        <span>{t("settings.language")}</span>
        <select
          class="wb-input"
          data-testid="language"
          value={locale}
          onChange={(e) => setLocale(e.currentTarget.value)}
        >
          {LOCALES.map((l) => (
            <option key={l.id} value={l.id}>
              {l.label}
            </option>
          ))}
        </select>
      </label>
      <label class="wb-check-row">
        <input
          type="checkbox"
          data-testid="autostart"
          checked={autostart === true}
          disabled={autostart === null || busy === "autostart"}
          onChange={toggle}
        />
        <span>{t("settings.autostart")}</span>
      </label>
      <p class="wb-muted">{t("settings.autostartHint")}</p>
    </div>
  );
}

export function SettingsDialog({ app }) {
  const { t } = useLocale();
  const { settingsOpen, settingsTab, openSettings, closeSettings } = app.dialogs;
  const [message, setMessage] = useState(/** @type {{error: boolean, text: string} | null} */ (null));
  const known = TABS.some(([id]) => id === settingsTab);
  const tab = known ? settingsTab : "sync";

  // A new opening or another tab starts with an empty message box. Both clear it as they happen:
  // an effect could run after a fast answer of the new tab and wipe its message.
  useLayoutEffect(() => {
    if (settingsOpen) setMessage(null);
  }, [settingsOpen]);
  const chooseTab = (id) => {
    if (id !== tab) setMessage(null);
    openSettings(id);
  };

  const props = { app, setMessage };
  let pane = null;
  if (tab === "sync") pane = <SyncTab {...props} />;
  else if (tab === "devices") pane = app.session.email ? <DevicesTab {...props} /> : null;
  else if (tab === "security") pane = <SecurityTab {...props} onRemoved={closeSettings} />;
  else if (tab === "extension") pane = app.session.email ? <ExtensionTab {...props} /> : null;
  else if (tab === "agents")
    pane = <AgentsPanel onError={(text) => setMessage(text === null ? null : { error: true, text })} />;
  else if (tab === "updates") pane = <UpdatesTab {...props} />;
  else if (tab === "geral") pane = <GeneralTab {...props} />;

  return (
    <Dialog open={settingsOpen} title={t("settings.title")} onClose={closeSettings} class="wb-settings-dialog">
      <div class="wb-tabs wb-settings-tabs" role="tablist">
        {TABS.map(([id, label]) => (
          <button
            type="button"
            key={id}
            role="tab"
            aria-selected={tab === id}
            data-tab={id}
            class={`wb-tab ${tab === id ? "is-active" : ""}`}
            onClick={() => chooseTab(id)}
          >
            {t(label)}
          </button>
        ))}
      </div>
      {message && (
        <div
          class={message.error ? "wb-inline-error" : "wb-inline-note"}
          role={message.error ? "alert" : "status"}
          data-testid="settings-message"
        >
          {message.text}
        </div>
      )}
      {settingsOpen && <div key={tab}>{pane}</div>}
    </Dialog>
  );
}
