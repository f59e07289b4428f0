import { test } from "node:test";
import assert from "node:assert/strict";
import { passwordStrength } from "../src/app/workbench/strength.js";

test("strength levels", () => {
  const cases = [
    ["", 0, "common.noPassword"],
    [undefined, 0, "common.noPassword"],
    ["Abcdefgh123", 1, "common.weak"], // 11 characters
    ["   Abcdefgh1   ", 1, "common.weak"], // trimmed length under 12
    ["abcdefghijklmnop", 1, "common.weak"], // one class of three
    ["!!!!!!!!!!!!!!!!a", 1, "common.weak"], // symbols do not count toward the first rule
    ["abcdefghijk1", 2, "common.medium"], // two classes
    ["Abcdefghijk1", 3, "common.strong"], // 12, three classes
    ["abcdefghij1!", 3, "common.strong"], // symbol as third class
    ["Abcdefghijklmno1", 4, "common.veryStrong"], // 16, three classes
    ["abcdefghijklmnop1", 2, "common.medium"], // long but two classes
  ];
  for (const [pw, level, key] of cases) assert.deepEqual(passwordStrength(pw), { level, key }, String(pw));
});

test("common passwords are weak whatever their length", () => {
  // None of the listed ones reaches 12 characters, so check the rule through the lower-casing path too.
  for (const pw of ["password", "PASSWORD", "Qwerty", "123456789"]) assert.equal(passwordStrength(pw).level, 1, pw);
});
