// @ts-check
// The environments screen's rules that need no DOM: the document's revision fingerprint, which
// answers still count, the selection after a load, and the checks made before a command.

const VARIABLE_NAME = /^[A-Za-z_][A-Za-z0-9_]*$/;
const UUID = /^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$/;

// The project command the copied line starts.
export const EXAMPLE_COMMAND = "npm run dev";
export const NAME_MAX = 160;

/** The fingerprint of the document's environments: "{id}:{updated_at}" sorted, joined by "|". */
export function environmentsRevision(revisions) {
  if (!Array.isArray(revisions)) return "";
  const text = (v) => (v == null ? "" : String(v));
  return revisions
    .map((r) => `${text(r?.id)}:${text(r?.updated_at)}`)
    .sort()
    .join("|");
}

export const isVariableName = (name) => typeof name === "string" && VARIABLE_NAME.test(name);
export const isEnvironmentId = (id) => typeof id === "string" && UUID.test(id);

/** The command line that runs a project with an environment; throws for an id that is no UUID. */
export function runCommand(id) {
  if (!isEnvironmentId(id)) throw new Error("Invalid environment ID");
  return `bm run --environment ${id} -- ${EXAMPLE_COMMAND}`;
}

/** The id to select after a load: the wanted one, else the current one, else the first, else null. */
export function pickSelection(list, wanted, current) {
  const has = (id) => !!id && list.some((e) => e.id === id);
  if (has(wanted)) return wanted;
  if (has(current)) return current;
  return list.length > 0 ? list[0].id : null;
}

/**
 * The request of a dialog's submit, or {error} for a variable the page refuses, or null for a
 * create without a name. `form` holds the dialog's kind and fields.
 */
export function mutationOf(form) {
  switch (form.kind) {
    case "create": {
      const name = String(form.name ?? "").trim();
      return name ? { operation: "create", name } : null;
    }
    case "rename":
      return { operation: "rename", id: form.id, name: String(form.name ?? "").trim() };
    case "delete":
      return { operation: "delete", id: form.id };
    case "unset":
      return { operation: "unset", id: form.id, name: form.name };
    case "variable": {
      const value = String(form.value ?? "");
      if (!isVariableName(form.name) || value.includes("\0")) return { error: "environments.invalidVariable" };
      return { operation: "set", id: form.id, name: form.name, value, masked: !!form.masked };
    }
    default:
      return null;
  }
}

/**
 * Which answers the screen still wants. An answer counts only while the screen is mounted and no
 * event (a blur, another selection, a changed document) invalidated the generation it captured;
 * a list load also only while no newer load started.
 */
export function createGuard() {
  let generation = 0;
  let requests = 0;
  let mounted = true;
  return {
    capture: () => generation,
    invalidate: () => {
      generation += 1;
    },
    accepts: (captured) => mounted && captured === generation,
    startLoad: () => {
      requests += 1;
      return requests;
    },
    latestLoad: (n) => n === requests,
    setMounted: (value) => {
      mounted = value;
      generation += 1;
    },
  };
}
