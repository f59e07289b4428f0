// @ts-check
// The onboarding card: sign in, create an account in three steps, or add this device to an
// account through a pairing code.
import { KeyRound, MonitorSmartphone, ShieldCheck } from "lucide";
import { useEffect, useState } from "preact/hooks";
import { t } from "../../shared/i18n.js";
import { Glyph, InlineSpinner, LoadingOverlay, Logo, VersionLine } from "./parts.jsx";

const PROGRESS = ["auth.progressAccount", "auth.progressProtection", "auth.progressRecovery"];
const REGISTER_TITLES = ["auth.createTitle", "auth.twoKeysTitle", "auth.saveKitTitle"];
const PAIRING_PLACEHOLDER = '{"type":"kelvovault-pair","pairing_id":"…';

/** @param {{ id: string, label: any, hint?: any, children?: any }} props */
function Field({ id, label, hint, children }) {
  return (
    <div class="auth-field">
      <label class="auth-label" for={id}>
        {label}
      </label>
      {children}
      {hint && <p class="auth-hint">{hint}</p>}
    </div>
  );
}

// The account e-mail of the sign-in and registration cards.
function EmailField({ id, value, loading, onInput }) {
  return (
    <Field id={id} label="Email">
      <input
        id={id}
        class="auth-input"
        type="email"
        name="email"
        required
        autocomplete="username"
        placeholder="you@example.com"
        value={value}
        disabled={loading}
        onInput={onInput}
      />
    </Field>
  );
}

/** @param {{ loading: boolean, label: any, busyLabel: any, disabled?: boolean }} props */
function SubmitButton({ loading, label, busyLabel, disabled }) {
  return (
    <button type="submit" class="auth-button auth-submit" disabled={loading || disabled}>
      {loading ? (
        <>
          <InlineSpinner /> {busyLabel}
        </>
      ) : (
        label
      )}
    </button>
  );
}

// Sign in, new device, and the unlock that follows a device approval.
function SignInForm({ auth, mode, form, setForm }) {
  const loading = auth.authLoading;
  // From the latest form, never the one this render saw: input events can come faster than renders.
  const set = (key) => (e) => {
    const value = e.currentTarget.value;
    setForm((f) => ({ ...f, [key]: value }));
  };
  const submit = (event) => {
    event.preventDefault();
    auth.submitSignIn(mode, { ...form, path: auth.vaultPath, pairingId: auth.pairingIdInput });
  };
  // The step after a device approval: the new device needs the Secret Key to open the vault.
  const paired = mode === "unlock" && auth.pairingAccepted;
  let lead = t("common.signInCloudHint");
  if (mode === "pair") lead = t("auth.newDeviceCopy");
  else if (paired) lead = t("auth.devicePaired");
  return (
    <form class="auth-form" onSubmit={submit}>
      <p class="auth-lead">{lead}</p>
      <EmailField id="auth-email" value={form.email} loading={loading} onInput={set("email")} />
      <input type="hidden" name="path" value={auth.vaultPath} />
      {mode === "pair" && (
        <Field id="auth-pairing" label={t("common.pairingCodeQr")}>
          <textarea
            id="auth-pairing"
            class="auth-input auth-textarea"
            name="pairingId"
            required
            rows={3}
            placeholder={PAIRING_PLACEHOLDER}
            value={auth.pairingIdInput}
            disabled={loading}
            onInput={(e) => auth.setPairingInput(e.currentTarget.value)}
          />
          <button
            type="button"
            class="auth-button is-secondary auth-wait"
            disabled={auth.pairingPolling || loading}
            onClick={() => auth.waitForDeviceApproval(form.email, auth.pairingIdInput)}
          >
            {auth.pairingPolling ? (
              <>
                <InlineSpinner /> {t("common.waitingDeviceApproval")}
              </>
            ) : (
              t("common.waitDeviceApproval")
            )}
          </button>
        </Field>
      )}
      <Field id="auth-password" label="Master Password">
        <input
          id="auth-password"
          class="auth-input"
          type="password"
          name="password"
          required
          autocomplete="current-password"
          value={form.password}
          disabled={loading}
          onInput={set("password")}
        />
      </Field>
      {(mode !== "unlock" || paired) && (
        <Field id="auth-secret-key" label="Secret Key" hint={t("common.findSecretKeyInRecovery")}>
          <input
            id="auth-secret-key"
            class="auth-input auth-mono"
            type="text"
            name="secretKey"
            required
            autocomplete="off"
            spellcheck={false}
            placeholder="ABCDE-ABCDE-..."
            value={form.secretKey}
            disabled={loading}
            onInput={set("secretKey")}
          />
        </Field>
      )}
      {mode === "pair" ? (
        <SubmitButton loading={loading} label={t("auth.pairDevice")} busyLabel={t("common.syncing")} />
      ) : mode === "unlock" ? (
        <SubmitButton loading={loading} label={t("common.unlock")} busyLabel={t("common.unlocking")} />
      ) : (
        <SubmitButton loading={loading} label={t("common.signIn")} busyLabel={t("common.authenticatingDevice")} />
      )}
    </form>
  );
}

