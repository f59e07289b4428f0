// @ts-check
// Sharing an entry: with another account (after the recipient's key is confirmed), by a link whose
// key travels only in the fragment, and the one-time quick share.
import { useCallback, useEffect, useRef, useState } from "preact/hooks";
import { t } from "../../shared/i18n.js";
import { cmd, serverUrl } from "../../shared/commands.js";
import { Dialog, Icon, Spinner } from "../../shared/ui.jsx";
import { categoryOf } from "./list.js";
import { categoryIcon } from "./parts.jsx";

const errText = (err) => `Erro: ${typeof err === "string" ? err : String(err?.message ?? err)}`;

/** The link the recipient opens: the key only after "#", so it never reaches the service. */
export function shareLinkUrl(base, shareId, linkKey) {
  return `${base}/share/l/${encodeURIComponent(shareId)}#${linkKey}`;
}

async function writeWebClipboard(text) {
  await navigator.clipboard.writeText(text);
}

function confirmText(key) {
  if (key.retired) {
    return [
      "A chave do destinatario mudou desde a ultima aprovacao.",
      "",
      `Fingerprint anterior: ${key.previous_fingerprint || "desconhecida"}`,
      `Nova fingerprint: ${key.fingerprint}`,
      "",
      "Confirme a nova chave por um canal seguro antes de continuar.",
    ].join("\n");
  }
  return [
    "Esta e a primeira vez que voce compartilha com este destinatario.",
    "",
    `Fingerprint da chave: ${key.fingerprint}`,
    "",
    "Confirme esta fingerprint por um canal seguro antes de continuar.",
  ].join("\n");
}

export function ShareUserDialog({ app, entry, onClose }) {
  const [email, setEmail] = useState("");
  const [running, setRunning] = useState(false);
  useEffect(() => {
    setEmail("");
    setRunning(false);
  }, [entry?.id]);

  const status = (text) => app.doc.showStatus(text);

  const share = async (ev) => {
    ev?.preventDefault();
    const to = email.trim();
    if (!to || running) return;
    const gen = app.generation();
    const live = () => gen === app.generation();
    setRunning(true);
    try {
      const permissions = { can_view: true, can_edit: false, can_reshare: false, show_password: true };
      await cmd.registerShareKey();
      const key = await cmd.getUserShareKey({ email: to });
      if (!live()) return;
      if (!key) {
        status("Destinatario nao encontrado ou sem chave de compartilhamento.");
        return;
      }
      if (key.trusted === false) {
        if (!window.confirm(confirmText(key))) {
          status("Compartilhamento cancelado: chave do destinatario nao confirmada.");
          return;
        }
        await cmd.confirmRecipientShareKey({
          email: key.email,
          expectedUserId: key.user_id,
          expectedPublicKey: key.public_key,
          expectedFingerprint: key.fingerprint,
        });
      }
      const prepared = await cmd.prepareSharedEntry({
        entryId: entry.id,
        recipientEmail: to,
        recipientUserId: key.user_id,
        recipientPubKey: key.public_key,
        showPassword: true,
      });
      await cmd.shareWithUser({ recipientEmail: to, ...prepared, permissions, itemType: "entry" });
      if (!live()) return;
      status(`Compartilhado com ${to}`);
      onClose();
    } catch (err) {
      if (live()) status(errText(err));
    } finally {
      setRunning(false);
    }
  };

  return (
    <Dialog
      open={!!entry}
      title="Compartilhar item"
      onClose={onClose}
      footer={
        <>
          <button type="button" class="wb-btn" onClick={onClose}>
            {t("common.cancel")}
          </button>
          <button type="submit" form="wb-share-user" class="wb-btn wb-btn-primary" disabled={running || !email.trim()}>
            {running && <Spinner />} Compartilhar
          </button>
        </>
      }
    >
      <form id="wb-share-user" class="wb-dialog-form" onSubmit={share}>
        <label class="wb-form-field">
          <span>Email do destinatario</span>
          <input
            class="wb-input"
            type="email"
            name="recipient"
            placeholder="nome@exemplo.com"
            value={email}
            onInput={(e) => setEmail(e.currentTarget.value)}
          />
        </label>
      </form>
    </Dialog>
  );
}

function EntryHeader({ entry }) {
  return (
    <div class="wb-share-entry">
      <Icon name={categoryIcon(categoryOf(entry))} size={18} />
      <div>
        <div class="wb-row-name">{entry.name}</div>
        <div class="wb-row-sub">{entry.username || entry.url || entry.id}</div>
      </div>
    </div>
  );
}

