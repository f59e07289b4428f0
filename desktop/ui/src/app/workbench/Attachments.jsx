// @ts-check
// Encrypted attachments of an entry: quota, list, upload, download and delete through the native
// commands. The quota answer is shared by the whole page for 15 seconds.
import { useCallback, useEffect, useState } from "preact/hooks";
import { t } from "../../shared/i18n.js";
import { cmd, openDialog, saveDialog } from "../../shared/commands.js";
import { mapError } from "../../shared/errors.js";
import { Icon, Spinner } from "../../shared/ui.jsx";
import { formatSize } from "./list.js";
import { cssVars } from "./parts.jsx";

const QUOTA_TTL_MS = 15000;
let quotaCache = null; // {value, at}

// The display name is synced from other devices: only its last part may name the proposed file,
// never a folder to save into.
function baseName(name) {
  const last =
    String(name || "")
      .split(/[\\/]/)
      .pop() || "";
  return last === "." || last === ".." || last === "" ? "attachment" : last;
}

async function fetchQuota(force) {
  if (!force && quotaCache && Date.now() - quotaCache.at < QUOTA_TTL_MS) return quotaCache.value;
  const value = await cmd.getAttachmentQuota();
  quotaCache = { value, at: Date.now() };
  return value;
}

export function Attachments({ app, entry }) {
  const refs = (app.doc.vault.attachment_refs || []).filter((r) => r && r.entry_id === entry.id && !r.deleted_at);
  const [quota, setQuota] = useState(null);
  const [loadingQuota, setLoadingQuota] = useState(false);
  const [error, setError] = useState("");
  const [uploading, setUploading] = useState(false);
  const [busy, setBusy] = useState({}); // attachment id -> true

  const { generation } = app;
  const loadQuota = useCallback(
    async (force) => {
      const gen = generation();
      setLoadingQuota(true);
      try {
        const q = await fetchQuota(force);
        if (gen === generation()) setQuota(q);
      } catch (err) {
        if (gen === generation()) setError(mapError(err));
      } finally {
        setLoadingQuota(false);
      }
    },
    [generation],
  );

  useEffect(() => {
    setError("");
    loadQuota(false);
  }, [entry.id, loadQuota]);

  const upload = async () => {
    setError("");
    const gen = app.generation();
    try {
      const picked = await openDialog({ title: t("dialog.selectAttachment"), multiple: false, directory: false });
      const filePath = Array.isArray(picked) ? picked[0] : picked;
      if (!filePath) return;
      setUploading(true);
      await cmd.uploadEntryAttachment({ entryId: entry.id, filePath });
      if (gen !== app.generation()) return;
      await app.doc.refreshVault();
      await loadQuota(true);
    } catch (err) {
      if (gen === app.generation()) setError(mapError(err));
    } finally {
      setUploading(false);
    }
  };

  const withRow = async (ref, run) => {
    setError("");
    const gen = app.generation();
    setBusy((b) => ({ ...b, [ref.id]: true }));
    try {
      await run();
    } catch (err) {
      if (gen === app.generation()) setError(mapError(err));
    } finally {
      setBusy((b) => ({ ...b, [ref.id]: false }));
    }
  };

  const download = (ref) =>
    withRow(ref, async () => {
      const destinationPath = await saveDialog({
        title: t("dialog.saveAttachment"),
        defaultPath: baseName(ref.display_name),
      });
      if (!destinationPath) return;
      await cmd.downloadEntryAttachment({ attachmentId: ref.id, destinationPath });
    });

  const remove = (ref) =>
    withRow(ref, async () => {
      const gen = app.generation();
      await cmd.deleteEntryAttachment({ attachmentId: ref.id });
      if (gen !== app.generation()) return;
      await app.doc.refreshVault();
      await loadQuota(true);
    });

  const canUpload = quota ? quota.can_upload !== false : true;
  const used = Number(quota?.used_bytes) || 0;
  const limit = Number(quota?.limit_bytes) || 0;
  const percent = limit > 0 ? Math.min(100, Math.round((used / limit) * 100)) : 0;

  return (
    <div class="wb-attachments">
      <div class="wb-attach-head">
        <div>
          <div class="wb-attach-title">{t("common.encryptedAttachments")}</div>
          <div class="wb-muted wb-small">Arquivos cifrados localmente; o servidor guarda apenas ciphertext.</div>
        </div>
        <button type="button" class="wb-btn wb-btn-small" disabled={uploading || !canUpload} onClick={upload}>
          {uploading ? <Spinner /> : <Icon name="Paperclip" size={14} />} Anexar
        </button>
      </div>
      {loadingQuota && !quota ? (
        <div class="wb-muted wb-small">
          <Spinner /> {t("common.updatingQuota")}
        </div>
      ) : quota ? (
        <div class={`wb-quota ${canUpload ? "" : "is-full"}`}>
          <div class="wb-small">
            {formatSize(used)} / {formatSize(limit)}
          </div>
          <div class="wb-quota-bar">
            <span ref={cssVars({ "--wb-fill": `${percent}%` })} />
          </div>
          {!canUpload && (
            <div class="wb-small wb-danger-text">
              Cota atingida. Downloads continuam disponiveis; novos uploads ficam bloqueados.
            </div>
          )}
        </div>
      ) : null}
      {error && (
        <div class="wb-inline-error" role="alert">
          {error}
        </div>
      )}
      {refs.length === 0 ? (
        <p class="wb-muted wb-small">{t("common.noAttachments")}</p>
      ) : (
        <ul class="wb-attach-list">
          {refs.map((ref) => (
            <li key={ref.id} class="wb-attach-row">
              <Icon name="File" size={15} />
              <span class="wb-attach-name">{ref.display_name}</span>
              <span class="wb-muted wb-small">{formatSize(ref.ciphertext_size_bytes)}</span>
              <button
                type="button"
                class="wb-icon-btn"
                title="Baixar"
                aria-label="Baixar"
                disabled={busy[ref.id]}
                onClick={() => download(ref)}
              >
                {busy[ref.id] ? <Spinner /> : <Icon name="Download" size={15} />}
              </button>
              <button
                type="button"
                class="wb-icon-btn"
                title={t("common.delete")}
                aria-label={t("common.delete")}
                disabled={busy[ref.id]}
                onClick={() => remove(ref)}
              >
                {busy[ref.id] ? <Spinner /> : <Icon name="Trash2" size={15} />}
              </button>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
