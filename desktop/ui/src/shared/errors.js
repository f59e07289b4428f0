// @ts-check
// Turns the native side's error texts into messages for people. The order of the patterns
// matters: specific texts come before the general ones they would also match.
import { t } from "./i18n.js";

/** @type {Array<[RegExp, string]>} */
export const ERROR_PATTERNS = [
  // The system keyring's own states first: their texts may carry D-Bus details (a time-out, a
  // number) that later patterns would take for something else.
  [/keyring prompt was cancelled/i, "errors.keyringCancelled"],
  [/keyring is locked/i, "errors.keyringLocked"],
  [
    /no keyring to keep secrets|secret store (read|write|delete) failed|keyring unavailable|org\.freedesktop\.secrets|secret service/i,
    "errors.keyringUnavailable",
  ],
  [/Too many login attempts|Too many requests|429/i, "errors.tooManyAttempts"],
  [/device is not authorized|not authorized for this account/i, "errors.deviceNotAuthorized"],
  [/Secret Key deve ter|caracteres inválidos|caracteres invalidos/i, "errors.secretKeyInvalid"],
  [/secret key/i, "errors.secretKeyMissing"],
  [/master password was changed on another device/i, "errors.passwordChangedElsewhere"],
  [/Failed to unwrap account key|decrypt vault|wrong password\?/i, "errors.unwrapFailed"],
  [
    /login (start|finish) failed.*(5\d\d|internal server error|unavailable)|server returned error 5\d\d|internal server error/i,
    "errors.serverUnavailable",
  ],
  [
    /login (start|finish) failed|invalid credentials|login_srp_failed|Invalid email or password/i,
    "errors.invalidCredentials",
  ],
  [
    /cloud session expired|token refresh failed|Failed to download vault \(401|401 Unauthorized\)/i,
    "errors.sessionExpired",
  ],
  [/network error|failed to fetch|connection refused|timed out/i, "errors.network"],
  [/registration failed.*409|already exists|duplicate|unable to create account/i, "errors.emailExists"],
  [/registration failed/i, "errors.registrationFailed"],
  [/master password must|password must meet|requisitos minimos/i, "errors.passwordRequirements"],
  [/vault revision conflict|sync conflict/i, "errors.syncConflict"],
  [/vault is locked|encryption key is not loaded|no vault loaded/i, "errors.vaultLocked"],
  [/device.*revoked|not trusted/i, "errors.deviceRevoked"],
  [/pairing.*expired/i, "errors.pairingExpired"],
];

// The native side rejects with a plain text; a thrown Error reads as "Error: <message>", which
// the retry below strips.
function errorText(err) {
  if (err == null) return "";
  if (typeof err === "string") return err;
  if (err instanceof Error) return String(err);
  if (typeof err === "object" && typeof err.message === "string") return err.message;
  return String(err);
}

export function errorKey(text) {
  for (const [re, key] of ERROR_PATTERNS) if (re.test(text)) return key;
  return null;
}

export function mapError(err) {
  const text = errorText(err).trim();
  if (text === "") return t("errors.unexpected");
  const key = errorKey(text);
  if (key) return t(key);
  if (text.startsWith("Error: ")) return mapError(text.slice(7));
  return text;
}

// A save failure the mapping does not recognise still says that the save failed.
export function mapSaveError(err) {
  const text = errorText(err).trim();
  const mapped = mapError(err);
  return mapped === text ? t("errors.saveFailed", { message: text }) : mapped;
}