function RegisterStep1({ reg, setReg, next, setCardError, loading }) {
  const set = (key) => (e) => {
    const value = e.currentTarget.value;
    setReg((r) => ({ ...r, [key]: value }));
  };
  const submit = (event) => {
    event.preventDefault();
    if (reg.password !== reg.passwordConfirm) {
      setCardError("As senhas não coincidem.");
      return;
    }
    setCardError("");
    next();
  };
  return (
    <form class="auth-form" onSubmit={submit}>
      <p class="auth-lead">{t("auth.masterNeverServer")}</p>
      <EmailField id="reg-email" value={reg.email} loading={loading} onInput={set("email")} />
      <Field id="reg-password" label="Master Password" hint={t("auth.uniquePhrase")}>
        <input
          id="reg-password"
          class="auth-input"
          type="password"
          name="password"
          required
          autocomplete="new-password"
          value={reg.password}
          disabled={loading}
          onInput={set("password")}
        />
      </Field>
      <Field id="reg-password-confirm" label={t("common.confirmMasterPassword")}>
        <input
          id="reg-password-confirm"
          class="auth-input"
          type="password"
          name="passwordConfirm"
          required
          autocomplete="new-password"
          value={reg.passwordConfirm}
          disabled={loading}
          onInput={set("passwordConfirm")}
        />
      </Field>
      <button type="submit" class="auth-button auth-submit" disabled={loading}>
        {t("auth.continue")}
      </button>
    </form>
  );
}

function RegisterStep2({ back, next }) {
  return (
    <div class="auth-form">
      <p class="auth-lead">{t("auth.twoKeysBody")}</p>
      <div class="security-explainer-card">
        <span class="security-explainer-icon">
          <Glyph node={MonitorSmartphone} size={20} />
        </span>
        <div>
          <h3>{t("auth.newDevicesTitle")}</h3>
          <p>{t("auth.newDevicesBody")}</p>
        </div>
      </div>
      <div class="security-explainer-card">
        <span class="security-explainer-icon">
          <Glyph node={KeyRound} size={20} />
        </span>
        <div>
          <h3>{t("auth.unlockTitle")}</h3>
          <p>{t("auth.unlockBody")}</p>
        </div>
      </div>
      <div class="auth-actions">
        <button type="button" class="auth-button is-ghost" onClick={back}>
          {t("auth.back")}
        </button>
        <button type="button" class="auth-button" onClick={next}>
          {t("auth.showSecretKey")}
        </button>
      </div>
    </div>
  );
}

function RegisterStep3({ auth, reg, setReg, back }) {
  const loading = auth.authLoading;
  const { ensureSecretKey } = auth;
  useEffect(() => {
    ensureSecretKey();
  }, [ensureSecretKey]);
  const check = (key) => (e) => {
    const checked = e.currentTarget.checked;
    setReg((r) => ({ ...r, [key]: checked }));
  };
  const submit = (event) => {
    event.preventDefault();
    auth.submitSignIn("register", { ...reg, path: auth.vaultPath });
  };
  return (
    <form class="auth-form" onSubmit={submit}>
      <div class="recovery-key-panel">
        <p class="auth-label">{t("auth.yourSecretKey")}</p>
        <p class="recovery-key-value auth-mono" data-testid="secret-key">
          {auth.registerSecretKey || t("auth.generatingSecretKey")}
        </p>
        <button
          type="button"
          class="auth-button is-secondary"
          disabled={loading}
          onClick={() =>
            auth.exportRecoveryKit({
              email: reg.email,
              password: reg.password,
              includePassword: reg.includeMasterPasswordInRecovery,
            })
          }
        >
          {t("auth.downloadRecoveryKit")}
        </button>
      </div>
      <div class="auth-warning" role="note">
        <strong>{t("auth.serverHasNoCopy")}</strong> <span>{t("auth.recoveryWarning")}</span>
      </div>
      <label class="auth-check-row">
        <input
          type="checkbox"
          name="saveRecoveryKit"
          checked={reg.saveRecoveryKit}
          onChange={check("saveRecoveryKit")}
        />
        <span>{t("common.saveRecoveryKit")}</span>
      </label>
      <label class="auth-check-row">
        <input
          type="checkbox"
          name="includeMasterPasswordInRecovery"
          checked={reg.includeMasterPasswordInRecovery}
          onChange={check("includeMasterPasswordInRecovery")}
        />
        <span>{t("common.includeMasterPasswordInItem")}</span>
      </label>
      <label class="auth-check-row">
        <input
          type="checkbox"
          name="recoveryConfirmed"
          required
          checked={reg.recoveryConfirmed}
          onChange={check("recoveryConfirmed")}
        />
        <span>{t("auth.recoveryConfirmed")}</span>
      </label>
      <div class="auth-actions">
        <button type="button" class="auth-button is-ghost" disabled={loading} onClick={back}>
          {t("auth.back")}
        </button>
        <SubmitButton
          loading={loading}
          disabled={!auth.registerSecretKey}
          label={t("common.createAccount")}
          busyLabel={t("common.creatingAccount")}
        />
      </div>
    </form>
  );
}

