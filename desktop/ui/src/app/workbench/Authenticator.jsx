// @ts-check
// The authenticator view: cards of the Logins with a one-time secret, the live code of the
// selected one, and the dialog that adds a secret (bare Base32 or an otpauth: URI).
import { useEffect, useState } from "preact/hooks";
import { t } from "../../shared/i18n.js";
import { ShieldPlus } from "lucide";
import { Dialog, Icon, Spinner } from "../../shared/ui.jsx";
import { newEntryId } from "../../shared/vault.js";
import { authenticatorEntries, categoryOf, hostOf, isActive } from "./list.js";
import { totpCode, groupCode, parseTotpInput } from "./totp.js";
import { linkTotp, newAuthenticatorEntry } from "./ops.js";
import { Split } from "./Split.jsx";
import { Avatar, CopyButton, cssVars, useTotp } from "./parts.jsx";

function subtitleOf(e) {
  if (e.username && e.username.trim()) return e.username;
  return hostOf(e.url) || "—";
}

function AuthDetail({ app, entry, onEditSecret }) {
  const { code, remaining, error, loading } = useTotp(entry.totp_secret);
  const sub = (e) => (e.username && e.username.trim()) || hostOf(e.url) || t("nav.authenticator");
  return (
    <div class="wb-auth-detail">
      <Avatar entry={entry} size="large" />
      <h2>{entry.name}</h2>
      <p class="wb-muted">{sub(entry)}</p>
      <div class="wb-auth-code" data-testid="auth-code">
        {loading ? t("common.loadingShort") : error ? t("common.invalidTotpSecret") : groupCode(code)}
        {code && <CopyButton app={app} text={code} protect title="common.copyCode" />}
      </div>
      <div class="wb-auth-bar">
        <span ref={cssVars({ "--wb-fill": String(remaining / 30) })} />
      </div>
      <p class="wb-muted">Seu token expira em {remaining}s</p>
      <button type="button" class="wb-btn" onClick={() => onEditSecret(entry)}>
        <Icon name="Pencil" size={14} /> {t("common.edit")} segredo
      </button>
    </div>
  );
}

export function AuthenticatorView({ app, selectedId, setSelectedId, openAdd, onEditSecret }) {
  const list = authenticatorEntries(app.doc.vault.entries, app.selection.activeVaultId);
  const selected = list.find((e) => e.id === selectedId) || null;
  const left = (
    <section class="wb-auth-list">
      <header class="wb-list-header">
        <div>
          <h2 class="wb-list-title">{t("nav.authenticator")}</h2>
          <div class="wb-list-count">{t("common.twoFactorCodes")}</div>
        </div>
        <button type="button" class="wb-btn wb-btn-primary wb-btn-small" onClick={openAdd}>
          <Icon name="Plus" size={14} /> {t("common.add")}
        </button>
      </header>
      {list.length === 0 ? (
        <button type="button" class="wb-auth-empty" onClick={openAdd}>
          <Icon name={ShieldPlus} size={28} />
          <span>{t("common.noAuthenticatorYet")}</span>
        </button>
      ) : (
        <div class="wb-auth-grid">
          {list.map((e) => (
            <button
              type="button"
              key={e.id}
              class={`wb-auth-card ${e.id === selectedId ? "is-selected" : ""}`}
              onClick={() => setSelectedId(e.id)}
            >
              <Avatar entry={e} size="medium" />
              <span class="wb-auth-card-text">
                <span class="wb-row-name">{e.name}</span>
                <span class="wb-row-sub">{subtitleOf(e)}</span>
              </span>
            </button>
          ))}
        </div>
      )}
    </section>
  );
  const right = selected ? (
    <AuthDetail app={app} entry={selected} onEditSecret={onEditSecret} />
  ) : (
    <div class="wb-detail wb-detail-empty">
      <Icon name="ShieldCheck" size={32} />
      <h3>{t("common.selectAuthenticator")}</h3>
      <p class="wb-muted">{t("common.chooseItemFor2fa")}</p>
    </div>
  );
  return <Split list={left} detail={right} />;
}

