// @ts-check
// Project environments: named sets of variables a project runs with. The list carries names and
// flags only; a value crosses to the page when the user reveals or edits it, and is forgotten as
// soon as the window loses focus, the page hides, the selection or the document's environments
// change. A guard decides which answers still count, since these requests may overlap.
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { cmd } from "../../shared/commands.js";
import { mapError } from "../../shared/errors.js";
import { useLocale } from "../../shared/i18n.js";
import { Dialog, Icon, Spinner } from "../../shared/ui.jsx";
import { EnvironmentsArt } from "./EnvironmentsArt.jsx";
import {
  EXAMPLE_COMMAND,
  NAME_MAX,
  createGuard,
  environmentsRevision,
  mutationOf,
  pickSelection,
  runCommand,
} from "./environments.js";

const MASK = "••••••••";

function EnvironmentDialog({ dialog, busy, canSave, error, onChange, onCancel, onSubmit }) {
  const { t } = useLocale();
  const kind = dialog?.kind;
  // The multi-line editor stays open only for the variable it was opened on. Derived during
  // render rather than reset by an effect: an effect runs after the paint, so on a busy machine
  // it could close the editor the user had just opened.
  const shown = `${kind}\u0000${dialog?.name}`;
  const [multilineFor, setMultilineFor] = useState(null);
  const multiline = dialog != null && multilineFor === shown;
  if (!dialog) return <Dialog open={false} title="" onClose={onCancel} />;

  const titles = {
    create: "environments.create",
    rename: "environments.rename",
    delete: "environments.delete",
    unset: "environments.removeVariable",
    variable: dialog.existing ? "environments.editVariable" : "environments.addVariable",
  };
  const destructive = kind === "delete" || kind === "unset";
  const hasBreak = kind === "variable" && /[\r\n]/.test(dialog.value || "");
  const submit = (ev) => {
    ev.preventDefault();
    onSubmit();
  };
  const field = (key) => (ev) => onChange({ [key]: ev.currentTarget.value });

  return (
    <Dialog
      open
      title={t(titles[kind])}
      onClose={onCancel}
      footer={
        <>
          <button type="button" class="wb-btn" disabled={busy} onClick={onCancel}>
            {t("environments.cancel")}
          </button>
          <button
            type="submit"
            form="wb-env-dialog"
            class={`wb-btn ${destructive ? "wb-btn-danger" : "wb-btn-primary"}`}
            disabled={busy || !canSave}
            data-testid="env-dialog-save"
          >
            {destructive ? t("environments.confirmDelete") : t("environments.save")}
          </button>
        </>
      }
    >
      <form id="wb-env-dialog" class="wb-dialog-form" onSubmit={submit}>
        {(kind === "create" || kind === "rename") && (
          <label class="wb-form-field">
            <span>{t("environments.environmentName")}</span>
            <input
              class="wb-input"
              name="environmentName"
              required
              maxLength={NAME_MAX}
              value={dialog.name}
              onInput={field("name")}
              autocomplete="off"
              data-autofocus
            />
          </label>
        )}
        {kind === "delete" && <p>{t("environments.deleteConfirmation", { name: dialog.environmentName })}</p>}
        {kind === "unset" && <p>{t("environments.removeConfirmation", { name: dialog.name })}</p>}
        {kind === "variable" && (
          <>
            <label class="wb-form-field">
              <span>{t("environments.variableName")}</span>
              <input
                class="wb-input wb-mono-input"
                name="variableName"
                required
                pattern="[A-Za-z_][A-Za-z0-9_]*"
                readOnly={dialog.existing}
                value={dialog.name}
                onInput={field("name")}
                autocomplete="off"
                spellcheck={false}
                data-autofocus={dialog.existing ? undefined : true}
              />
            </label>
            <label class="wb-form-field">
              <span>{t("environments.value")}</span>
              {hasBreak && !multiline ? (
                <input class="wb-input wb-mono-input" name="variableValue" readOnly value={MASK} />
              ) : hasBreak ? (
                <textarea
                  class="wb-input wb-mono-input wb-env-textarea"
                  name="variableValue"
                  value={dialog.value}
                  onInput={field("value")}
                  spellcheck={false}
                />
              ) : (
                <input
                  class="wb-input wb-mono-input"
                  type="password"
                  name="variableValue"
                  value={dialog.value}
                  onInput={field("value")}
                  autocomplete="off"
                  spellcheck={false}
                  data-autofocus={dialog.existing ? true : undefined}
                />
              )}
            </label>
            {hasBreak && (
              <button
                type="button"
                class="wb-btn wb-btn-small"
                onClick={() => setMultilineFor(multiline ? null : shown)}
              >
                {multiline ? t("environments.hideMultiline") : t("environments.editMultiline")}
              </button>
            )}
            <label class="wb-check-row">
              <input
                type="checkbox"
                name="masked"
                checked={!!dialog.masked}
                onChange={(ev) => onChange({ masked: ev.currentTarget.checked })}
              />
              <span>{t("environments.maskCheckbox")}</span>
            </label>
            <p class="wb-muted">{t("environments.literalHelp")}</p>
          </>
        )}
        {error && (
          <p class="wb-inline-error" role="alert" data-testid="env-dialog-error">
            {error}
          </p>
        )}
      </form>
    </Dialog>
  );
}

