// @ts-check
// CSV import: read locally, preview the counts, append every kept row in one save.
import { useEffect, useRef, useState } from "preact/hooks";
import { t } from "../../shared/i18n.js";
import { FileUp } from "lucide";
import { Dialog, Icon } from "../../shared/ui.jsx";
import { newEntryId, nowText } from "../../shared/vault.js";
import { isActive } from "./list.js";
import { entryFromItem, previewCsv } from "./csv.js";

const SOURCES = ["CSV generico", "Bitwarden", "LastPass", "1Password"];

function readText(file) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result ?? ""));
    reader.onerror = () => reject(reader.error?.message || "read error");
    reader.readAsText(file);
  });
}

export function ImportDialog({ app, open, onClose }) {
  const [source, setSource] = useState(SOURCES[0]);
  const [preview, setPreview] = useState(null);
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const input = useRef(null);

  useEffect(() => {
    if (open) {
      setPreview(null);
      setError("");
      setBusy(false);
    }
  }, [open]);

  const onFile = async (ev) => {
    const el = ev.currentTarget;
    const file = el.files && el.files[0];
    if (!file) return;
    const gen = app.generation();
    setBusy(true);
    setError("");
    try {
      const text = await readText(file);
      if (gen !== app.generation()) return;
      setPreview(previewCsv(text, (app.doc.currentVault().entries || []).filter(isActive)));
    } catch (err) {
      if (gen !== app.generation()) return;
      setPreview(null);
      setError(`Importacao invalida: ${String(err?.message ?? err)}`);
    } finally {
      el.value = "";
      setBusy(false);
    }
  };

  const doImport = async () => {
    if (!preview || preview.items.length === 0) return;
    const vault = app.doc.currentVault();
    const now = nowText();
    const fresh = preview.items.map((item) =>
      entryFromItem(item, { id: newEntryId(), vaultId: app.selection.activeVaultId, now }),
    );
    const next = { ...vault, entries: [...vault.entries, ...fresh] };
    setBusy(true);
    onClose();
    const ok = await app.doc.saveVault(next);
    if (ok) app.doc.showStatus(t("common.itemsImported", { count: fresh.length }));
  };

  return (
    <Dialog
      open={open}
      title={t("common.importPasswordManagerCsv")}
      onClose={onClose}
      footer={
        <>
          <button type="button" class="wb-btn" onClick={onClose}>
            {t("common.cancel")}
          </button>
          <button
            type="button"
            class="wb-btn wb-btn-primary"
            data-testid="import-items"
            disabled={busy || !preview || preview.items.length === 0}
            onClick={doImport}
          >
            {t("common.importItems")}
          </button>
        </>
      }
    >
      <div class="wb-dialog-form">
        <p class="wb-muted">O arquivo e lido localmente neste dispositivo e salvo dentro do vault criptografado.</p>
        <label class="wb-form-field">
          <span>Origem</span>
          <select class="wb-input" value={source} onChange={(e) => setSource(e.currentTarget.value)}>
            {SOURCES.map((x) => (
              <option key={x} value={x}>
                {x}
              </option>
            ))}
          </select>
        </label>
        <input
          ref={input}
          type="file"
          accept=".csv,text/csv"
          class="wb-file-input"
          data-testid="import-file"
          onChange={onFile}
        />
        <button type="button" class="wb-btn" onClick={() => input.current?.click()}>
          <Icon name={FileUp} size={15} /> Selecionar CSV
        </button>
        {error && (
          <div class="wb-inline-error" role="alert">
            {error}
          </div>
        )}
        {preview && (
          <div class="wb-import-preview" data-testid="import-preview">
            <div class="wb-field-label">{t("common.importPreview")}</div>
            <p>
              {t("common.importValidRows", { valid: preview.valid, total: preview.total })}
              {` ${preview.ignored} ignorados. ${preview.duplicates} possiveis duplicados.`}
            </p>
          </div>
        )}
      </div>
    </Dialog>
  );
}
