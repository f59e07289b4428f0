// @ts-check
// Personal vaults: create one, move an entry between them.
import { useEffect, useState } from "preact/hooks";
import { t } from "../../shared/i18n.js";
import { Dialog } from "../../shared/ui.jsx";
import { newEntryId } from "../../shared/vault.js";
import { isBuiltinVaultName } from "./list.js";
import { createVault, moveEntry } from "./ops.js";

const KIND_LABEL = { personal: "common.personal", work: "common.work", dev: "common.dev", custom: "common.custom" };

export const vaultLabel = (v) => (isBuiltinVaultName(v.name) ? t("vault.personalDefault") : v.name);

export function CreateVaultDialog({ app, open, onClose }) {
  const [kind, setKind] = useState("work");
  const [name, setName] = useState("");
  useEffect(() => {
    if (open) {
      setKind("work");
      setName("");
    }
  }, [open]);
  const submit = (ev) => {
    ev.preventDefault();
    const made = createVault(app.doc.currentVault(), { name, kind, newId: newEntryId() });
    if (!made) return;
    app.selection.openVault(made.id);
    onClose();
    if (made.doc) app.doc.saveVault(made.doc);
  };
  return (
    <Dialog
      open={open}
      title={t("common.createPersonalEnvironment")}
      onClose={onClose}
      footer={
        <>
          <button type="button" class="wb-btn" onClick={onClose}>
            {t("common.cancel")}
          </button>
          <button type="submit" form="wb-create-vault" class="wb-btn wb-btn-primary">
            {t("common.create")}
          </button>
        </>
      }
    >
      <form id="wb-create-vault" class="wb-dialog-form" onSubmit={submit}>
        <p class="wb-muted">{t("common.personalEnvDescription")}</p>
        <label class="wb-form-field">
          <span>{t("common.environmentKind")}</span>
          <select class="wb-input" value={kind} onChange={(e) => setKind(e.currentTarget.value)}>
            <option value="work">{t("common.work")}</option>
            <option value="dev">{t("common.dev")}</option>
            <option value="custom">{t("common.custom")}</option>
          </select>
        </label>
        <label class="wb-form-field">
          <span>{t("common.environmentName")}</span>
          <input
            class="wb-input"
            name="vaultName"
            required
            placeholder={t("common.envNamePlaceholder")}
            value={name}
            onInput={(e) => setName(e.currentTarget.value)}
          />
        </label>
      </form>
    </Dialog>
  );
}

export function MoveDialog({ app, entry, onClose }) {
  const vaults = (app.doc.vault.vaults || []).filter((v) => !v.deleted_at);
  const [target, setTarget] = useState(entry?.vault_id || "personal");
  useEffect(() => setTarget(entry?.vault_id || "personal"), [entry?.id, entry?.vault_id]);
  const submit = (ev) => {
    ev.preventDefault();
    const next = moveEntry(app.doc.currentVault(), entry.id, target);
    onClose();
    if (next) app.doc.saveVault(next);
  };
  return (
    <Dialog
      open={!!entry}
      title={t("common.moveToPersonalEnv")}
      onClose={onClose}
      footer={
        <>
          <button type="button" class="wb-btn" onClick={onClose}>
            {t("common.cancel")}
          </button>
          <button type="submit" form="wb-move" class="wb-btn wb-btn-primary">
            Mover item
          </button>
        </>
      }
    >
      {entry && (
        <form id="wb-move" class="wb-dialog-form" onSubmit={submit}>
          <p class="wb-muted">{t("common.moveEntryToEnv", { name: entry.name })}</p>
          <label class="wb-form-field">
            <span>{t("common.destinationEnvironment")}</span>
            <select class="wb-input" value={target} onChange={(e) => setTarget(e.currentTarget.value)}>
              {vaults.map((v) => (
                <option key={v.id} value={v.id}>
                  {vaultLabel(v)} ({t(KIND_LABEL[v.kind] || "common.custom")})
                </option>
              ))}
            </select>
          </label>
        </form>
      )}
    </Dialog>
  );
}
