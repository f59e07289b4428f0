// @ts-check
// The items list: search with its shortcuts and debounce, the header, the virtual list of rows
// and the recent copies under it.
import { Component } from "preact";
import { useEffect, useLayoutEffect, useMemo, useReducer, useRef, useState } from "preact/hooks";
import { Virtualizer, elementScroll, observeElementOffset, observeElementRect } from "@tanstack/virtual-core";
import { getLocale, relativeDate, t } from "../../shared/i18n.js";
import { Icon } from "../../shared/ui.jsx";
import { entrySubtitle } from "./list.js";
import { ActionsMenu } from "./ActionsMenu.jsx";
import { Avatar, FavoriteToggle, cssVars } from "./parts.jsx";

export const ROW_HEIGHT = 72;
const OVERSCAN = 12;
const SEARCH_DELAY_MS = 200;

const CATEGORY_TITLE = {
  Login: "common.logins",
  Card: "common.cards",
  Note: "common.secureNotes",
  Identity: "common.identities",
};

// Date formatters are costly to build; a row's date text only changes with the locale and the day.
const dateTexts = new Map();
function rowDate(value) {
  const now = new Date();
  const key = `${getLocale()}|${now.getFullYear()}-${now.getMonth()}-${now.getDate()}|${value}`;
  let text = dateTexts.get(key);
  if (text === undefined) {
    if (dateTexts.size > 2000) dateTexts.clear();
    text = relativeDate(value, now);
    dateTexts.set(key, text);
  }
  return text;
}

function listTitle(s) {
  if (s.navSection === "favorites" || s.listTab === "favorites") return t("nav.favorites");
  if (s.listTab === "recent") return t("common.recentItems");
  if (s.filter && s.filter !== "All") return t(CATEGORY_TITLE[s.filter]);
  return t("common.allItems");
}

