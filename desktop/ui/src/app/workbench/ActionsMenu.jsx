// @ts-check
// The per-entry actions pop-up: anchored to its button, placed below when it fits, kept inside
// the window, following resizes and scrolling, closed by a press outside it. It lives in a portal
// on the body: the virtual list's rows are transformed and its scroller contains paint.
import { createPortal } from "preact";
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { t } from "../../shared/i18n.js";
import { Icon } from "../../shared/ui.jsx";

const MENU_WIDTH = 210;
const MENU_HEIGHT = 264;
const MARGIN = 8;

export function menuPosition(rect, viewport) {
  const below = viewport.height - rect.bottom >= MENU_HEIGHT;
  const top = below ? rect.bottom + 4 : Math.max(MARGIN, rect.top - MENU_HEIGHT - 4);
  let left = rect.right - MENU_WIDTH;
  left = Math.min(left, viewport.width - MENU_WIDTH - MARGIN);
  left = Math.max(MARGIN, left);
  return { top, left };
}

export function ActionsMenu({ entry, actions, withMove = true, className = "" }) {
  const [open, setOpen] = useState(false);
  const button = useRef(null);
  const menu = useRef(null);

  const place = () => {
    if (!button.current || !menu.current) return;
    const { top, left } = menuPosition(button.current.getBoundingClientRect(), {
      width: window.innerWidth,
      height: window.innerHeight,
    });
    menu.current.style.setProperty("top", `${top}px`);
    menu.current.style.setProperty("left", `${left}px`);
  };

  useLayoutEffect(() => {
    if (open) place();
  }, [open]);

  useEffect(() => {
    if (!open) return undefined;
    const outside = (ev) => {
      if (menu.current?.contains(ev.target) || button.current?.contains(ev.target)) return;
      setOpen(false);
    };
    const key = (ev) => {
      if (ev.key === "Escape") setOpen(false);
    };
    document.addEventListener("mousedown", outside, true);
    document.addEventListener("keydown", key);
    window.addEventListener("resize", place);
    window.addEventListener("scroll", place, true);
    return () => {
      document.removeEventListener("mousedown", outside, true);
      document.removeEventListener("keydown", key);
      window.removeEventListener("resize", place);
      window.removeEventListener("scroll", place, true);
    };
  }, [open]);

  const item = (label, icon, run, danger = false) => (
    <button
      type="button"
      role="menuitem"
      class={`wb-menu-item ${danger ? "is-danger" : ""}`}
      onClick={(ev) => {
        ev.stopPropagation();
        setOpen(false);
        actions.select(entry);
        run(entry);
      }}
    >
      <Icon name={icon} size={15} />
      <span>{label}</span>
    </button>
  );

  return (
    <>
      <button
        type="button"
        ref={button}
        class={`wb-icon-btn wb-actions-btn ${className}`}
        aria-haspopup="menu"
        aria-expanded={open}
        title={t("common.moreOptions")}
        aria-label={t("common.moreOptions")}
        onClick={(ev) => {
          ev.stopPropagation();
          setOpen((o) => !o);
        }}
      >
        <Icon name="Ellipsis" size={16} />
      </button>
      {open &&
        createPortal(
          <div class="wb-menu" role="menu" ref={menu} onClick={(ev) => ev.stopPropagation()}>
            {item(t("common.edit"), "Pencil", actions.edit)}
            {item(t("common.shareWithUser"), "UserPlus", actions.shareUser)}
            {item(t("common.shareLink"), "Link", actions.shareLink)}
            {item(t("common.quickShare"), "Zap", actions.quickShare)}
            {withMove && item(t("common.moveToEnvironment"), "FolderInput", actions.move)}
            {item(t(entry.favorite ? "common.unfavorite" : "common.favorite"), "Star", actions.favorite)}
            {item(t("common.delete"), "Trash2", actions.remove, true)}
          </div>,
          document.body,
        )}
    </>
  );
}
