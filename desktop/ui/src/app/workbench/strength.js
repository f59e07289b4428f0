// @ts-check
// Password strength as shown by the meter and the security card. Pure: no DOM.

const COMMON = new Set(["password", "123456", "12345678", "123456789", "qwerty", "admin"]);

const KEYS = ["common.noPassword", "common.weak", "common.medium", "common.strong", "common.veryStrong"];

/** Returns {level 0..4, key} for a password (level 0 for a blank one). */
export function passwordStrength(password) {
  const value = typeof password === "string" ? password : "";
  if (value.length === 0) return { level: 0, key: KEYS[0] };
  const lower = /[a-z]/.test(value);
  const upper = /[A-Z]/.test(value);
  const digit = /[0-9]/.test(value);
  const other = /[^a-zA-Z0-9]/.test(value);
  const basic = [lower, upper, digit].filter(Boolean).length;
  if (value.trim().length < 12 || COMMON.has(value.toLowerCase()) || basic < 2) return { level: 1, key: KEYS[1] };
  const classes = basic + (other ? 1 : 0);
  if (value.length >= 16 && classes >= 3) return { level: 4, key: KEYS[4] };
  if (value.length >= 12 && classes >= 3) return { level: 3, key: KEYS[3] };
  return { level: 2, key: KEYS[2] };
}