function SearchBox({ app }) {
  const search = app.selection.search || "";
  const [value, setValue] = useState(search);
  const input = useRef(null);
  const timer = useRef(null);

  // A search cleared elsewhere (lock, navigation) clears the box too.
  useEffect(() => {
    if (!timer.current) setValue(search);
  }, [search]);

  useEffect(() => {
    const onKey = (ev) => {
      const active = /** @type {HTMLElement | null} */ (document.activeElement);
      const typing =
        active && (active.tagName === "INPUT" || active.tagName === "TEXTAREA" || active.isContentEditable);
      if ((ev.ctrlKey || ev.metaKey) && (ev.key === "k" || ev.key === "K")) {
        ev.preventDefault();
        input.current?.focus();
      } else if (ev.key === "/" && !typing && !ev.ctrlKey && !ev.metaKey && !ev.altKey) {
        ev.preventDefault();
        input.current?.focus();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => {
      window.removeEventListener("keydown", onKey);
      clearTimeout(timer.current);
    };
  }, []);

  const onInput = (ev) => {
    const next = ev.currentTarget.value;
    setValue(next);
    clearTimeout(timer.current);
    timer.current = setTimeout(() => {
      timer.current = null;
      app.selection.setSearch(next);
    }, SEARCH_DELAY_MS);
  };

  return (
    <div class="kelvo-search-shell">
      <Icon name="Search" size={16} />
      <input
        ref={input}
        type="search"
        class="wb-search-input"
        placeholder="Search items..."
        aria-label={t("common.search")}
        value={value}
        onInput={onInput}
        autoComplete="off"
        spellcheck={false}
      />
      <kbd class="wb-kbd">⌘K</kbd>
      <button type="button" class="wb-round-btn" title={t("common.moreOptions")} aria-label={t("common.moreOptions")}>
        <Icon name="SlidersHorizontal" size={15} />
      </button>
    </div>
  );
}

function useVirtualizer(count, scrollRef) {
  const [, rerender] = useReducer((x) => x + 1, 0);
  const ref = useRef(null);
  const options = {
    count,
    getScrollElement: () => scrollRef.current,
    estimateSize: () => ROW_HEIGHT,
    overscan: OVERSCAN,
    observeElementRect,
    observeElementOffset,
    scrollToFn: elementScroll,
    onChange: () => rerender(),
  };
  if (!ref.current) ref.current = new Virtualizer(options);
  ref.current.setOptions(options);
  useLayoutEffect(() => ref.current._didMount(), []);
  useLayoutEffect(() => {
    ref.current._willUpdate();
  });
  return ref.current;
}

function Row({ entry, selected, actions, onSelect }) {
  const sub = entrySubtitle(entry);
  return (
    <div
      class={`kelvo-entry-row ${selected ? "is-selected" : ""}`}
      role="option"
      aria-selected={selected}
      tabIndex={0}
      data-entry-id={entry.id}
      onClick={() => onSelect(entry)}
      onKeyDown={(ev) => {
        if (ev.target === ev.currentTarget && (ev.key === "Enter" || ev.key === " ")) {
          ev.preventDefault();
          onSelect(entry);
        }
      }}
    >
      <Avatar entry={entry} size="medium" />
      <div class="wb-row-text">
        <div class="wb-row-name">{entry.name || ""}</div>
        <div class="wb-row-sub">{sub.key ? t(sub.key) : sub.text}</div>
      </div>
      {entry.totp_secret && String(entry.totp_secret).trim() && (
        <span class="wb-row-otp" title={t("common.totpCode")}>
          <Icon name="ShieldCheck" size={14} />
        </span>
      )}
      <span class="wb-row-date">{rowDate(entry.updated_at)}</span>
      <div class="wb-row-actions">
        <FavoriteToggle entry={entry} onToggle={actions.favorite} />
        <ActionsMenu entry={entry} actions={actions} />
      </div>
    </div>
  );
}

// A row is drawn again only when what it shows changes: its entry, whether it is selected, the
// language or the day (its date reads "today" or "yesterday"). Its actions are stable (see
// ItemsList). A save redraws the list twice; most rows stay as they were.
class ListRow extends Component {
  shouldComponentUpdate(next) {
    const now = this.props;
    return (
      next.entry !== now.entry || next.selected !== now.selected || next.locale !== now.locale || next.day !== now.day
    );
  }

  render(props) {
    return <Row entry={props.entry} selected={props.selected} actions={props.actions} onSelect={props.onSelect} />;
  }
}

// Functions of the same names as `actions` that call the newest `actions` given (`latest`).
function delegates(latest, names) {
  const out = {};
  for (const name of names) out[name] = (...args) => latest.current[name](...args);
  return out;
}

export function ItemsList({ app, list, total, recent, selectedId, actions }) {
  const s = app.selection;
  const scroll = useRef(null);
  const v = useVirtualizer(list.length, scroll);
  const items = v.getVirtualItems();
  const latest = useRef(actions);
  latest.current = actions;
  const names = Object.keys(actions).join("\n");
  const rowActions = useMemo(() => delegates(latest, names.split("\n")), [names]);
  const select = rowActions.select;
  const locale = getLocale();
  const day = new Date().toDateString();

  const count = list.length;
  let countText = `${count} ${count === 1 ? "item" : "items"}`;
  if (count !== total) countText += ` · ${total} total`;

  return (
    <section class="wb-list">
      <SearchBox app={app} />
      <header class="wb-list-header">
        <div>
          <h2 class="wb-list-title">{listTitle(s)}</h2>
          <div class="wb-list-count">{countText}</div>
        </div>
        <span class="wb-list-sort">Sort by: Recent</span>
      </header>
      {count === 0 ? (
        <div class="wb-empty">
          <p>{t("common.noItemsFound")}</p>
          <button type="button" class="wb-btn wb-btn-primary" onClick={actions.newItem}>
            <Icon name="Plus" size={15} /> New Item
          </button>
        </div>
      ) : (
        <div class="wb-list-scroll" ref={scroll} role="listbox" aria-label={listTitle(s)}>
          <div class="wb-list-inner" ref={cssVars({ "--wb-total": `${v.getTotalSize()}px` })}>
            {items.map((it) => {
              const entry = list[it.index];
              return (
                <div key={entry.id} class="wb-row-slot" ref={cssVars({ "--wb-y": `${it.start}px` })}>
                  <ListRow
                    entry={entry}
                    selected={entry.id === selectedId}
                    actions={rowActions}
                    onSelect={select}
                    locale={locale}
                    day={day}
                  />
                </div>
              );
            })}
          </div>
        </div>
      )}
      {recent.length > 0 && (
        <div class="wb-recent">
          <div class="kelvo-sidebar-section-label">{t("common.recentItems")}</div>
          {recent.map((e) => (
            <button type="button" key={e.id} class="wb-recent-row" onClick={() => select(e)}>
              <Avatar entry={e} />
              <span class="wb-row-name">{e.name}</span>
            </button>
          ))}
        </div>
      )}
    </section>
  );
}
