// @ts-check
// Translator, locale state and date formats shared by both pages. The pure parts (t, the date
// formats) must run without a DOM, so every touch of storage or the document is guarded.
import { useEffect, useState } from "preact/hooks";
import en from "./locales/en.js";
import pt from "./locales/pt.js";

export const LOCALES = [
  { id: "en", label: "English" },
  { id: "pt", label: "Português" },
];

const STORAGE_KEY = "kelvo_locale";
const TABLES = { en, pt };
const own = Object.prototype.hasOwnProperty;

const known = (id) => id === "en" || id === "pt";

function readStored() {
  try {
    const v = globalThis.localStorage?.getItem(STORAGE_KEY);
    return known(v) ? v : "en";
  } catch {
    return "en";
  }
}

let current = readStored();
const subscribers = new Set();

export function getLocale() {
  return current;
}

export function setLocale(id) {
  const next = known(id) ? id : "en";
  current = next;
  try {
    globalThis.localStorage?.setItem(STORAGE_KEY, next);
  } catch {
    // Storage can be unavailable or full; the choice still holds for this page.
  }
  if (typeof document !== "undefined" && document.documentElement) {
    document.documentElement.lang = next === "pt" ? "pt-BR" : "en";
  }
  for (const fn of [...subscribers]) fn(next);
}

function lookup(locale, key) {
  const table = TABLES[locale];
  if (table && own.call(table, key)) return table[key];
  if (own.call(en, key)) return en[key];
  return key;
}

const PLACEHOLDER = /\{([A-Za-z0-9_]+)\}/g;

// The text of `key` in the current locale, else in English, else the key itself. Placeholders
// whose parameter is missing or null stay as written so a gap is visible rather than "null".
export function t(key, params) {
  const text = lookup(current, key);
  if (params == null) return text;
  return text.replace(PLACEHOLDER, (whole, name) =>
    own.call(params, name) && params[name] != null ? String(params[name]) : whole,
  );
}

export function useLocale() {
  const [locale, setState] = useState(current);
  useEffect(() => {
    subscribers.add(setState);
    // Re-read the stored choice on mount so the root language attribute and storage agree with it.
    setLocale(readStored());
    return () => subscribers.delete(setState);
  }, []);
  return { locale, setLocale, t };
}

// ---- Dates ------------------------------------------------------------------------------------

function toDate(value) {
  if (value == null || value === "") return null;
  const d = value instanceof Date ? new Date(value.getTime()) : new Date(value);
  return Number.isNaN(d.getTime()) ? null : d;
}

export function shortDate(value) {
  const d = toDate(value);
  if (!d) return "";
  const fmt = new Intl.DateTimeFormat(current === "pt" ? "pt-BR" : "en-US", {
    day: "2-digit",
    month: "short",
    year: "numeric",
  });
  return fmt.format(d);
}

function startOfDay(d) {
  return new Date(d.getFullYear(), d.getMonth(), d.getDate());
}

// Whole calendar days from a to b in local time. Rounding absorbs the 23- and 25-hour days of
// daylight-saving changes.
function calendarDaysBetween(a, b) {
  return Math.round((startOfDay(b).getTime() - startOfDay(a).getTime()) / 86400000);
}

export function relativeDate(value, now = new Date()) {
  const d = toDate(value);
  if (!d) return "";
  const today = toDate(now) ?? new Date();
  if (d.getTime() >= startOfDay(today).getTime()) return t("common.today");
  const days = calendarDaysBetween(d, today);
  if (days === 1) return t("common.oneDayAgo");
  if (days >= 2 && days <= 6) return t("common.daysAgo", { count: days });
  return shortDate(d);
}
