// @ts-check
// The item editor with the password generator. The draft lives in the root state so a lock
// clears it together with everything else.
import { useEffect, useState } from "preact/hooks";
import { t } from "../../shared/i18n.js";
import { cmd } from "../../shared/commands.js";
import { mapError } from "../../shared/errors.js";
import { Icon, inputType } from "../../shared/ui.jsx";
import { RevealButton, StrengthMeter } from "./parts.jsx";

const DEFAULT_OPTIONS = { length: 12, lower: true, upper: true, num: true, sym: true, minSym: 1 };
export const GENERATION_LOCKED = "Vault locked during password generation";

/** @param {{ value: any, onInput: (value: string) => void, placeholder?: string, id?: string, name?: string }} props */
function SecretInput({ value, onInput, placeholder, id, name }) {
  const [shown, setShown] = useState(false);
  return (
    <div class="wb-secret-input">
      <input
        id={id}
        name={name}
        class="wb-input is-mono"
        type={inputType(shown)}
        value={value}
        placeholder={placeholder}
        autoComplete="off"
        spellcheck={false}
        onInput={(ev) => onInput(ev.currentTarget.value)}
      />
      <RevealButton shown={shown} onToggle={() => setShown((x) => !x)} />
    </div>
  );
}

function Generator({ options, setOptions }) {
  const set = (patch) => setOptions({ ...options, ...patch });
  const box = (key, label) => (
    <label class="wb-check">
      <input type="checkbox" checked={options[key]} onChange={(ev) => set({ [key]: ev.currentTarget.checked })} />
      <span>{label}</span>
    </label>
  );
  return (
    <div class="wb-generator" data-testid="generator">
      <label class="wb-gen-length">
        <span>{options.length} caracteres</span>
        <input
          type="range"
          min={8}
          max={64}
          step={1}
          value={options.length}
          aria-label={t("common.passwordLength")}
          onInput={(ev) => {
            const length = Number(ev.currentTarget.value);
            set({ length, minSym: Math.min(options.minSym, length) });
          }}
        />
      </label>
      <div class="wb-gen-classes">
        {box("lower", "a-z")}
        {box("upper", "A-Z")}
        {box("num", "0-9")}
        {box("sym", "!@#")}
      </div>
      <label class="wb-gen-min">
        <span>Min. especiais</span>
        <input
          class="wb-input wb-input-small"
          type="number"
          min={0}
          max={options.length}
          value={options.minSym}
          disabled={!options.sym}
          onInput={(ev) => {
            const n = Math.max(0, Math.min(options.length, Math.floor(Number(ev.currentTarget.value) || 0)));
            set({ minSym: n });
          }}
        />
      </label>
    </div>
  );
}