export function ShareLinkDialog({ app, entry, onClose, onUserShare }) {
  const offline = app.session.syncStatus === "offline";
  const [audience, setAudience] = useState("anyone");
  const [days, setDays] = useState(7);
  const [oneTime, setOneTime] = useState(false);
  const [link, setLink] = useState(null); // {url, days, oneTime}
  const [links, setLinks] = useState(null); // null while loading
  const [creating, setCreating] = useState(false);
  const [copied, setCopied] = useState(false);
  const copiedTimer = useRef(null);
  const open = !!entry;

  const { generation } = app;
  const loadLinks = useCallback(async () => {
    const gen = generation();
    try {
      const list = await cmd.listShareLinks();
      if (gen === generation()) setLinks(Array.isArray(list) ? list : []);
    } catch {
      if (gen === generation()) setLinks([]);
    }
  }, [generation]);

  // The form starts over for each item the dialog opens on; whether the device is offline is read
  // then, so a change of the connection later does not reset what the user has chosen.
  useEffect(() => {
    if (!open) return undefined;
    setDays(7);
    setLinks(null);
    if (offline) return undefined;
    const timer = setTimeout(loadLinks, 320);
    return () => clearTimeout(timer);
    // eslint-disable-next-line react-hooks/exhaustive-deps -- `offline` only as the dialog opens, see above
  }, [open, entry?.id, loadLinks]);

  useEffect(() => () => clearTimeout(copiedTimer.current), []);

  const close = () => {
    setLink(null);
    setAudience("anyone");
    setOneTime(false);
    setLinks(null);
    onClose();
  };

  const copyLink = async () => {
    const gen = app.generation();
    let url = link && link.days === days && link.oneTime === oneTime ? link.url : null;
    if (!url) {
      setCreating(true);
      try {
        const { shareId, linkKey } = await cmd.createShareLink({
          entryId: entry.id,
          showUsername: true,
          showPassword: true,
          showUrl: true,
          showNotes: false,
          expiresInDays: days,
          maxClaims: oneTime ? 1 : 0,
        });
        if (gen !== app.generation()) return;
        url = shareLinkUrl(serverUrl, shareId, linkKey);
        setLink({ url, days, oneTime });
        loadLinks();
      } catch (err) {
        if (gen === app.generation()) app.doc.showStatus(errText(err));
        return;
      } finally {
        setCreating(false);
      }
    }
    try {
      await writeWebClipboard(url);
      setCopied(true);
      clearTimeout(copiedTimer.current);
      copiedTimer.current = setTimeout(() => setCopied(false), 3000);
    } catch {
      app.doc.showStatus(t("common.copyLinkError"));
    }
  };

  const revoke = async (row) => {
    if (offline) {
      app.doc.showStatus(t("common.revokeLinksNeedCloud"));
      return;
    }
    const gen = app.generation();
    try {
      await cmd.revokeShareLink({ linkId: row.id });
      if (gen !== app.generation()) return;
      setLinks((l) => (l || []).filter((x) => x.id !== row.id));
      app.doc.showStatus("Link revogado.");
    } catch (err) {
      if (gen === app.generation()) app.doc.showStatus(errText(err));
    }
  };

  const footer =
    audience === "kelvovault" ? (
      <button
        type="button"
        class="wb-btn wb-btn-primary"
        onClick={() => {
          const e = entry;
          close();
          onUserShare(e);
        }}
      >
        {t("share.continueToUserShare")}
      </button>
    ) : (
      <button type="button" class="wb-btn wb-btn-primary" disabled={creating || offline} onClick={copyLink}>
        {creating ? <Spinner /> : <Icon name="Link" size={14} />} {copied ? t("common.copied") : t("share.copyLink")}
      </button>
    );

  return (
    <Dialog open={open} title={t("share.linkDialogTitle")} onClose={close} footer={offline ? null : footer} wide>
      {entry && (
        <div class="wb-dialog-form wb-dialog-wide">
          <EntryHeader entry={entry} />
          {offline ? (
            <p class="wb-muted">{t("common.offlineShareLinks")}</p>
          ) : (
            <>
              <label class="wb-form-field">
                <span>{t("share.availableTo")}</span>
                <select class="wb-input" value={audience} onChange={(e) => setAudience(e.currentTarget.value)}>
                  <option value="anyone">{t("share.anyoneWithLink")}</option>
                  <option value="kelvovault">{t("share.onlyKelvoVaultUser")}</option>
                </select>
              </label>
              {audience === "kelvovault" ? (
                <p class="wb-muted">{t("share.kelvoVaultUserHint")}</p>
              ) : (
                <>
                  <label class="wb-form-field">
                    <span>{t("share.linkExpiresAfter")}</span>
                    <select
                      class="wb-input"
                      value={String(days)}
                      onChange={(e) => {
                        setDays(Number(e.currentTarget.value));
                        setLink(null);
                      }}
                    >
                      <option value="1">{t("share.expires1Day")}</option>
                      <option value="7">{t("share.expires7Days")}</option>
                      <option value="14">{t("share.expires14Days")}</option>
                      <option value="30">{t("share.expires30Days")}</option>
                    </select>
                  </label>
                  <label class="wb-check">
                    <input
                      type="checkbox"
                      checked={oneTime}
                      onChange={(e) => {
                        setOneTime(e.currentTarget.checked);
                        setLink(null);
                      }}
                    />
                    <span>{t("share.oneTimeView")}</span>
                  </label>
                  {link && (
                    <div class="wb-link-box">
                      <div class="wb-field-label">Link</div>
                      <code class="wb-link-url">{link.url}</code>
                    </div>
                  )}
                  <div class="wb-field-label">{t("share.activeLinks")}</div>
                  {links === null ? (
                    <p class="wb-muted wb-small">{t("common.loadingShort")}</p>
                  ) : (
                    <ul class="wb-link-list">
                      {links.map((row) => (
                        <li key={row.id} class="wb-link-row">
                          <code>{String(row.id).slice(0, 8)}…</code>
                          <span class="wb-muted wb-small">
                            {row.claim_count ?? 0}/{Number(row.max_claims) === 0 ? "∞" : row.max_claims}
                          </span>
                          <button type="button" class="wb-btn wb-btn-small" onClick={() => revoke(row)}>
                            {t("common.revoke")}
                          </button>
                        </li>
                      ))}
                    </ul>
                  )}
                </>
              )}
            </>
          )}
        </div>
      )}
    </Dialog>
  );
}