const blankRegistration = () => ({
  email: "",
  password: "",
  passwordConfirm: "",
  saveRecoveryKit: true,
  includeMasterPasswordInRecovery: false,
  recoveryConfirmed: false,
});

export function Onboarding({ auth }) {
  const mode = auth.authMode;
  const loading = auth.authLoading;
  const [step, setStep] = useState(1);
  const [cardError, setCardError] = useState("");
  const [form, setForm] = useState(() => ({ email: auth.email, password: "", secretKey: "" }));
  const [reg, setReg] = useState(blankRegistration);

  // The address the account check settles on fills the field unless the user typed one.
  useEffect(() => {
    if (auth.email) setForm((f) => (f.email ? f : { ...f, email: auth.email }));
  }, [auth.email]);

  const chooseTab = (next) => {
    setStep(1);
    setCardError("");
    auth.chooseTab(next);
  };

  let title = t("common.signIn");
  if (mode === "register") title = t(REGISTER_TITLES[step - 1]);
  else if (mode === "pair") title = t("auth.newDevice");

  let body;
  if (mode === "register") {
    if (step === 1) {
      body = (
        <RegisterStep1
          reg={reg}
          setReg={setReg}
          loading={loading}
          setCardError={setCardError}
          next={() => setStep(2)}
        />
      );
    } else if (step === 2) {
      body = <RegisterStep2 back={() => setStep(1)} next={() => setStep(3)} />;
    } else {
      body = <RegisterStep3 auth={auth} reg={reg} setReg={setReg} back={() => setStep(2)} />;
    }
  } else {
    body = <SignInForm auth={auth} mode={mode} form={form} setForm={setForm} />;
  }

  const error = cardError || auth.authError;
  const tabs = [
    ["login", t("common.signIn")],
    ["register", t("auth.register")],
    ["pair", t("auth.newDevice")],
  ];

  return (
    <div class="auth-shell">
      <div class="auth-card">
        <Logo />
        {mode === "register" && (
          <ol class="auth-progress" aria-label="Progresso da criação da conta">
            {PROGRESS.map((key, i) => (
              <li key={key} class={`auth-progress-step${i < step ? " is-active" : ""}`}>
                <span class="auth-progress-bar" aria-hidden="true" />
                <span class="auth-progress-label">{t(key)}</span>
              </li>
            ))}
          </ol>
        )}
        <header class="auth-card-header">
          <span class="auth-hero-icon">
            <Glyph node={ShieldCheck} size={20} />
          </span>
          <div>
            <p class="auth-product">KelvoVault</p>
            <h1 class="auth-title">{title}</h1>
          </div>
        </header>
        {error && (
          <p class="auth-error" role="alert">
            {error}
          </p>
        )}
        {body}
        <div class="auth-tabs" role="tablist">
          {tabs.map(([id, label]) => {
            const current = mode === id || (id === "login" && mode === "unlock");
            return (
              <button
                key={id}
                type="button"
                role="tab"
                aria-selected={current ? "true" : "false"}
                class={`auth-tab${current ? " is-active" : ""}`}
                data-tab={id}
                disabled={loading}
                onClick={() => chooseTab(id)}
              >
                {label}
              </button>
            );
          })}
        </div>
        <p class="sr-only" aria-live="polite">
          {loading ? auth.authLoadingMessage : ""}
        </p>
        <VersionLine version={auth.version} />
        {loading && <LoadingOverlay message={auth.authLoadingMessage} />}
      </div>
      <p class="auth-security-note">
        <Glyph node={ShieldCheck} size={14} />
        <span>{t("auth.encryptedBeforeLeaving")}</span>
      </p>
    </div>
  );
}
