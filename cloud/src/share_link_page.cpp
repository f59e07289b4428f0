// The share-link page. Its script reads the key from the fragment, claims the ciphertext with a
// request that carries no key, and opens it in the browser. Browsers' built-in cryptography has no
// ChaCha20-Poly1305, so the script carries its own (RFC 8439), with a constant-time tag check.
// Every value of the entry reaches the page as text content, never as markup.

#include "share_link_page.hpp"

#include "context.hpp"

namespace kelvo_cloud {

namespace {

// The script finds its targets by the ids "title", "status" and "fields", so these must stay the
// same here and in kScript. Script and style are separate files because the
// Content-Security-Policy sent with the page allows only same-origin sources, which rules out
// inline ones. With "defer" the script runs after the markup is parsed, so its element lookups
// succeed. The page is the same for every link and holds nothing of the item: title and fields are
// filled in only after decryption.
constexpr std::string_view kPage = R"HTML(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="referrer" content="no-referrer">
<title>Shared item - KelvoVault</title>
<link rel="stylesheet" href="/share/assets/link.css">
<script src="/share/assets/link.js" defer></script>
</head>
<body>
<main class="card">
<h1 id="title">Shared item</h1>
<p id="status" role="status">Opening the shared item...</p>
<dl id="fields" hidden></dl>
<p class="foot">Decrypted on this device. The key after "#" in the link never reaches the server.</p>
</main>
</body>
</html>
)HTML";

// The card takes the smaller of 34rem and the window less 2rem: with a 16px root font, a 360px
// window gives 328px, and from 576px on it stays at 544px. Values wrap at any character, so a long
// password or address cannot widen the card, and "pre-wrap" keeps the line breaks of notes. The
// "error" class is the one show() toggles on the status line.
constexpr std::string_view kStyle = R"CSS(body {
  margin: 0;
  min-height: 100vh;
  display: flex;
  align-items: center;
  justify-content: center;
  font: 15px/1.5 system-ui, sans-serif;
  background: #f4f5f7;
  color: #1d2330;
}
.card {
  width: min(34rem, calc(100vw - 2rem));
  background: #fff;
  border-radius: 12px;
  box-shadow: 0 2px 12px rgba(0, 0, 0, 0.08);
  padding: 1.5rem 1.75rem;
}
h1 { font-size: 1.25rem; margin: 0 0 0.5rem; }
dl { display: grid; grid-template-columns: max-content 1fr; gap: 0.4rem 1rem; margin: 1rem 0; }
dt { color: #5b6475; }
dd { margin: 0; font-family: ui-monospace, monospace; word-break: break-all; white-space: pre-wrap; }
.error { color: #b42318; }
.foot { color: #5b6475; font-size: 0.8rem; margin-top: 1.25rem; }
)CSS";

// openLink() checks that the fragment decodes to 32 bytes before it sends the claim, so a link
// with a cut-off key uses up no claim. The payload is "nonce:sealed", both in standard Base64,
// while the key may use the URL-safe alphabet. chachaPolyOpen() takes the Poly1305 key from block
// 0, compares the tag, and only then decrypts from block 1. The tag covers the zero-padded
// ciphertext and two 8-byte lengths: 20 bytes of ciphertext pad to 32, giving 48 bytes with the
// ciphertext length at offset 40. The REFUSALS keys must equal the error texts of claim_link().
constexpr std::string_view kScript = R"JS("use strict";

// ---- ChaCha20-Poly1305 (RFC 8439) ---------------------------------------------------------------

function u32le(b, o) {
  return (b[o] | (b[o + 1] << 8) | (b[o + 2] << 16) | (b[o + 3] << 24)) >>> 0;
}

function chachaBlock(key, counter, nonce) {
  const init = new Uint32Array(16);
  init[0] = 0x61707865;
  init[1] = 0x3320646e;
  init[2] = 0x79622d32;
  init[3] = 0x6b206574;
  for (let i = 0; i < 8; i++) init[4 + i] = u32le(key, i * 4);
  init[12] = counter;
  for (let i = 0; i < 3; i++) init[13 + i] = u32le(nonce, i * 4);
  const s = Uint32Array.from(init);
  const q = (a, b, c, d) => {
    s[a] += s[b]; s[d] ^= s[a]; s[d] = (s[d] << 16) | (s[d] >>> 16);
    s[c] += s[d]; s[b] ^= s[c]; s[b] = (s[b] << 12) | (s[b] >>> 20);
    s[a] += s[b]; s[d] ^= s[a]; s[d] = (s[d] << 8) | (s[d] >>> 24);
    s[c] += s[d]; s[b] ^= s[c]; s[b] = (s[b] << 7) | (s[b] >>> 25);
  };
  for (let i = 0; i < 10; i++) {
    q(0, 4, 8, 12); q(1, 5, 9, 13); q(2, 6, 10, 14); q(3, 7, 11, 15);
    q(0, 5, 10, 15); q(1, 6, 11, 12); q(2, 7, 8, 13); q(3, 4, 9, 14);
  }
  const out = new Uint8Array(64);
  for (let i = 0; i < 16; i++) {
    const v = (s[i] + init[i]) >>> 0;
    out[i * 4] = v & 0xff;
    out[i * 4 + 1] = (v >>> 8) & 0xff;
    out[i * 4 + 2] = (v >>> 16) & 0xff;
    out[i * 4 + 3] = v >>> 24;
  }
  return out;
}

function chachaXor(key, counter, nonce, data) {
  const out = new Uint8Array(data.length);
  for (let off = 0; off < data.length; off += 64, counter++) {
    const ks = chachaBlock(key, counter, nonce);
    for (let i = 0; i < 64 && off + i < data.length; i++) out[off + i] = data[off + i] ^ ks[i];
  }
  return out;
}

function leInt(bytes) {
  let x = 0n;
  for (let i = bytes.length - 1; i >= 0; i--) x = (x << 8n) | BigInt(bytes[i]);
  return x;
}

function poly1305(key, msg) {
  const p = (1n << 130n) - 5n;
  const r = leInt(key.subarray(0, 16)) & 0x0ffffffc0ffffffc0ffffffc0fffffffn;
  const s = leInt(key.subarray(16, 32));
  let acc = 0n;
  for (let i = 0; i < msg.length; i += 16) {
    const chunk = msg.subarray(i, i + 16);
    acc = ((acc + leInt(chunk) + (1n << BigInt(8 * chunk.length))) * r) % p;
  }
  acc = (acc + s) & ((1n << 128n) - 1n);
  const tag = new Uint8Array(16);
  for (let i = 0; i < 16; i++) {
    tag[i] = Number(acc & 0xffn);
    acc >>= 8n;
  }
  return tag;
}

// The plaintext, or null when the key or the data are wrong. No associated data.
function chachaPolyOpen(key, nonce, sealed) {
  if (key.length !== 32 || nonce.length !== 12 || sealed.length < 16) return null;
  const ct = sealed.subarray(0, sealed.length - 16);
  const tag = sealed.subarray(sealed.length - 16);
  const polyKey = chachaBlock(key, 0, nonce).subarray(0, 32);
  const padded = Math.ceil(ct.length / 16) * 16;
  const macData = new Uint8Array(padded + 16);
  macData.set(ct, 0);
  let n = ct.length;
  for (let i = 0; i < 8; i++, n = Math.floor(n / 256)) macData[padded + 8 + i] = n & 0xff;
  const expected = poly1305(polyKey, macData);
  let diff = 0;
  for (let i = 0; i < 16; i++) diff |= expected[i] ^ tag[i];
  if (diff !== 0) return null;
  return chachaXor(key, 1, nonce, ct);
}

// ---- The page ------------------------------------------------------------------------------------

function base64Bytes(text, urlSafe) {
  let t = text;
  if (urlSafe) t = t.replace(/-/g, "+").replace(/_/g, "/");
  if (!/^[A-Za-z0-9+/]*={0,2}$/.test(t) || t.length % 4 !== 0) return null;
  try {
    return Uint8Array.from(atob(t), (c) => c.charCodeAt(0));
  } catch {
    return null;
  }
}

function show(message, isError) {
  const status = document.getElementById("status");
  status.textContent = message;
  status.classList.toggle("error", Boolean(isError));
}

const LABELS = [
  ["name", "Name"],
  ["username", "User name"],
  ["password", "Password"],
  ["url", "Website"],
  ["notes", "Notes"],
];

function render(item) {
  const list = document.getElementById("fields");
  list.replaceChildren();
  for (const [key, label] of LABELS) {
    const value = item[key];
    if (typeof value !== "string") continue;
    const dt = document.createElement("dt");
    dt.textContent = label;
    const dd = document.createElement("dd");
    dd.dataset.field = key;
    dd.textContent = value;
    list.append(dt, dd);
  }
  list.hidden = false;
}

const REFUSALS = {
  "share link not found": "This link does not exist.",
  "share link revoked": "This link was revoked by the person who shared it.",
  "share link expired": "This link has expired.",
  "share link has no claims left": "This link has already been opened as many times as allowed.",
};

async function openLink() {
  const prefix = "/share/l/";
  const id = decodeURIComponent(location.pathname.slice(prefix.length));
  const key = base64Bytes(location.hash.slice(1), true);
  if (!id || !key || key.length !== 32) {
    show("This link is incomplete: its key is missing or damaged.", true);
    return;
  }
  let reply;
  try {
    reply = await fetch(`/api/share/l/${encodeURIComponent(id)}/claim`, {
      method: "POST",
      cache: "no-store",
      credentials: "omit",
    });
  } catch {
    show("The server could not be reached.", true);
    return;
  }
  const body = await reply.json().catch(() => null);
  if (!reply.ok || !body || typeof body.encrypted_payload !== "string") {
    const reason = body && typeof body.error === "string" ? REFUSALS[body.error] : undefined;
    show(reason || "This link cannot be opened.", true);
    return;
  }
  const colon = body.encrypted_payload.indexOf(":");
  const nonce = colon < 0 ? null : base64Bytes(body.encrypted_payload.slice(0, colon), false);
  const sealed = colon < 0 ? null : base64Bytes(body.encrypted_payload.slice(colon + 1), false);
  const plain = nonce && sealed ? chachaPolyOpen(key, nonce, sealed) : null;
  if (!plain) {
    show("This link's key does not open the shared item.", true);
    return;
  }
  let item;
  try {
    item = JSON.parse(new TextDecoder("utf-8", { fatal: true }).decode(plain));
  } catch {
    item = null;
  }
  if (!item || typeof item !== "object") {
    show("The shared item could not be read.", true);
    return;
  }
  document.getElementById("title").textContent = typeof item.name === "string" ? item.name : "Shared item";
  render(item);
  show("Shared with you through KelvoVault.", false);
}

if (typeof document !== "undefined") openLink();
)JS";

// Nothing but the page's own script, style and requests; not framed, not cached, no referrer.
void set_page_headers(httplib::Response& res) {
    // "default-src 'none'" blocks every kind of load that is not listed, and connect-src is what
    // permits the claim request. The last three directives do not fall back to default-src, so
    // each has to be spelled out.
    res.set_header("Content-Security-Policy",
                   "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
                   "base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
    // This covers the script and style sheet too, so a browser fetches them afresh with the page
    // and the three stay in step.
    res.set_header("Cache-Control", "no-store");
    // The path contains the link's id, which a referrer would otherwise pass on.
    res.set_header("Referrer-Policy", "no-referrer");
    // With this header browsers run a script or apply a style sheet only if its declared type
    // fits, so the types set in script() and style() matter.
    res.set_header("X-Content-Type-Options", "nosniff");
}

// The id in the path is not looked up: an unknown, revoked or expired link gets the same page, and
// the script learns the outcome from its claim request. Fetching the page without running its
// script therefore uses up no claim.
void page(State&, const httplib::Request&, httplib::Response& res) {
    set_page_headers(res);
    res.status = 200;
    res.set_content(std::string(kPage), "text/html; charset=utf-8");
}

// Sent with the same headers as the page; the script itself holds no key or id and reads both from
// the address when it runs.
void script(State&, const httplib::Request&, httplib::Response& res) {
    set_page_headers(res);
    res.status = 200;
    res.set_content(std::string(kScript), "text/javascript; charset=utf-8");
}

void style(State&, const httplib::Request&, httplib::Response& res) {
    set_page_headers(res);
    res.status = 200;
    res.set_content(std::string(kStyle), "text/css; charset=utf-8");
}

}  // namespace

void register_share_link_page(State& state) {
    // The script cuts the prefix "/share/l/" off the path to get the id, so this pattern and that
    // prefix must change together. The group matches a single path segment.
    add_route(state, Verb::Get, R"(/share/l/([^/]+))", &page);
    // This path and the next are written into the markup of kPage; a change here needs the same
    // change there.
    add_route(state, Verb::Get, "/share/assets/link.js", &script);
    add_route(state, Verb::Get, "/share/assets/link.css", &style);
}

}  // namespace kelvo_cloud
