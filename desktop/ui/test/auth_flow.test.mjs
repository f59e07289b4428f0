import assert from "node:assert/strict";
import { test } from "node:test";

import {
  classifySignInError,
  pairingWaitIsOver,
  parsePairingPayload,
  recoveryKitFileName,
} from "../src/app/auth/flow.js";

test("pairing payloads: the JSON object of the other device, else the whole text as the id", () => {
  const cases = [
    ["", { pairingId: "", pairingSecret: "" }],
    ["   ", { pairingId: "", pairingSecret: "" }],
    [
      ' {"type":"kelvovault-pair","pairing_id":" p1 ","pairing_secret":" s1 "} ',
      { pairingId: "p1", pairingSecret: "s1" },
    ],
    ['{"pairing_id":"p1"}', { pairingId: "p1", pairingSecret: "" }],
    ['{"pairing_secret":"s1"}', { pairingId: "", pairingSecret: "s1" }],
    ["{not json", { pairingId: "{not json", pairingSecret: "" }],
    ["  abc-123  ", { pairingId: "abc-123", pairingSecret: "" }],
    ["[1,2]", { pairingId: "[1,2]", pairingSecret: "" }],
  ];
  for (const [text, expected] of cases) assert.deepEqual(parsePairingPayload(text), expected, text);
});

test("sign-in errors: blocked vault, lost session or the mapped message", () => {
  const cases = [
    [
      "unlock",
      "Error: LOCAL_VAULT_BLOCKED:  file is not a vault (LOCAL_VAULT_BLOCKED: x) ",
      { kind: "blocked", reason: "file is not a vault (LOCAL_VAULT_BLOCKED: x)" },
    ],
    ["login", "LOCAL_VAULT_BLOCKED: nope", { kind: "mapped", text: "LOCAL_VAULT_BLOCKED: nope" }],
    ["unlock", "No registered session for this device", { kind: "sessionLost" }],
    ["unlock", "Este dispositivo nao tem a Secret Key salva", { kind: "sessionLost" }],
    ["login", "No registered session", { kind: "mapped", text: "No registered session" }],
    ["login", "Cloud session expired", { kind: "sessionLost" }],
    ["unlock", "token refresh failed (401)", { kind: "sessionLost" }],
    ["register", "token refresh failed", { kind: "mapped", text: "token refresh failed" }],
    ["unlock", "Failed to unwrap account key", { kind: "mapped", text: "Failed to unwrap account key" }],
  ];
  for (const [mode, text, expected] of cases)
    assert.deepEqual(classifySignInError(mode, text), expected, `${mode}: ${text}`);
});

test("the device wait ends early only on errors that waiting cannot mend", () => {
  assert.ok(pairingWaitIsOver("Pairing EXPIRED"));
  assert.ok(pairingWaitIsOver("pairing already consumed"));
  assert.ok(pairingWaitIsOver("Missing pairing"));
  assert.ok(!pairingWaitIsOver("Pairing not approved yet"));
  assert.ok(!pairingWaitIsOver("connection refused"));
});

test("the Recovery Kit file name names the account and nothing else", () => {
  assert.equal(recoveryKitFileName(" me@x.io "), "kelvovault-recovery-kit-me@x.io.html");
  assert.equal(recoveryKitFileName(""), "kelvovault-recovery-kit-account.html");
  assert.equal(recoveryKitFileName("../../a/b@x"), "kelvovault-recovery-kit-.._.._a_b@x.html");
});
