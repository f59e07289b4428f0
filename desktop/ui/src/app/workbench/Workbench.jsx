// @ts-check
// The unlocked workbench: sidebar on the left and, on the right, the items view (list and
// detail), the authenticator view or a tool screen. Every change of the vault builds a whole new
// document and hands it to the page's save pipeline.
import { useEffect, useMemo, useState } from "preact/hooks";
import { useLocale } from "../../shared/i18n.js";
import { cmd, saveDialog } from "../../shared/commands.js";
import { newEntryId } from "../../shared/vault.js";
import { baseList, recentCopies, selectedEntry, vaultCounts, visibleList, warmSearchIndex } from "./list.js";
import { deleteEntry, restoreSnapshot, saveDraft, toggleFavorite } from "./ops.js";
import { Sidebar } from "./Sidebar.jsx";
import { ItemsList } from "./ItemsList.jsx";
import { Detail } from "./Detail.jsx";
import { Editor } from "./Editor.jsx";
import { Split } from "./Split.jsx";
import { AddAuthenticatorDialog, AuthenticatorView } from "./Authenticator.jsx";
import { CreateVaultDialog, MoveDialog } from "./VaultDialogs.jsx";
import { ImportDialog } from "./ImportDialog.jsx";
import { QuickShareDialog, ShareLinkDialog, ShareUserDialog } from "./ShareDialogs.jsx";
import { SettingsDialog } from "./SettingsDialog.jsx";
import { SecurityScreen } from "./SecurityScreen.jsx";
import { EnvironmentsScreen } from "./EnvironmentsScreen.jsx";
import { DeveloperScreen } from "./DeveloperScreen.jsx";

// Entries whose search texts are built in one go: a few milliseconds of work.
const WARM_SLICE = 500;

export function Workbench({ app }) {
  const { t } = useLocale();
  const { doc, selection: s } = app;
  const entries = doc.vault.entries;

  const counts = useMemo(() => vaultCounts(entries), [entries]);
  const { navSection, activeVaultId, filter, listTab, search } = s;
  const list = useMemo(
    () => visibleList(entries, { navSection, activeVaultId, filter, listTab, search }),
    [entries, navSection, activeVaultId, filter, listTab, search],
  );
  const base = useMemo(() => baseList(entries, { navSection, activeVaultId }), [entries, navSection, activeVaultId]);
  const recent = useMemo(() => recentCopies(s.recentCopiedEntries, base), [s.recentCopiedEntries, base]);
  const selected = selectedEntry(entries, s);
  const total = (counts.get(s.activeVaultId) || { total: 0 }).total;

  // Search texts are built once the list has painted, so the first keystroke finds them ready;
  // a slice at a time, so that a large vault's index never holds up a frame.
  useEffect(() => {
    let timer = 0;
    const slice = (from) => {
      const next = warmSearchIndex(entries, from, WARM_SLICE);
      if (next < (entries || []).length) timer = setTimeout(() => slice(next), 0);
    };
    timer = setTimeout(() => slice(0), 50);
    return () => clearTimeout(timer);
  }, [entries]);

  const [dialog, setDialog] = useState(null); // {kind, entry?}
  const [authSelected, setAuthSelected] = useState(null);
  const closeDialog = () => setDialog(null);

  const current = (entry) => doc.currentVault().entries.find((e) => e.id === entry.id) || entry;

  const actions = {
    select: (entry) => s.select(entry.id),
    newItem: s.startNew,
    edit: (entry) => s.edit(current(entry)),
    favorite: (entry) => doc.saveVault(toggleFavorite(doc.currentVault(), entry.id)),
    remove: (entry) => {
      s.clearSelection();
      return doc.saveVault(deleteEntry(doc.currentVault(), entry.id));
    },
    restore: (entry, snapshot) => doc.saveVault(restoreSnapshot(doc.currentVault(), entry.id, snapshot)),
    shareUser: (entry) => setDialog({ kind: "shareUser", entry }),
    shareLink: (entry) => setDialog({ kind: "shareLink", entry }),
    quickShare: (entry) => setDialog({ kind: "quickShare", entry }),
    move: (entry) => setDialog({ kind: "move", entry }),
    createVault: () => setDialog({ kind: "createVault" }),
    openImport: () => setDialog({ kind: "import" }),
    openSettings: () => app.dialogs.openSettings("sync"),
    clearAuthenticator: () => setAuthSelected(null),
    exportBackup: async () => {
      const gen = app.generation();
      try {
        const path = await saveDialog({
          title: t("dialog.exportBackup"),
          defaultPath: `${app.session.vaultPath || ""}.backup.json`,
          filters: [{ name: "KelvoVault Backup", extensions: ["json"] }],
        });
        if (!path || gen !== app.generation()) return;
        await cmd.exportBackup({ path });
        if (gen === app.generation()) doc.showStatus("Backup criptografado exportado.");
      } catch {
        // A failed export leaves the status as it was.
      }
    },
  };

  const saveEditor = async (draft) => {
    const vault = doc.currentVault();
    const existing = s.mode === "edit" ? vault.entries.find((e) => e.id === s.selectedId) || null : null;
    const made = saveDraft(vault, draft, { existing, newId: newEntryId(), activeVaultId: s.activeVaultId });
    if (!made) return;
    s.select(made.id);
    await doc.saveVault(made.doc);
  };

  let main;
  if (s.navSection === "security") {
    main = <SecurityScreen app={app} />;
  } else if (s.navSection === "environments") {
    main = <EnvironmentsScreen app={app} />;
  } else if (s.navSection === "developer") {
    main = <DeveloperScreen app={app} />;
  } else if (s.navSection === "authenticator") {
    main = (
      <AuthenticatorView
        app={app}
        selectedId={authSelected}
        setSelectedId={setAuthSelected}
        openAdd={() => setDialog({ kind: "authAdd" })}
        onEditSecret={s.editInList}
      />
    );
  } else {
    const editing = s.mode === "new" || (s.mode === "edit" && selected);
    main = (
      <Split
        list={
          <ItemsList app={app} list={list} total={total} recent={recent} selectedId={selected?.id} actions={actions} />
        }
        detail={
          editing ? <Editor app={app} onSave={saveEditor} /> : <Detail app={app} entry={selected} actions={actions} />
        }
      />
    );
  }

  const d = dialog || {};
  const entryOf = (kind) => (d.kind === kind && d.entry ? current(d.entry) : null);
  return (
    <div class="kelvo-app-shell">
      <Sidebar app={app} counts={counts} actions={actions} />
      <main class="wb-main">{main}</main>
      <CreateVaultDialog app={app} open={d.kind === "createVault"} onClose={closeDialog} />
      <MoveDialog app={app} entry={entryOf("move")} onClose={closeDialog} />
      <ImportDialog app={app} open={d.kind === "import"} onClose={closeDialog} />
      <ShareUserDialog app={app} entry={entryOf("shareUser")} onClose={closeDialog} />
      <ShareLinkDialog
        app={app}
        entry={entryOf("shareLink")}
        onClose={closeDialog}
        onUserShare={(entry) => setDialog({ kind: "shareUser", entry })}
      />
      <QuickShareDialog app={app} entry={entryOf("quickShare")} onClose={closeDialog} />
      <AddAuthenticatorDialog
        app={app}
        open={d.kind === "authAdd"}
        onClose={closeDialog}
        onSaved={(id) => setAuthSelected(id)}
      />
      <SettingsDialog app={app} />
    </div>
  );
}
