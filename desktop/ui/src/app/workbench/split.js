// @ts-check
// Width rules of the resizable detail panel. Pure.

export const PANEL_MIN = 300;
export const PANEL_DEFAULT = 420;
export const LIST_MIN = 280;
export const PANEL_MAX_RATIO = 0.62;
export const PANEL_STORAGE_KEY = "kelvo_detail_panel_px";

/** Clamps a requested width to the container: never under 300, at most 62 % and leaving the list 280. */
export function clampPanelWidth(requested, containerWidth) {
  const container = Number.isFinite(containerWidth) ? containerWidth : 0;
  const wanted = Number.isFinite(requested) ? Math.round(requested) : PANEL_DEFAULT;
  return Math.min(
    Math.max(PANEL_MIN, Math.floor(container * PANEL_MAX_RATIO)),
    Math.max(PANEL_MIN, container - LIST_MIN),
    Math.max(PANEL_MIN, wanted),
  );
}

/** Initial width from the stored text: a finite number of at least 300, else the default. */
export function initialPanelWidth(stored) {
  if (stored === null || stored === undefined || String(stored).trim() === "") return PANEL_DEFAULT;
  const n = Number(stored);
  return Number.isFinite(n) && n >= PANEL_MIN ? n : PANEL_DEFAULT;
}

/** Next width for a key on the focused separator, or null for a key it ignores. */
export function keyboardWidth(key, shift, current, containerWidth) {
  const step = shift ? 40 : 16;
  switch (key) {
    case "ArrowLeft":
      return current + step;
    case "ArrowRight":
      return current - step;
    case "Home":
      return PANEL_MIN;
    case "End":
      return containerWidth * PANEL_MAX_RATIO;
    default:
      return null;
  }
}
