// @ts-check
// The locked screen: this device holds the account and only needs the master password.
import { Lock, ShieldCheck, User } from "lucide";
import { useEffect, useRef, useState } from "preact/hooks";
import { t } from "../../shared/i18n.js";
import lockedDarkUrl from "../../../assets/locked-dark.svg";
import lockedLightUrl from "../../../assets/locked-light.svg";
import { Glyph, InlineSpinner, LoadingOverlay, Logo, VersionLine } from "./parts.jsx";

function BlockedVaultBox({ auth }) {
  const [asking, setAsking] = useState(false);
  const [password, setPassword] = useState("");
  const field = useRef(null);
  useEffect(() => {
    if (asking) field.current?.focus();
  }, [asking]);

  const replace = async (event) => {
    event.preventDefault();
    if (!password) return;
    const done = await auth.replaceBlockedVault(password);
    setPassword("");
    if (done) setAsking(false);
  };

  return (
    <section class="auth-blocked" aria-labelledby="auth-blocked-title">
      <h2 id="auth-blocked-title" class="auth-blocked-title">
        {t("auth.localVaultBlockedTitle")}
      </h2>
      <p class="auth-blocked-body">{t("auth.localVaultBlockedBody")}</p>
      <p class="auth-blocked-reason">{auth.localVaultBlockedReason}</p>
      {/* While the password for the replacement is asked for, its form takes the buttons' place. */}
      {!asking && (
        <div class="auth-blocked-actions">
          <button
            type="button"
            class="auth-button is-secondary"
            disabled={auth.authLoading}
            onClick={auth.exportBlockedVault}
          >
            Export encrypted blob
          </button>
          <button
            type="button"
            class="auth-button is-secondary"
            disabled={auth.authLoading}
            aria-expanded="false"
            onClick={() => setAsking(true)}
          >
            Replace from remote (with backup)
          </button>
        </div>
      )}
      {asking && (
        <form class="auth-blocked-replace" onSubmit={replace}>
          <label class="unlock-password-label" for="auth-replace-password">
            {t("common.enterPassword")}
          </label>
          <input
            id="auth-replace-password"
            ref={field}
            class="auth-input"
            type="password"
            autocomplete="current-password"
            value={password}
            disabled={auth.authLoading}
            onInput={(e) => setPassword(e.currentTarget.value)}
          />
          <div class="auth-blocked-actions">
            <button type="button" class="auth-button is-ghost" onClick={() => setAsking(false)}>
              {t("common.cancel")}
            </button>
            <button type="submit" class="auth-button" disabled={!password || auth.authLoading}>
              {t("common.confirm")}
            </button>
          </div>
        </form>
      )}
    </section>
  );
}

export function LockedScreen({ auth }) {
  const [password, setPassword] = useState("");
  const field = useRef(null);
  const loading = auth.authLoading;
  const blocked = !!auth.localVaultBlockedReason;

  useEffect(() => {
    field.current?.focus();
  }, []);

  const submit = async (event) => {
    event.preventDefault();
    const ok = await auth.submitSignIn("unlock", { email: auth.email, path: auth.vaultPath, password });
    if (!ok) field.current?.focus();
  };

  return (
    <div class="unlock-shell locked-screen">
      <header class="unlock-header">
        <Logo class="locked-logo" />
        <span class="unlock-state">
          <Glyph node={Lock} size={14} />
          <span class="unlock-state-label">{t("auth.lockedState")}</span>
        </span>
      </header>
      <div class="unlock-layout">
        <section class="unlock-stage">
          <div class="unlock-story">
            <img class="unlock-art" src={auth.theme === "dark" ? lockedDarkUrl : lockedLightUrl} alt="" />
            <div class="unlock-story-copy">
              <h2>
                <span>{t("auth.vaultYours")}</span>
                <span>{t("auth.vaultYourControl")}</span>
              </h2>
              <p>{t("auth.unlockPrivacy")}</p>
            </div>
          </div>
        </section>
        <section class={blocked ? "unlock-panel is-blocked" : "unlock-panel"}>
          <div class="unlock-panel-heading">
            <h1>{t("auth.lockedTitle")}</h1>
            <p>{t("common.vaultLockedPrompt")}</p>
          </div>
          <div class="unlock-account">
            <span class="unlock-account-icon">
              <Glyph node={User} size={18} />
            </span>
            <span class="unlock-account-text">
              <span class="unlock-account-label">{t("auth.accountOnDevice")}</span>
              <span class="unlock-account-email">{auth.email}</span>
            </span>
          </div>
          {/* The blocked-vault box carries its own title: the same text is not repeated above it. */}
          {auth.authError && !(blocked && auth.authError === t("auth.localVaultBlockedTitle")) && (
            <p class="auth-error" role="alert">
              {auth.authError}
            </p>
          )}
          {blocked && <BlockedVaultBox auth={auth} />}
          <form class="unlock-form" onSubmit={submit}>
            <input type="hidden" name="email" value={auth.email} />
            <input type="hidden" name="path" value={auth.vaultPath} />
            <label class="unlock-password-label" for="unlock-password">
              {t("auth.masterPassword")}
            </label>
            <input
              id="unlock-password"
              ref={field}
              class="auth-input"
              type="password"
              name="password"
              autocomplete="current-password"
              placeholder={t("common.enterPassword")}
              value={password}
              disabled={loading}
              onInput={(e) => setPassword(e.currentTarget.value)}
            />
            <button type="submit" class="auth-button unlock-submit" disabled={loading}>
              {loading ? (
                <>
                  <InlineSpinner /> {t("common.unlocking")}
                </>
              ) : (
                t("common.unlock")
              )}
            </button>
          </form>
          <button type="button" class="unlock-switch-account" disabled={loading} onClick={auth.switchAccount}>
            {t("common.useAnotherAccount")}
          </button>
          <p class="unlock-device-note">
            <Glyph node={ShieldCheck} size={14} />
            <span>{t("auth.deviceSecretProtected")}</span>
          </p>
          {auth.status && (
            <p class="auth-status" role="status">
              {auth.status}
            </p>
          )}
          {loading && <LoadingOverlay message={auth.authLoadingMessage} />}
        </section>
      </div>
      <footer class="unlock-footer">
        <VersionLine version={auth.version} />
      </footer>
    </div>
  );
}
