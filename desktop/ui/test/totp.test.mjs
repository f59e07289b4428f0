import { test } from "node:test";
import assert from "node:assert/strict";
import {
  decodeBase32,
  totpCode,
  secondsRemaining,
  groupCode,
  parseTotpInput,
  INVALID_TOTP,
} from "../src/app/workbench/totp.js";

// RFC 6238 appendix B, SHA-1 key "12345678901234567890", last six digits of the eight-digit codes.
const RFC_SECRET = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
const VECTORS = [
  [59, "287082"],
  [1111111109, "081804"],
  [1111111111, "050471"],
  [1234567890, "005924"],
  [2000000000, "279037"],
  [20000000000, "353130"],
];

test("codes match the RFC 6238 SHA-1 vectors", async () => {
  for (const [t, code] of VECTORS) assert.equal(await totpCode(RFC_SECRET, t), code, `T=${t}`);
});

test("base32 decoding of the RFC key gives its ASCII bytes", () => {
  assert.equal(Buffer.from(decodeBase32(RFC_SECRET)).toString(), "12345678901234567890");
});

test('lower case, blanks, dashes and "=" padding give the same code as the clean secret', async () => {
  const messy = " gezd-gnbv gy3t qojq gezd gnbv gy3t qojq==== ";
  assert.equal(await totpCode(messy, 59), "287082");
});

test("invalid secrets are refused", async () => {
  for (const bad of ["", "   ", "====", "ABC1DEFG", "ABCD8", "ABÇD", null]) {
    await assert.rejects(totpCode(bad, 59), new RegExp(INVALID_TOTP), JSON.stringify(bad));
  }
  // A single character is 5 bits: no whole byte.
  assert.throws(() => decodeBase32("A"), new RegExp(INVALID_TOTP));
});

test("seconds remaining and grouping", () => {
  assert.equal(secondsRemaining(0), 30);
  assert.equal(secondsRemaining(59), 1);
  assert.equal(secondsRemaining(60.9), 30);
  assert.equal(groupCode("012345"), "012 345");
  assert.equal(groupCode("1234"), "1234");
});

test("otpauth URIs: issuer and account from the label, else the issuer parameter", () => {
  const cases = [
    [
      "otpauth://totp/ACME%20Co:alice@example.com?secret=jbswy3dpehpk3pxp&issuer=Other",
      "JBSWY3DPEHPK3PXP",
      "ACME Co",
      "alice@example.com",
    ],
    ["  otpauth://totp/bob?secret=JBSWY3DP&issuer=Corp ", "JBSWY3DP", "Corp", "bob"],
    ["otpauth://totp/?secret=abc", "ABC", "", ""],
    ["jbsw y3dp ehpk", "JBSWY3DPEHPK", "", ""],
  ];
  for (const [input, secret, issuer, account] of cases) {
    assert.deepEqual(parseTotpInput(input), { secret, issuer, account }, input);
  }
  // A URI without a secret parameter is taken as pasted text (and then fails validation).
  assert.equal(parseTotpInput("otpauth://totp/x?issuer=y").issuer, "");
});
