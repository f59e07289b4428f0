// @ts-check
// One-time codes computed in the page (HMAC-SHA1 through Web Crypto). Pure: no DOM at load.

export const INVALID_TOTP = "Invalid TOTP secret";
const STEP = 30;

/** Decodes a Base32 secret the lenient way users paste it; throws INVALID_TOTP. */
export function decodeBase32(secret) {
  const clean = String(secret ?? "")
    .replace(/[\s-]/g, "")
    .toUpperCase()
    .replace(/=+$/, "");
  if (!clean) throw new Error(INVALID_TOTP);
  const out = [];
  let buffer = 0;
  let bits = 0;
  for (const ch of clean) {
    let v;
    if (ch >= "A" && ch <= "Z") v = ch.charCodeAt(0) - 65;
    else if (ch >= "2" && ch <= "7") v = ch.charCodeAt(0) - 50 + 26;
    else throw new Error(INVALID_TOTP);
    buffer = ((buffer << 5) | v) & 0xffff;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push((buffer >> bits) & 0xff);
    }
  }
  if (out.length === 0) throw new Error(INVALID_TOTP);
  return new Uint8Array(out);
}

/** Seconds left in the current 30-second step. */
export function secondsRemaining(unixSeconds) {
  return STEP - (Math.floor(unixSeconds) % STEP);
}

export function timeStep(unixSeconds) {
  return Math.floor(unixSeconds / STEP);
}

/** Six-digit code for a secret at a moment (Unix seconds). Rejects with INVALID_TOTP. */
export async function totpCode(secret, unixSeconds) {
  const key = decodeBase32(secret);
  const counter = new Uint8Array(8);
  let c = timeStep(unixSeconds);
  for (let i = 7; i >= 0; i--) {
    counter[i] = c % 256;
    c = Math.floor(c / 256);
  }
  const subtle = globalThis.crypto.subtle;
  const hmacKey = await subtle.importKey("raw", key, { name: "HMAC", hash: "SHA-1" }, false, ["sign"]);
  const digest = new Uint8Array(await subtle.sign("HMAC", hmacKey, counter));
  const offset = digest[digest.length - 1] & 0x0f;
  const value =
    ((digest[offset] & 0x7f) << 24) | (digest[offset + 1] << 16) | (digest[offset + 2] << 8) | digest[offset + 3];
  return String(value % 1000000).padStart(6, "0");
}

/** "123456" → "123 456"; other lengths unchanged. */
export function groupCode(code) {
  return typeof code === "string" && code.length === 6 ? `${code.slice(0, 3)} ${code.slice(3)}` : code;
}

/**
 * Reads what the user pasted into the authenticator dialog: a bare secret or an otpauth: URI.
 * Returns {secret, issuer, account}; issuer/account are empty for a bare secret.
 */
export function parseTotpInput(input) {
  const text = String(input ?? "");
  const trimmed = text.trim();
  const bare = { secret: text.replace(/\s/g, "").toUpperCase(), issuer: "", account: "" };
  if (!/^otpauth:/i.test(trimmed)) return bare;
  let url;
  try {
    url = new URL(trimmed);
  } catch {
    return bare;
  }
  const secretParam = url.searchParams.get("secret");
  if (secretParam === null) return bare;
  // otpauth://totp/LABEL: WHATWG puts "totp" in the host and the label in the path.
  let label = url.pathname.replace(/^\//, "");
  try {
    label = decodeURIComponent(label);
  } catch {
    // keep the raw label
  }
  let issuer;
  let account;
  const colon = label.indexOf(":");
  if (colon >= 0) {
    issuer = label.slice(0, colon).trim();
    account = label.slice(colon + 1).trim();
  } else {
    issuer = (url.searchParams.get("issuer") || "").trim();
    account = label.trim();
  }
  return { secret: secretParam.toUpperCase(), issuer, account };
}
