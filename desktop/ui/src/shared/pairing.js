// @ts-check
// Who asks to pair, as the desktop saw it: the requesting page's origin, or a program on this
// computer that sent none.

/** @param {unknown} payload the "pairing-request" event's payload */
export function pairingOrigin(payload) {
  const value = payload && typeof payload === "object" ? /** @type {{origin?: unknown}} */ (payload).origin : undefined;
  const origin = typeof value === "string" ? value.trim() : "";
  return origin || "local program";
}
