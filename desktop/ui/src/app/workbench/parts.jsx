// @ts-check
// Small pieces shared by the workbench screens: avatar, strength meter, one-time code ticker,
// copy and reveal buttons, and a helper that sets dynamic CSS values through CSSOM (the page's
// policy forbids style attributes in markup).
import { useEffect, useRef, useState } from "preact/hooks";
import { t } from "../../shared/i18n.js";
import { cmd } from "../../shared/commands.js";
import { Icon } from "../../shared/ui.jsx";
import { avatarOf } from "./list.js";
import { passwordStrength } from "./strength.js";
import { totpCode, secondsRemaining, timeStep } from "./totp.js";

/** A ref callback that writes CSS custom properties on its element. */
export function cssVars(vars) {
  return (el) => {
    if (!el) return;
    for (const [k, v] of Object.entries(vars)) el.style.setProperty(k, String(v));
  };
}

const CATEGORY_ICON = { Login: "KeyRound", Card: "CreditCard", Note: "StickyNote", Identity: "IdCard" };
export const categoryIcon = (cat) => CATEGORY_ICON[cat] || "KeyRound";

export function Avatar({ entry, size = "small" }) {
  const a = avatarOf(entry);
  const px = size === "large" ? 56 : size === "medium" ? 36 : 32;
  const iconSize = Math.round(px / 2);
  let inner;
  if (a.kind === "category") inner = <Icon name={categoryIcon(a.value)} size={iconSize} />;
  else if (a.kind === "key") inner = <Icon name="KeySquare" size={iconSize} />;
  else if (a.kind === "item") inner = <Icon name="LockKeyhole" size={iconSize} />;
  else inner = <span class="wb-avatar-text">{a.value}</span>;
  return (
    <span
      class={`wb-avatar wb-avatar-${size} wb-avatar-${a.kind} wb-cat-${String(entry.category || "Login").toLowerCase()}`}
      aria-hidden="true"
    >
      {inner}
    </span>
  );
}

export function StrengthMeter({ password }) {
  const s = passwordStrength(password);
  return (
    <div class={`wb-strength wb-strength-${s.level}`}>
      <div class="wb-strength-bars" aria-hidden="true">
        {[1, 2, 3, 4].map((i) => (
          <span key={i} class={i <= s.level ? "is-on" : ""} />
        ))}
      </div>
      <span class="wb-strength-label">{t(s.key)}</span>
    </div>
  );
}

/** Ticks every second; recomputes the code only when the 30-second step changes. */
export function useTotp(secret) {
  const [state, setState] = useState({ code: null, remaining: 30, error: false, loading: true });
  useEffect(() => {
    let alive = true;
    let lastStep = null;
    let code = null;
    let error = false;
    const tick = async () => {
      const now = Date.now() / 1000;
      const step = timeStep(now);
      if (step !== lastStep) {
        lastStep = step;
        try {
          code = await totpCode(secret, now);
          error = false;
        } catch {
          code = null;
          error = true;
        }
      }
      if (alive) setState({ code, remaining: secondsRemaining(now), error, loading: false });
    };
    tick();
    const timer = setInterval(tick, 1000);
    return () => {
      alive = false;
      clearInterval(timer);
    };
  }, [secret]);
  return state;
}

/** Runs a copy and shows "common.copied" for a while. */
/** @returns {[boolean, () => void]} */
export function useCopied(ms = 2000) {
  const [copied, setCopied] = useState(false);
  const timer = useRef(null);
  useEffect(() => () => clearTimeout(timer.current), []);
  const mark = () => {
    setCopied(true);
    clearTimeout(timer.current);
    timer.current = setTimeout(() => setCopied(false), ms);
  };
  return [copied, mark];
}

/**
 * Copies a value: protected values go through the page's protected copy (60 s conditional clear,
 * recent copies when an entry id is given), others are written without a clear.
 * @param {any} app
 * @param {string} text
 * @param {{ protect?: boolean, recentId?: string }} [options]
 */
export async function copyValue(app, text, { protect, recentId } = {}) {
  if (protect) return (await app.copyProtected(text, recentId)) !== false;
  await cmd.writeClipboard({ text });
  return true;
}

/**
 * @param {{ app: any, text: string, protect?: boolean, recentId?: string, title?: string, onError?: (err: any) => void }} props
 */
export function CopyButton({ app, text, protect, recentId, title = "common.copy", onError }) {
  const [copied, mark] = useCopied(2000);
  const run = async (ev) => {
    ev.stopPropagation();
    try {
      if (await copyValue(app, text, { protect, recentId })) mark();
    } catch (err) {
      onError?.(err);
    }
  };
  return (
    <button type="button" class="wb-icon-btn wb-copy" title={t(title)} aria-label={t(title)} onClick={run}>
      {copied ? <span class="wb-copied">{t("common.copied")}</span> : <Icon name="Copy" size={15} />}
    </button>
  );
}

export function RevealButton({ shown, onToggle, showTitle = "common.reveal", hideTitle = "common.mask" }) {
  const title = t(shown ? hideTitle : showTitle);
  return (
    <button type="button" class="wb-icon-btn" title={title} aria-label={title} aria-pressed={shown} onClick={onToggle}>
      <Icon name={shown ? "EyeOff" : "Eye"} size={15} />
    </button>
  );
}

export function FavoriteToggle({ entry, onToggle, className = "" }) {
  const label = t(entry.favorite ? "common.unfavorite" : "common.favorite");
  return (
    <button
      type="button"
      class={`wb-icon-btn wb-fav ${entry.favorite ? "is-on" : ""} ${className}`}
      aria-pressed={!!entry.favorite}
      title={label}
      aria-label={label}
      onClick={(ev) => {
        ev.stopPropagation();
        onToggle(entry);
      }}
    >
      <Icon name="Star" size={15} />
    </button>
  );
}

export const CATEGORY_LABEL = {
  Login: "common.loginPassword",
  Card: "common.card",
  Note: "common.secureNote",
  Identity: "common.identity",
};
