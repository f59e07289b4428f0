// @ts-check
// How an agent's request is shown for approval: exactly what will run. Each argument is its own
// word, quoted when it holds anything beyond plain characters, so spaces and empty arguments
// show; characters that change or hide what is read (controls, direction changes, zero-width
// and other invisible characters, unusual spaces) are shown as escapes.

// Characters written as an escape rather than drawn. U+0020 is the one space drawn as itself.
const HIDDEN = /[\p{Cc}\p{Cf}\p{Zl}\p{Zp}\p{Zs}\p{Cs}\p{Co}\p{Cn}\p{Default_Ignorable_Code_Point}\p{Bidi_Control}]/gu;

// An argument of only these needs no quotes: what the eye reads cannot be mistaken.
const PLAIN = /^[A-Za-z0-9_@%+=:,./-]+$/;

const NAMED = { "\n": "\\n", "\t": "\\t", "\r": "\\r" };

function hex(code, width) {
  return code.toString(16).toUpperCase().padStart(width, "0");
}

function escapeChar(ch) {
  if (ch === " ") return ch;
  if (NAMED[ch]) return NAMED[ch];
  const code = /** @type {number} */ (ch.codePointAt(0));
  if (code <= 0xff) return `\\x${hex(code, 2)}`;
  if (code <= 0xffff) return `\\u${hex(code, 4)}`;
  return `\\u{${hex(code, 1)}}`;
}

/** A text with every hidden character shown as its escape (a backslash itself stays as it is). */
export function visibleText(value) {
  return String(value ?? "").replace(HIDDEN, escapeChar);
}

/** One argument as it is shown: bare when plain, else in double quotes with `"` and `\` escaped. */
export function quoteArg(value) {
  const text = String(value ?? "");
  if (PLAIN.test(text)) return text;
  return `"${text.replace(/["\\]/g, "\\$&").replace(HIDDEN, escapeChar)}"`;
}

/** The program and its arguments, each quoted on its own, joined by single spaces. */
export function commandLine(request) {
  const args = Array.isArray(request?.args) ? request.args : [];
  return [request?.command ?? "", ...args].map(quoteArg).join(" ");
}

/**
 * The request's extra environment variables: each name with the secret reference its value
 * names, or `ref: null` when the agent gave a literal value (which is never shown: it may be a
 * secret). Names come from "env_keys"; "env_refs" carries the references.
 * @returns {{ name: string, ref: string | null }[]}
 */
export function envVariables(request) {
  const names = Array.isArray(request?.env_keys) ? request.env_keys : [];
  const refs = request?.env_refs && typeof request.env_refs === "object" ? request.env_refs : {};
  return names.map((name) => {
    const ref = Object.prototype.hasOwnProperty.call(refs, name) ? refs[name] : null;
    return {
      name: quoteArg(name),
      ref: typeof ref === "string" && ref.startsWith("kelvo://") ? quoteArg(ref) : null,
    };
  });
}
