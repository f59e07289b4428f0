// @ts-check
// The resizable split shared by the items and authenticator views: the list takes what is left,
// the detail panel a stored width that is clamped to the container.
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import {
  clampPanelWidth,
  initialPanelWidth,
  keyboardWidth,
  PANEL_DEFAULT,
  PANEL_MIN,
  PANEL_STORAGE_KEY,
} from "./split.js";

function readStored() {
  try {
    return initialPanelWidth(localStorage.getItem(PANEL_STORAGE_KEY));
  } catch {
    return PANEL_DEFAULT;
  }
}

function store(width) {
  try {
    localStorage.setItem(PANEL_STORAGE_KEY, String(width));
  } catch {
    // Storage full or unavailable: the width still applies to this page.
  }
}

export function Split({ list, detail, className = "" }) {
  const box = useRef(null);
  const [width, setWidth] = useState(readStored);
  const widthRef = useRef(width);
  widthRef.current = width;

  const containerWidth = () => box.current?.getBoundingClientRect().width || window.innerWidth;
  const apply = (requested) => {
    const w = clampPanelWidth(requested, containerWidth());
    setWidth(w);
    store(w);
  };

  // Clamp to the real container once it is laid out, and again whenever the window resizes.
  useLayoutEffect(() => {
    setWidth((w) => clampPanelWidth(w, containerWidth()));
    const onResize = () => setWidth((w) => clampPanelWidth(w, containerWidth()));
    window.addEventListener("resize", onResize);
    return () => window.removeEventListener("resize", onResize);
  }, []);

  useLayoutEffect(() => {
    box.current?.style.setProperty("--wb-detail-width", `${width}px`);
  }, [width]);

  const drag = useRef(null);
  useEffect(() => () => endDrag(), []);

  function endDrag() {
    if (!drag.current) return;
    window.removeEventListener("pointermove", drag.current.move);
    window.removeEventListener("pointerup", drag.current.up);
    window.removeEventListener("pointercancel", drag.current.up);
    document.documentElement.style.removeProperty("cursor");
    document.body.style.removeProperty("user-select");
    document.body.style.removeProperty("-webkit-user-select");
    drag.current = null;
  }

  const onPointerDown = (ev) => {
    if (ev.button !== 0) return;
    ev.preventDefault();
    const startX = ev.clientX;
    const startW = widthRef.current;
    const move = (e) => apply(startW + (startX - e.clientX));
    const up = () => endDrag();
    drag.current = { move, up };
    document.documentElement.style.setProperty("cursor", "col-resize");
    document.body.style.setProperty("user-select", "none");
    document.body.style.setProperty("-webkit-user-select", "none");
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", up);
    window.addEventListener("pointercancel", up);
  };

  const onKeyDown = (ev) => {
    const next = keyboardWidth(ev.key, ev.shiftKey, widthRef.current, containerWidth());
    if (next === null) return;
    ev.preventDefault();
    apply(next);
  };

  return (
    <div class={`wb-split ${className}`} ref={box}>
      <div class="wb-split-list">{list}</div>
      <div
        class="wb-split-handle"
        role="separator"
        aria-orientation="vertical"
        aria-label="Resize detail panel"
        aria-valuenow={width}
        aria-valuemin={PANEL_MIN}
        title="Drag to resize · double-click to reset"
        tabIndex={0}
        onPointerDown={onPointerDown}
        onKeyDown={onKeyDown}
        onDblClick={() => apply(PANEL_DEFAULT)}
      />
      <div class="wb-split-detail">{detail}</div>
    </div>
  );
}
