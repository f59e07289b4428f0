// Native error texts to messages: every pattern, the order between overlapping patterns, the
// "Error: " retry, empty input and the save-error wrapping.
import { test, describe, beforeEach } from "node:test";
import assert from "node:assert/strict";
import { mapError, mapSaveError, ERROR_PATTERNS } from "../src/shared/errors.js";
import { setLocale } from "../src/shared/i18n.js";
import en from "../src/shared/locales/en.js";
import pt from "../src/shared/locales/pt.js";

beforeEach(() => setLocale("en"));

describe("mapError", () => {
  test("each pattern, matched anywhere and without regard to case", () => {
    const cases = [
      ["Too many login attempts, try later", "errors.tooManyAttempts"],
      ["server returned error 429", "errors.tooManyAttempts"],
      ["too many requests", "errors.tooManyAttempts"],
      ["This device is not authorized for this account", "errors.deviceNotAuthorized"],
      ["Device is NOT AUTHORIZED", "errors.deviceNotAuthorized"],
      ["Secret Key deve ter 40 caracteres", "errors.secretKeyInvalid"],
      ["Secret Key com caracteres inválidos", "errors.secretKeyInvalid"],
      ["CARACTERES INVALIDOS na chave", "errors.secretKeyInvalid"],
      ["No Secret Key stored for this account", "errors.secretKeyMissing"],
      ["The master password was changed on another device.", "errors.passwordChangedElsewhere"],
      ["Failed to unwrap account key", "errors.unwrapFailed"],
      ["could not decrypt vault", "errors.unwrapFailed"],
      ["Decryption failed (wrong password?)", "errors.unwrapFailed"],
      ["login start failed: 503 Service Unavailable", "errors.serverUnavailable"],
      ["Login finish failed: upstream unavailable", "errors.serverUnavailable"],
      ["server returned error 502", "errors.serverUnavailable"],
      ["Internal Server Error", "errors.serverUnavailable"],
      ["login finish failed: bad proof", "errors.invalidCredentials"],
      ["Invalid credentials", "errors.invalidCredentials"],
      ["login_srp_failed", "errors.invalidCredentials"],
      ["invalid email or password", "errors.invalidCredentials"],
      ["Cloud session expired", "errors.sessionExpired"],
      ["token refresh failed", "errors.sessionExpired"],
      ["Failed to download vault (401 Unauthorized)", "errors.sessionExpired"],
      ["Network error: connection reset", "errors.network"],
      ["Failed to fetch", "errors.network"],
      ["connect: Connection refused", "errors.network"],
      ["request timed out", "errors.network"],
      ["registration failed: 409 conflict", "errors.emailExists"],
      ["account already exists", "errors.emailExists"],
      ["duplicate key", "errors.emailExists"],
      ["Unable to create account", "errors.emailExists"],
      ["Registration failed: 400 bad request", "errors.registrationFailed"],
      ["Master password must be at least 12 characters", "errors.passwordRequirements"],
      ["password must meet the policy", "errors.passwordRequirements"],
      ["senha nao atende aos requisitos minimos", "errors.passwordRequirements"],
      ["Vault revision conflict", "errors.syncConflict"],
      ["SYNC CONFLICT", "errors.syncConflict"],
      ["Vault is locked", "errors.vaultLocked"],
      ["encryption key is not loaded", "errors.vaultLocked"],
      ["No vault loaded", "errors.vaultLocked"],
      ["This device has been revoked", "errors.deviceRevoked"],
      ["peer not trusted", "errors.deviceRevoked"],
      ["Pairing request expired", "errors.pairingExpired"],
      ["Secret store write failed: the keyring prompt was cancelled (secret service)", "errors.keyringCancelled"],
      ["Secret store read failed: the keyring is locked (secret service)", "errors.keyringLocked"],
      [
        "keyring unavailable: Secret store write failed: the keyring is locked (secret service)",
        "errors.keyringLocked",
      ],
      [
        "Secret store write failed: there is no keyring to keep secrets in (secret service)",
        "errors.keyringUnavailable",
      ],
      [
        "Secret store read failed: no secret service (org.freedesktop.secrets) on the session bus: ServiceUnknown",
        "errors.keyringUnavailable",
      ],
      ["Secret store delete failed: dbus error: Object does not exist at path", "errors.keyringUnavailable"],
    ];
    for (const [text, key] of cases) assert.equal(mapError(text), en[key], text);
    // Every pattern has at least one case above.
    const covered = new Set(cases.map(([, k]) => k));
    assert.equal(ERROR_PATTERNS.length, 20);
    for (const [, key] of ERROR_PATTERNS) assert.ok(covered.has(key), key);
  });

  test("the earlier pattern wins where two match", () => {
    const cases = [
      // The Secret Key checks' own messages, before the general Secret Key entry.
      ["Secret Key deve ter exatamente 8 grupos", "errors.secretKeyInvalid"],
      // Server failures during login, before other login failures.
      ["login start failed: server returned error 500", "errors.serverUnavailable"],
      ["login start failed: 404", "errors.invalidCredentials"],
      // A conflict during registration, before the general registration failure.
      ["Registration failed (409)", "errors.emailExists"],
      // 429 ranks first even inside other texts.
      ["login start failed: 429", "errors.tooManyAttempts"],
      ["device is not authorized; secret key missing", "errors.deviceNotAuthorized"],
      ["sync conflict: device revoked", "errors.syncConflict"],
      // The keyring's texts, whatever D-Bus detail they carry, before the network and login ones.
      ["Secret store read failed: dbus error: Timeout was reached (timed out)", "errors.keyringUnavailable"],
      ["Secret store write failed: dbus error: login start failed 429", "errors.keyringUnavailable"],
      // The native text names the password, which the general credential texts must not take.
      [
        "The master password was changed on another device. Unlock with the new master password: " +
          "this device's changes are kept and synced.",
        "errors.passwordChangedElsewhere",
      ],
    ];
    for (const [text, key] of cases) assert.equal(mapError(text), en[key], text);
  });

  test('"Error: " prefix', () => {
    const cases = [
      ["Error: Sync conflict", en["errors.syncConflict"]],
      ["Error: something odd", "something odd"],
      ["Error: Error: nested", "nested"],
      ["  Error: padded  ", "padded"],
      // Only the exact prefix is retried.
      ["error: lower case", "error: lower case"],
      ["Error:", "Error:"],
    ];
    for (const [text, want] of cases) assert.equal(mapError(text), want, text);
    // Thrown errors read as "Error: <message>".
    assert.equal(mapError(new Error("Vault is locked")), en["errors.vaultLocked"]);
    assert.equal(mapError(new Error("boom")), "boom");
    assert.equal(mapError(new TypeError("bad")), "TypeError: bad");
  });

  test("empty input and unknown texts", () => {
    for (const v of ["", "   ", null, undefined]) assert.equal(mapError(v), en["errors.unexpected"]);
    assert.equal(mapError("  The file is too large  "), "The file is too large");
    assert.equal(mapError("LOCAL_VAULT_BLOCKED: bad header"), "LOCAL_VAULT_BLOCKED: bad header");
  });

  test("messages follow the locale", () => {
    setLocale("pt");
    assert.equal(mapError("Sync conflict"), pt["errors.syncConflict"]);
    assert.equal(mapError("The master password was changed on another device."), pt["errors.passwordChangedElsewhere"]);
    assert.equal(mapError(""), "Ocorreu um erro inesperado. Tente novamente.");
  });
});

describe("mapSaveError", () => {
  test("unknown texts are wrapped, known ones mapped", () => {
    assert.equal(mapSaveError("disk full"), "Save failed: disk full");
    assert.equal(mapSaveError("  disk full "), "Save failed: disk full");
    assert.equal(mapSaveError("Sync conflict"), en["errors.syncConflict"]);
    assert.equal(mapSaveError(""), en["errors.unexpected"]);
    // The prefix retry already changed the text, so it is not wrapped again.
    assert.equal(mapSaveError("Error: disk full"), "disk full");
    setLocale("pt");
    assert.equal(mapSaveError("disk full"), "Falha ao salvar: disk full");
  });
});
