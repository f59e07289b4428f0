// The share-link page's own ChaCha20-Poly1305 against the published vectors of RFC 8439 and
// against OpenSSL (through node) for payloads of every block boundary, and its refusals.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { createCipheriv, randomBytes } from "node:crypto";
import vm from "node:vm";

const source = readFileSync(new URL("../src/share_link_page.cpp", import.meta.url), "utf8");
const script = source.slice(source.indexOf('R"JS(') + 5, source.indexOf(')JS"'));
const context = vm.createContext({ atob, TextDecoder, Uint8Array, Uint32Array, BigInt, Math });
const page = vm.runInContext(`${script}\n({ chachaBlock, poly1305, chachaPolyOpen, base64Bytes })`, context);

const hex = (b) => Buffer.from(b).toString("hex");
const bytes = (h) => Uint8Array.from(Buffer.from(h.replace(/[\s:]/g, ""), "hex"));

test("ChaCha20 block function (RFC 8439, 2.3.2)", () => {
  const key = Uint8Array.from({ length: 32 }, (_, i) => i);
  const nonce = bytes("000000090000004a00000000");
  assert.equal(
    hex(page.chachaBlock(key, 1, nonce)),
    "10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4e" +
      "d2826446079faa0914c2d705d98b02a2b5129cd1de164eb9cbd083e8a2503c4e",
  );
});

test("Poly1305 (RFC 8439, 2.5.2)", () => {
  const key = bytes("85d6be7857556d337f4452fe42d506a80103808afb0db2fd4abff6af4149f51b");
  const msg = new TextEncoder().encode("Cryptographic Forum Research Group");
  assert.equal(hex(page.poly1305(key, msg)), "a8061dc1305136c6c22b8baf0c0127a9");
});

test("opens what OpenSSL seals, at every block boundary, and refuses tampering", () => {
  for (const length of [0, 1, 15, 16, 17, 63, 64, 65, 300]) {
    const key = randomBytes(32);
    const nonce = randomBytes(12);
    const plain = randomBytes(length);
    const cipher = createCipheriv("chacha20-poly1305", key, nonce, { authTagLength: 16 });
    const sealed = Buffer.concat([cipher.update(plain), cipher.final(), cipher.getAuthTag()]);
    const opened = page.chachaPolyOpen(new Uint8Array(key), new Uint8Array(nonce), new Uint8Array(sealed));
    assert.equal(hex(opened), hex(plain), `length ${length}`);

    const tampered = new Uint8Array(sealed);
    tampered[tampered.length - 1 - (length % 16)] ^= 1;
    assert.equal(page.chachaPolyOpen(new Uint8Array(key), new Uint8Array(nonce), tampered), null);
    const otherKey = new Uint8Array(key);
    otherKey[0] ^= 0x80;
    assert.equal(page.chachaPolyOpen(otherKey, new Uint8Array(nonce), new Uint8Array(sealed)), null);
  }
  assert.equal(page.chachaPolyOpen(new Uint8Array(32), new Uint8Array(12), new Uint8Array(15)), null);
});

test("link keys in the URL-safe alphabet; damaged text refused", () => {
  const raw = Uint8Array.from({ length: 32 }, (_, i) => 250 - i);
  const urlSafe = Buffer.from(raw).toString("base64").replace(/\+/g, "-").replace(/\//g, "_");
  assert.equal(hex(page.base64Bytes(urlSafe, true)), hex(raw));
  assert.equal(page.base64Bytes("abc", false), null);
  assert.equal(page.base64Bytes("ab c", false), null);
  assert.equal(page.base64Bytes("<b>=", false), null);
});
