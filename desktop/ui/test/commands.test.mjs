// The command layer against a stand-in for the program's channel: argument objects, the cloud
// URL, error texts and the answers it reshapes.
import { test } from "node:test";
import assert from "node:assert/strict";

const calls = [];
let answer = null;
let failWith = undefined;
globalThis.window = {
  __KELVO__: {
    serverUrl: "http://127.0.0.1:8787//",
    async invoke(name, args) {
      calls.push([name, args]);
      if (failWith !== undefined) throw failWith;
      return answer;
    },
    async listen(event, handler) {
      calls.push(["listen", event]);
      return () => handler;
    },
  },
};
const { cmd, invoke, serverUrl, saveDialog, openDialog, updaterCheck, listen } =
  await import("../src/shared/commands.js");
const last = () => calls[calls.length - 1];

test("the cloud URL loses its trailing slashes and goes with cloud commands only", async () => {
  assert.equal(serverUrl, "http://127.0.0.1:8787");
  await cmd.unlockCloudVault({ email: "a@example.test", password: " pw " });
  assert.deepEqual(last(), [
    "unlock_cloud_vault_cmd",
    { email: "a@example.test", password: " pw ", path: null, serverUrl: "http://127.0.0.1:8787" },
  ]);
  await cmd.isDeviceReady({ email: "a@example.test", serverUrl: "http://evil.test" });
  assert.deepEqual(last(), ["is_device_ready_cmd", { email: "a@example.test" }]);
  await cmd.syncVault({ email: "e", path: "/v", force: false });
  assert.deepEqual(last()[1], {
    email: "e",
    password: null,
    secretKey: null,
    path: "/v",
    force: false,
    serverUrl: "http://127.0.0.1:8787",
  });
  await cmd.isUnlocked();
  assert.deepEqual(last(), ["is_unlocked_cmd", {}]);
});

test("a copy carries its protect mark, null for a plain copy", async () => {
  await cmd.writeClipboard({ text: "me" });
  assert.deepEqual(last(), ["write_clipboard_cmd", { text: "me", protect: null }]);
  await cmd.writeClipboard({ text: "pw", protect: true });
  assert.deepEqual(last(), ["write_clipboard_cmd", { text: "pw", protect: true }]);
});

test("failures reject with the native text", async () => {
  failWith = "Sync conflict";
  await assert.rejects(cmd.saveVault({ vault: {} }), (e) => e === "Sync conflict");
  failWith = new Error("boom");
  await assert.rejects(invoke("x_cmd"), (e) => e === "boom");
  failWith = "";
  await assert.rejects(invoke("x_cmd"), (e) => e === "");
  failWith = undefined;
});

test("list answers become named fields", async () => {
  answer = ["payload", "wrapped", "nonce", "eph"];
  assert.deepEqual(await cmd.prepareSharedEntry({ entryId: "e1", showPassword: true }), {
    encryptedPayload: "payload",
    wrappedKey: "wrapped",
    wrappedKeyNonce: "nonce",
    ephemeralPub: "eph",
  });
  assert.deepEqual(last()[1], {
    entryId: "e1",
    recipientEmail: null,
    recipientUserId: null,
    recipientPubKey: null,
    showPassword: true,
  });
  answer = ["share-1", "key-1"];
  assert.deepEqual(await cmd.createShareLink({ entryId: "e1", expiresInDays: 7, maxClaims: 1 }), {
    shareId: "share-1",
    linkKey: "key-1",
  });
  assert.equal(last()[1].serverUrl, "http://127.0.0.1:8787");
  assert.equal(last()[1].showNotes, null);
  answer = null;
});

test("built-in services", async () => {
  answer = undefined;
  assert.equal(await saveDialog({ title: "T", defaultPath: "kit.html" }), null);
  assert.deepEqual(last(), ["plugin:dialog|save", { title: "T", defaultPath: "kit.html", filters: [] }]);
  answer = "/tmp/x.csv";
  assert.equal(await openDialog({ title: "O", multiple: false }), "/tmp/x.csv");
  assert.deepEqual(last(), ["plugin:dialog|open", { title: "O", defaultPath: null, filters: [], multiple: false }]);
  await updaterCheck({ timeout: 15000 });
  assert.deepEqual(last(), ["plugin:updater|check", { timeout: 15000 }]);
  const off = await listen("vault-locked", () => {});
  assert.equal(typeof off, "function");
  assert.deepEqual(last(), ["listen", "vault-locked"]);
  answer = null;
});

test("the saved document reaches the channel as the page built it, neither copied nor turned into text", async () => {
  const vault = { entries: [{ id: "a", name: "Zoë ☕" }], sharing_keypair: null };
  answer = null;
  await cmd.saveVault({ vault });
  const [name, args] = last();
  assert.equal(name, "save_vault_cmd");
  assert.deepEqual(Object.keys(args), ["vault"]);
  assert.equal(args.vault, vault);
});