export function Editor({ app, onSave }) {
  const s = app.selection;
  const draft = s.draft;
  const cat = draft.category;
  const [genOpen, setGenOpen] = useState(false);
  const [options, setOptionsState] = useState(DEFAULT_OPTIONS);
  const [error, setError] = useState("");

  // The generator closes whenever the mode or the category changes.
  useEffect(() => setGenOpen(false), [s.mode, cat]);

  const set = s.updateDraft;

  const generate = async (opts) => {
    const gen = app.generation();
    setError("");
    try {
      const password = await cmd.generatePassword({
        length: opts.length,
        upper: opts.upper,
        lower: opts.lower,
        num: opts.num,
        sym: opts.sym,
        minSym: opts.sym ? opts.minSym : 0,
      });
      if (gen !== app.generation()) throw GENERATION_LOCKED;
      set({ password: String(password) });
    } catch (err) {
      if (gen === app.generation()) setError(mapError(err));
    }
  };

  const setOptions = (next) => {
    setOptionsState(next);
    generate(next);
  };

  const onGenerate = () => {
    if (!genOpen) setGenOpen(true);
    generate(options);
  };

  const submit = (ev) => {
    ev.preventDefault();
    if (!draft.name.trim()) return;
    onSave(draft);
  };

  /** @type {(key: string, label: any, placeholder?: string, type?: any) => any} */
  const text = (key, label, placeholder, type = "text") => (
    <label class="wb-form-field">
      <span>{label}</span>
      <input
        class="wb-input"
        type={type}
        name={key}
        value={draft[key]}
        placeholder={placeholder}
        autoComplete="off"
        onInput={(ev) => set({ [key]: ev.currentTarget.value })}
      />
    </label>
  );
  const secret = (key, label, placeholder) => (
    <label class="wb-form-field">
      <span>{label}</span>
      <SecretInput name={key} value={draft[key]} placeholder={placeholder} onInput={(v) => set({ [key]: v })} />
    </label>
  );
  const area = (key, label) => (
    <label class="wb-form-field">
      <span>{label}</span>
      <textarea
        class="wb-input wb-textarea"
        name={key}
        rows={4}
        value={draft[key]}
        onInput={(ev) => set({ [key]: ev.currentTarget.value })}
      />
    </label>
  );

  return (
    <form class="wb-editor" onSubmit={submit} autoComplete="off">
      <header class="wb-editor-head">
        <h2>{t(s.mode === "edit" ? "common.editSecret" : "common.addSecret")}</h2>
        <p class="wb-muted">{t("common.fillFieldsOrGenerator")}</p>
      </header>
      <label class="wb-form-field">
        <span>Titulo</span>
        <input
          class="wb-input"
          name="name"
          required
          value={draft.name}
          onInput={(ev) => set({ name: ev.currentTarget.value })}
        />
      </label>
      <label class="wb-form-field">
        <span>Tipo</span>
        <select
          class="wb-input"
          name="category"
          value={cat}
          onChange={(ev) => set({ category: ev.currentTarget.value })}
        >
          <option value="Login">{t("common.loginPassword")}</option>
          <option value="Card">{t("common.card")}</option>
          <option value="Note">{t("common.secureNote")}</option>
          <option value="Identity">{t("common.identity")}</option>
        </select>
      </label>
      {(cat === "Login" || cat === "Card") &&
        text("username", t(cat === "Card" ? "common.cardholder" : "common.username"))}
      {cat === "Identity" && (
        <>
          {text("full_name", "Nome completo")}
          {text("email", "Email", "", "email")}
          {text("phone", t("common.phone"))}
          {secret("document_id", t("common.document"))}
          {area("address", "Endereco")}
        </>
      )}
      {cat === "Login" && (
        <div class="wb-form-field">
          <span>{t("common.password")}</span>
          <SecretInput
            name="password"
            value={draft.password}
            placeholder={t("common.enterOrGeneratePassword")}
            onInput={(v) => set({ password: v })}
          />
          {draft.password && <StrengthMeter password={draft.password} />}
          <button type="button" class="wb-btn wb-btn-small wb-gen-btn" onClick={onGenerate}>
            <Icon name="WandSparkles" size={14} /> {t("common.generatePassword")}
          </button>
          {genOpen && <Generator options={options} setOptions={setOptions} />}
        </div>
      )}
      {cat === "Card" && secret("password", t("common.cardNumber"))}
      {cat === "Login" && (
        <>
          {text("url", "Site (URL)", "https://")}
          {secret("totp_secret", t("common.totpSecret"), "Base32, e.g. JBSWY3DPEHPK3PXP")}
        </>
      )}
      {area("notes", t(cat === "Note" ? "common.secureNote" : "common.notes"))}
      {error && (
        <div class="wb-inline-error" role="alert">
          {error}
        </div>
      )}
      <footer class="wb-editor-foot">
        <button type="button" class="wb-btn" onClick={s.closeEditor}>
          {t("common.cancel")}
        </button>
        <button type="submit" class="wb-btn wb-btn-primary" data-testid="editor-save">
          {t("common.save")}
        </button>
      </footer>
    </form>
  );
}
