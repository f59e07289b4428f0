import assert from "node:assert/strict";
import { test } from "node:test";
import { pairingOrigin } from "../src/shared/pairing.js";

test("the pairing prompt names the requesting origin, or a local program when there is none", () => {
  const cases = [
    [
      { pairing_id: "a", origin: "chrome-extension://abcdefghijklmnopabcdefghijklmnop" },
      "chrome-extension://abcdefghijklmnopabcdefghijklmnop",
    ],
    [{ pairing_id: "a", origin: "  https://evil.example  " }, "https://evil.example"],
    [{ pairing_id: "a", origin: "" }, "local program"],
    [{ pairing_id: "a", origin: "   " }, "local program"],
    [{ pairing_id: "a", origin: 5 }, "local program"],
    [{ pairing_id: "a" }, "local program"],
    [null, "local program"],
  ];
  for (const [payload, shown] of cases) assert.equal(pairingOrigin(payload), shown, JSON.stringify(payload));
});