export function QuickShareDialog({ app, entry, onClose }) {
  const offline = app.session.syncStatus === "offline";
  const [running, setRunning] = useState(false);
  const [url, setUrl] = useState("");
  const [copied, setCopied] = useState(false);
  useEffect(() => {
    setUrl("");
    setRunning(false);
    setCopied(false);
  }, [entry?.id]);

  const generate = async () => {
    if (offline) {
      app.doc.showStatus(t("common.createLinksNeedCloud"));
      return;
    }
    const gen = app.generation();
    setRunning(true);
    try {
      const { shareId, linkKey } = await cmd.createShareLink({
        entryId: entry.id,
        showUsername: true,
        showPassword: true,
        showUrl: true,
        showNotes: false,
        expiresInDays: 1,
        maxClaims: 1,
      });
      if (gen === app.generation()) setUrl(shareLinkUrl(serverUrl, shareId, linkKey));
    } catch (err) {
      if (gen === app.generation()) app.doc.showStatus(errText(err));
    } finally {
      setRunning(false);
    }
  };

  const copy = async () => {
    try {
      await writeWebClipboard(url);
      setCopied(true);
      setTimeout(() => setCopied(false), 3000);
    } catch {
      app.doc.showStatus(t("common.copyLinkError"));
    }
  };

  return (
    <Dialog
      open={!!entry}
      title="Compartilhamento rapido"
      onClose={onClose}
      footer={
        <button type="button" class="wb-btn" onClick={onClose}>
          {t("common.close")}
        </button>
      }
    >
      <div class="wb-dialog-form">
        <p class="wb-muted">{t("common.oneTimeLinkBody")}</p>
        {url ? (
          <div class="wb-secret-input">
            <input class="wb-input is-mono" readOnly value={url} />
            <button
              type="button"
              class="wb-icon-btn"
              title={t("common.copy")}
              aria-label={t("common.copy")}
              onClick={copy}
            >
              <Icon name={copied ? "Check" : "Copy"} size={15} />
            </button>
          </div>
        ) : (
          <button type="button" class="wb-btn wb-btn-primary" disabled={running || offline} onClick={generate}>
            {running && <Spinner />} {t("common.generateOneTimeLink")}
          </button>
        )}
      </div>
    </Dialog>
  );
}