export function AddAuthenticatorDialog({ app, open, onClose, onSaved }) {
  const s = app.selection;
  const linkable = (app.doc.vault.entries || []).filter(
    (e) =>
      isActive(e) &&
      categoryOf(e) === "Login" &&
      (e.vault_id || "personal") === s.activeVaultId &&
      !(typeof e.totp_secret === "string" && e.totp_secret.trim()),
  );
  const [mode, setMode] = useState("new");
  const [name, setName] = useState("");
  const [user, setUser] = useState("");
  const [url, setUrl] = useState("");
  const [linkId, setLinkId] = useState("");
  const [secretText, setSecretText] = useState("");
  const [error, setError] = useState("");
  const [saving, setSaving] = useState(false);

  useEffect(() => {
    if (!open) return;
    setMode("new");
    setName("");
    setUser("");
    setUrl("");
    setLinkId("");
    setSecretText("");
    setError("");
    setSaving(false);
  }, [open]);

  const save = async (ev) => {
    ev?.preventDefault();
    setError("");
    let { secret, issuer, account } = parseTotpInput(secretText);
    let entryName = name;
    let entryUser = user;
    if (issuer && !entryName.trim()) {
      entryName = issuer;
      setName(issuer);
    }
    if (account && !entryUser.trim()) {
      entryUser = account;
      setUser(account);
    }
    if (!secret) return setError(t("common.enterTotpOrUri"));
    try {
      const code = await totpCode(secret, Date.now() / 1000);
      if (!/^\d{6}$/.test(code)) throw new Error("bad");
    } catch {
      return setError(t("common.invalidTotpSecretDot"));
    }
    const doc = app.doc.currentVault();
    let next;
    let id;
    if (mode === "link") {
      const target = doc.entries.find((e) => e.id === linkId && isActive(e));
      if (!target) return setError(t("common.loginNotFound"));
      id = target.id;
      next = linkTotp(doc, id, secret);
    } else {
      if (!entryName.trim()) return setError(t("common.enterAuthenticatorName"));
      id = newEntryId();
      const entry = newAuthenticatorEntry({
        id,
        vaultId: s.activeVaultId,
        name: entryName,
        username: entryUser,
        url,
        secret,
      });
      next = { ...doc, entries: [...doc.entries, entry] };
    }
    setSaving(true);
    onSaved(id);
    onClose();
    const ok = await app.doc.saveVault(next);
    setSaving(false);
    return ok;
  };

  return (
    <Dialog
      open={open}
      title={t("common.addAuthenticator")}
      onClose={onClose}
      footer={
        <>
          <button type="button" class="wb-btn" onClick={onClose}>
            {t("common.cancel")}
          </button>
          <button type="submit" form="wb-auth-add" class="wb-btn wb-btn-primary" disabled={saving}>
            {saving && <Spinner />} {t("common.save")}
          </button>
        </>
      }
    >
      <form id="wb-auth-add" class="wb-dialog-form" onSubmit={save}>
        <div class="wb-segmented" role="radiogroup">
          <button
            type="button"
            role="radio"
            aria-checked={mode === "new"}
            class={mode === "new" ? "is-active" : ""}
            onClick={() => setMode("new")}
          >
            Novo item
          </button>
          <button
            type="button"
            role="radio"
            aria-checked={mode === "link"}
            class={mode === "link" ? "is-active" : ""}
            disabled={linkable.length === 0}
            onClick={() => setMode("link")}
          >
            Vincular a login
          </button>
        </div>
        {mode === "new" ? (
          <>
            <label class="wb-form-field">
              <span>Nome</span>
              <input class="wb-input" name="authName" value={name} onInput={(e) => setName(e.currentTarget.value)} />
            </label>
            <label class="wb-form-field">
              <span>{t("common.usernameAccount")}</span>
              <input class="wb-input" name="authUser" value={user} onInput={(e) => setUser(e.currentTarget.value)} />
            </label>
            <label class="wb-form-field">
              <span>Site (URL)</span>
              <input class="wb-input" name="authUrl" value={url} onInput={(e) => setUrl(e.currentTarget.value)} />
            </label>
          </>
        ) : (
          <label class="wb-form-field">
            <span>Login existente</span>
            {linkable.length === 0 ? (
              <span class="wb-muted">{t("common.noLoginWithoutTotp")}</span>
            ) : (
              <select class="wb-input" value={linkId} onChange={(e) => setLinkId(e.currentTarget.value)}>
                <option value="">Selecione um login</option>
                {linkable.map((e) => (
                  <option key={e.id} value={e.id}>
                    {e.name}
                    {e.username ? ` (${e.username})` : ""}
                  </option>
                ))}
              </select>
            )}
          </label>
        )}
        <label class="wb-form-field">
          <span>{t("common.totpSecret")}</span>
          <textarea
            class="wb-input wb-textarea is-mono"
            name="authSecret"
            rows={3}
            placeholder="Base32 secret or otpauth:// URI"
            value={secretText}
            onInput={(e) => setSecretText(e.currentTarget.value)}
          />
        </label>
        {error && (
          <div class="wb-inline-error" role="alert">
            {error}
          </div>
        )}
      </form>
    </Dialog>
  );
}
