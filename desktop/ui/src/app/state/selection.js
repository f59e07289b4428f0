// @ts-check
// What the workbench shows: the section and list, the vault in view, the search, the selected
// item and the editor with its draft, and the items copied lately.
import { useCallback } from "preact/hooks";
import { blankDraft } from "../../shared/vault.js";
import { draftFromEntry } from "../workbench/ops.js";
import { useStore } from "./store.js";

const RECENT_COPIES_MAX = 8;

// What the lock clears; the section, the list and its filter stay.
const clearedSelection = () => ({
  search: "",
  selectedId: null,
  mode: "view",
  draft: blankDraft("Login"),
  activeVaultId: "personal",
  recentCopiedEntries: [],
});

const initialSelection = () => ({ ...clearedSelection(), navSection: "home", filter: "All", listTab: "all" });

export function useSelection() {
  const { state, patch, replace, get } = useStore(initialSelection);

  const select = useCallback((entryId) => patch({ selectedId: entryId, mode: "view" }), [patch]);
  const clearSelection = useCallback(() => patch({ selectedId: null, mode: "view" }), [patch]);
  // A new item of the type the list shows (a login when it shows every type).
  const startNew = useCallback(
    () => patch((s) => ({ selectedId: null, draft: blankDraft(s.filter === "All" ? "Login" : s.filter), mode: "new" })),
    [patch],
  );
  const edit = useCallback(
    (entry) => patch({ selectedId: entry.id, mode: "edit", draft: draftFromEntry(entry) }),
    [patch],
  );
  // Editing an item from a screen other than the items list brings the list back.
  const editInList = useCallback(
    (entry) => patch({ navSection: "home", selectedId: entry.id, mode: "edit", draft: draftFromEntry(entry) }),
    [patch],
  );
  const updateDraft = useCallback((change) => patch((s) => ({ draft: { ...s.draft, ...change } })), [patch]);
  const closeEditor = useCallback(() => patch({ mode: "view" }), [patch]);
  const setSearch = useCallback((text) => patch({ search: text }), [patch]);

  // Navigation of the sidebar. The item lists drop the selection.
  const showItems = useCallback(
    (filter) => patch({ navSection: "home", listTab: "all", filter, selectedId: null }),
    [patch],
  );
  const showFavorites = useCallback(
    () => patch({ navSection: "favorites", listTab: "favorites", selectedId: null }),
    [patch],
  );
  const showRecent = useCallback(() => patch({ navSection: "home", listTab: "recent", selectedId: null }), [patch]);
  // A screen of its own (authenticator, security, developer, environments).
  const showSection = useCallback((navSection) => patch({ navSection }), [patch]);
  const openVault = useCallback(
    (vaultId) =>
      patch({
        selectedId: null,
        mode: "view",
        activeVaultId: vaultId,
        navSection: "vault",
        listTab: "all",
        filter: "All",
      }),
    [patch],
  );

  const rememberCopied = useCallback(
    (entryId) =>
      patch((s) => ({
        recentCopiedEntries: [entryId, ...s.recentCopiedEntries.filter((id) => id !== entryId)].slice(
          0,
          RECENT_COPIES_MAX,
        ),
      })),
    [patch],
  );

  const reset = useCallback(() => {
    const prev = get();
    replace({ ...clearedSelection(), navSection: prev.navSection, filter: prev.filter, listTab: prev.listTab });
  }, [get, replace]);

  return {
    ...state,
    select,
    clearSelection,
    startNew,
    edit,
    editInList,
    updateDraft,
    closeEditor,
    setSearch,
    showItems,
    showFavorites,
    showRecent,
    showSection,
    openVault,
    rememberCopied,
    reset,
  };
}