export function EnvironmentsScreen({ app }) {
  const { t } = useLocale();
  const guard = useMemo(createGuard, []);
  const [envs, setEnvs] = useState(/** @type {any[]} */ ([]));
  const [context, setContext] = useState(/** @type {any} */ (null));
  const [selectedId, setSelectedId] = useState(/** @type {string | null} */ (null));
  const [loaded, setLoaded] = useState(false);
  const [loading, setLoading] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const [status, setStatus] = useState("");
  const [revealed, setRevealed] = useState(/** @type {{name: string, value: string} | null} */ (null));
  const [dialog, setDialog] = useState(/** @type {any} */ (null));
  const [dialogError, setDialogError] = useState("");
  const busyRef = useRef(false);

  const setBusyFlag = (value) => {
    busyRef.current = value;
    setBusy(value);
  };
  const closeDialog = () => {
    setDialog(null);
    setDialogError("");
  };

  const load = async (wanted) => {
    const captured = guard.capture();
    const n = guard.startLoad();
    const wantedStill = () => guard.accepts(captured) && guard.latestLoad(n);
    setLoading(true);
    try {
      const answer = await cmd.listProjectEnvironments();
      if (!wantedStill()) return;
      const list = Array.isArray(answer?.environments) ? answer.environments : [];
      setContext(answer?.session_context ?? null);
      setEnvs(list);
      setSelectedId((current) => pickSelection(list, wanted, current));
      setError("");
      setLoaded(true);
    } catch (err) {
      if (wantedStill()) setError(mapError(err));
    } finally {
      if (wantedStill()) setLoading(false);
    }
  };

  useEffect(() => {
    guard.setMounted(true);
    return () => guard.setMounted(false);
  }, [guard]);

  // A changed document (or the first showing) reloads the list with a fresh session context.
  const revision = environmentsRevision(app.doc.vault.environment_revisions);
  useEffect(() => {
    guard.invalidate();
    setRevealed(null);
    closeDialog();
    setContext(null);
    load(null);
    // eslint-disable-next-line react-hooks/exhaustive-deps -- the revision alone decides
  }, [revision]);

  // Leaving the window or hiding the page forgets a revealed value and any open dialog.
  useEffect(() => {
    const forget = () => {
      guard.invalidate();
      setRevealed(null);
      setDialog(null);
      setDialogError("");
      setLoading(false);
    };
    const onVisibility = () => {
      if (document.visibilityState === "hidden") forget();
    };
    window.addEventListener("blur", forget);
    document.addEventListener("visibilitychange", onVisibility);
    return () => {
      window.removeEventListener("blur", forget);
      document.removeEventListener("visibilitychange", onVisibility);
    };
  }, [guard]);

  const selected = envs.find((e) => e.id === selectedId) || null;
  const variables = Array.isArray(selected?.variables) ? selected.variables : [];

  const choose = (id) => {
    guard.invalidate();
    setSelectedId(id);
    setRevealed(null);
    closeDialog();
    setError("");
    setStatus("");
    setLoading(false);
  };

  const reveal = async (variable, forEdit) => {
    if (!selected || busyRef.current || !context) return;
    if (!forEdit && revealed && revealed.name === variable.name) {
      setRevealed(null);
      return;
    }
    const captured = guard.capture();
    setBusyFlag(true);
    try {
      const value = await cmd.revealEnvironmentVariable({
        id: selected.id,
        name: variable.name,
        expectedSession: context,
      });
      if (!guard.accepts(captured)) return;
      const text = typeof value === "string" ? value : "";
      if (forEdit) {
        setRevealed(null);
        setDialogError("");
        setDialog({
          kind: "variable",
          id: selected.id,
          name: variable.name,
          value: text,
          masked: variable.masked,
          existing: true,
        });
      } else {
        setRevealed({ name: variable.name, value: text });
      }
    } catch (err) {
      if (guard.accepts(captured)) setError(mapError(err));
    } finally {
      setBusyFlag(false);
    }
  };

  const open = (next) => {
    setDialogError("");
    setDialog(next);
  };

  const submit = async () => {
    if (!dialog || busyRef.current || !context) return;
    const input = mutationOf(dialog);
    if (!input) return;
    if ("error" in input) {
      setDialogError(t(input.error));
      return;
    }
    const captured = guard.capture();
    const deleting = dialog.kind === "delete";
    setBusyFlag(true);
    try {
      const answer = await cmd.mutateProjectEnvironment({ input, expectedSession: context });
      const createdId = answer?.environment_id || null;
      if (guard.accepts(captured)) {
        closeDialog();
        setRevealed(null);
        if (createdId) setSelectedId(createdId);
        setStatus(deleting ? t("environments.deleted") : t("environments.saved"));
      }
      await app.doc.refreshVault();
      await load(createdId);
    } catch (err) {
      if (guard.accepts(captured)) setDialogError(mapError(err));
    } finally {
      setBusyFlag(false);
    }
  };

  const cancel = () => {
    if (busyRef.current) return;
    guard.invalidate();
    closeDialog();
    setRevealed(null);
    setError("");
  };

  const copyCommand = async () => {
    if (!selected) return;
    try {
      await cmd.writeClipboard({ text: runCommand(selected.id) });
      setStatus(t("environments.commandCopied"));
    } catch (err) {
      setError(err instanceof Error ? err.message : mapError(err));
    }
  };

  const showEmpty = loaded && context && envs.length === 0;
  return (
    <section class="wb-tool-screen wb-environments" data-testid="environments-screen">
      <header class="wb-tool-head">
        <div>
          <span class="wb-env-kicker">
            <Icon name="Terminal" size={13} /> bm run
          </span>
          <h1>{t("environments.title")}</h1>
          <p class="wb-muted">{t("environments.description")}</p>
        </div>
        <button
          type="button"
          class="wb-btn wb-btn-primary"
          data-testid="env-create"
          disabled={busy || !context}
          onClick={() => open({ kind: "create", name: "" })}
        >
          <Icon name="Plus" size={14} /> {t("environments.create")}
        </button>
      </header>
      {error && (
        <p class="wb-inline-error" role="alert" data-testid="env-error">
          {error}
        </p>
      )}
      {status && (
        <p class="wb-inline-note" role="status" data-testid="env-status">
          {status}
        </p>
      )}
      {showEmpty ? (
        <div class="wb-env-empty">
          <EnvironmentsArt />
          <h2>{t("environments.emptyTitle")}</h2>
          <p class="wb-muted">{t("environments.emptyDescription")}</p>
          <button
            type="button"
            class="wb-btn wb-btn-primary"
            data-testid="env-create-empty"
            disabled={busy || !context}
            onClick={() => open({ kind: "create", name: "" })}
          >
            <Icon name="Plus" size={14} /> {t("environments.create")}
          </button>
        </div>
      ) : (
        <div class="wb-env-layout">
          <nav class="wb-env-list" aria-label={t("environments.listLabel")}>
            <div class="wb-section-row">
              <span class="wb-field-label">{t("environments.listLabel")}</span>
              <button
                type="button"
                class="wb-icon-btn"
                title={t("environments.refresh")}
                aria-label={t("environments.refresh")}
                onClick={() => load(null)}
              >
                <Icon name="RefreshCw" size={14} class={loading ? "animate-spin" : ""} />
              </button>
            </div>
            {envs.map((e) => (
              <button
                type="button"
                key={e.id}
                class={`wb-env-row ${e.id === selectedId ? "is-active" : ""}`}
                data-env-id={e.id}
                aria-current={e.id === selectedId ? "true" : undefined}
                onClick={() => choose(e.id)}
              >
                <span class="wb-env-name">{e.name}</span>
                <span class="wb-muted">
                  {t("environments.variableCount", { count: Array.isArray(e.variables) ? e.variables.length : 0 })}
                </span>
              </button>
            ))}
          </nav>
          {selected ? (
            <div class="wb-env-detail" data-testid="env-detail">
              <div class="wb-env-detail-head">
                <div>
                  <h2>{selected.name}</h2>
                  <code class="wb-mono">{selected.id}</code>
                </div>
                <div class="wb-tool-row">
                  <button
                    type="button"
                    class="wb-btn wb-btn-small"
                    disabled={busy}
                    onClick={() => open({ kind: "rename", id: selected.id, name: selected.name })}
                  >
                    <Icon name="Pencil" size={13} /> {t("environments.rename")}
                  </button>
                  <button
                    type="button"
                    class="wb-btn wb-btn-small"
                    disabled={busy}
                    onClick={() => open({ kind: "delete", id: selected.id, environmentName: selected.name })}
                  >
                    <Icon name="Trash" size={13} /> {t("environments.delete")}
                  </button>
                </div>
              </div>
              <div class="wb-env-command">
                <code data-testid="env-command">{`bm run --environment ${selected.id} -- ${EXAMPLE_COMMAND}`}</code>
                <button type="button" class="wb-btn wb-btn-small" onClick={copyCommand}>
                  <Icon name="Copy" size={13} /> {t("environments.copyCommand")}
                </button>
              </div>
              <div class="wb-section-row">
                <h3>{t("environments.variables")}</h3>
                <button
                  type="button"
                  class="wb-btn wb-btn-small"
                  data-testid="env-add-variable"
                  disabled={busy}
                  onClick={() =>
                    open({ kind: "variable", id: selected.id, name: "", value: "", masked: true, existing: false })
                  }
                >
                  <Icon name="Plus" size={13} /> {t("environments.addVariable")}
                </button>
              </div>
              {variables.length === 0 ? (
                <p class="wb-muted">{t("environments.noVariables")}</p>
              ) : (
                <table class="wb-env-table">
                  <thead>
                    <tr>
                      <th>{t("environments.variableName")}</th>
                      <th>{t("environments.value")}</th>
                      <th>{t("environments.outputMask")}</th>
                      <th>
                        <span class="sr-only">{t("environments.actions")}</span>
                      </th>
                    </tr>
                  </thead>
                  <tbody>
                    {variables.map((v) => {
                      const shown = revealed && revealed.name === v.name;
                      return (
                        <tr key={v.name} data-variable={v.name}>
                          <td class="wb-mono">{v.name}</td>
                          <td class="wb-env-value" data-testid="env-value">
                            {shown ? revealed.value : MASK}
                          </td>
                          <td>
                            <span class={`wb-env-badge ${v.masked ? "is-masked" : ""}`}>
                              {v.masked ? t("environments.masked") : t("environments.visibleOutput")}
                            </span>
                          </td>
                          <td class="wb-env-actions">
                            <button
                              type="button"
                              class="wb-icon-btn"
                              data-action="reveal"
                              title={shown ? t("environments.hideValue") : t("environments.revealValue")}
                              aria-label={shown ? t("environments.hideValue") : t("environments.revealValue")}
                              aria-pressed={shown ? "true" : "false"}
                              disabled={busy || !context}
                              onClick={() => reveal(v, false)}
                            >
                              <Icon name={shown ? "EyeOff" : "Eye"} size={15} />
                            </button>
                            <button
                              type="button"
                              class="wb-icon-btn"
                              data-action="edit"
                              title={t("environments.editVariable")}
                              aria-label={t("environments.editVariable")}
                              disabled={busy || !context}
                              onClick={() => reveal(v, true)}
                            >
                              <Icon name="Pencil" size={15} />
                            </button>
                            <button
                              type="button"
                              class="wb-icon-btn"
                              data-action="remove"
                              title={t("environments.removeVariable")}
                              aria-label={t("environments.removeVariable")}
                              disabled={busy}
                              onClick={() => open({ kind: "unset", id: selected.id, name: v.name })}
                            >
                              <Icon name="Trash" size={15} />
                            </button>
                          </td>
                        </tr>
                      );
                    })}
                  </tbody>
                </table>
              )}
              <p class="wb-muted wb-env-help">{t("environments.maskHelp")}</p>
            </div>
          ) : (
            loading && (
              <div class="wb-env-loading">
                <Spinner size={18} /> {t("environments.loading")}
              </div>
            )
          )}
        </div>
      )}
      <EnvironmentDialog
        dialog={dialog}
        busy={busy}
        canSave={!!context}
        error={dialogError}
        onChange={(change) => setDialog((d) => (d ? { ...d, ...change } : d))}
        onCancel={cancel}
        onSubmit={submit}
      />
    </section>
  );
}
