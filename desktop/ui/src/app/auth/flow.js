// @ts-check
// Pure pieces of the sign-in flows, kept apart from the components so they can be tested alone.

// A pasted pairing payload: the JSON object the other device shows ({"pairing_id", "pairing_secret", …})
// or, failing that, the whole text as the id.
export function parsePairingPayload(text) {
  const raw = typeof text === "string" ? text.trim() : "";
  if (!raw) return { pairingId: "", pairingSecret: "" };
  if (raw.startsWith("{")) {
    try {
      const value = JSON.parse(raw);
      if (value && typeof value === "object" && !Array.isArray(value)) {
        const text = (v) => (typeof v === "string" ? v.trim() : v == null ? "" : String(v).trim());
        return { pairingId: text(value.pairing_id), pairingSecret: text(value.pairing_secret) };
      }
    } catch {
      // Not JSON: taken whole as the id below.
    }
  }
  return { pairingId: raw, pairingSecret: "" };
}

export const LOCAL_VAULT_BLOCKED = "LOCAL_VAULT_BLOCKED:";

const SESSION_LOST_ON_UNLOCK =
  /device is not ready|no registered session|no local credential|nao tem a Secret Key salva/i;
const SESSION_EXPIRED = /cloud session expired|token refresh failed/i;

// What a failed sign-in does to the page: the blocked-vault box, back to the login tab, or the
// mapped message.
export function classifySignInError(mode, error) {
  const text = typeof error === "string" ? error : String(error?.message ?? error ?? "");
  if (mode === "unlock") {
    const at = text.indexOf(LOCAL_VAULT_BLOCKED);
    if (at >= 0) return { kind: "blocked", reason: text.slice(at + LOCAL_VAULT_BLOCKED.length).trim() };
  }
  if (
    (mode === "unlock" && SESSION_LOST_ON_UNLOCK.test(text)) ||
    ((mode === "unlock" || mode === "login") && SESSION_EXPIRED.test(text))
  ) {
    return { kind: "sessionLost" };
  }
  return { kind: "mapped", text };
}

// Errors after which waiting longer for the other device cannot help.
export function pairingWaitIsOver(error) {
  const text = String(error ?? "").toLowerCase();
  return text.includes("expired") || text.includes("consumed") || text.includes("missing pairing");
}

export const PAIRING_POLL_ATTEMPTS = 60;
export const PAIRING_POLL_INTERVAL_MS = 2000;

// The Recovery Kit's proposed file name.
export function recoveryKitFileName(email) {
  // The address only names the file; a separator in it must not pick another folder.
  const who = typeof email === "string" && email.trim() ? email.trim().replace(/[/\\]/g, "_") : "account";
  return `kelvovault-recovery-kit-${who}.html`;
}
