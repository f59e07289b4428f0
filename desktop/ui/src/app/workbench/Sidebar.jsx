// @ts-check
// The workbench sidebar: new item, navigation, vaults, item types, status, sync box and tools.
import { useEffect, useState } from "preact/hooks";
import { t } from "../../shared/i18n.js";
import { Layers, Vault } from "lucide";
import { Icon } from "../../shared/ui.jsx";
import logoUrl from "../../../assets/logo.svg";
import { vaultLabel } from "./VaultDialogs.jsx";

/**
 * @param {{ active: boolean, icon: any, label: any, count?: number, onClick: () => void, indent?: boolean, testid?: string }} props
 */
function NavItem({ active, icon, label, count, onClick, indent = false, testid }) {
  return (
    <button
      type="button"
      class={`kelvo-sidebar-nav-item ${active ? "is-active" : ""} ${indent ? "is-sub" : ""}`}
      aria-current={active ? "page" : undefined}
      data-testid={testid}
      onClick={onClick}
    >
      <Icon name={icon} size={16} />
      <span class="wb-nav-label">{label}</span>
      {count !== undefined && <span class="wb-nav-count">{count}</span>}
    </button>
  );
}

export function Sidebar({ app, counts, actions }) {
  const { selection: s, session } = app;
  const sec = s.navSection;
  const devOpenAuto = sec === "developer" || sec === "environments";
  const [devOpen, setDevOpen] = useState(devOpenAuto);
  useEffect(() => {
    if (devOpenAuto) setDevOpen(true);
  }, [devOpenAuto]);

  const allActive = (sec === "home" || sec === "vault") && s.listTab === "all" && s.filter === "All";
  const active = counts.get(s.activeVaultId) || { total: 0, Login: 0, Card: 0, Note: 0, Identity: 0 };
  const vaults = (app.doc.vault.vaults || []).filter((v) => v && !v.deleted_at);
  const typeRow = (cat, label, icon) => (
    <NavItem
      active={sec === "home" && s.listTab === "all" && s.filter === cat}
      icon={icon}
      label={t(label)}
      count={active[cat]}
      onClick={() => s.showItems(cat)}
    />
  );

  const syncLabel =
    session.syncStatus === "syncing"
      ? "common.syncing"
      : session.syncStatus === "offline"
        ? "common.offline"
        : "common.synced";
  const syncSub =
    session.email ||
    (session.syncStatus === "syncing" ? "…" : session.syncStatus === "offline" ? t("common.offline") : "Just now");
  const dark = app.theme === "dark";

  return (
    <aside class="kelvo-sidebar">
      <div class="sidebar-brand">
        <img class="wb-logo" src={logoUrl} alt="KelvoVault" />
      </div>
      <button type="button" class="wb-btn wb-btn-primary wb-new-item" data-testid="new-item" onClick={actions.newItem}>
        <Icon name="Plus" size={16} /> New Item
      </button>
      <nav class="wb-nav" aria-label="Navigation">
        <NavItem
          active={allActive}
          icon="LayoutGrid"
          label={t("common.allItems")}
          testid="nav-all"
          onClick={() => s.showItems("All")}
        />
        <NavItem
          active={sec === "favorites"}
          icon="Star"
          label={t("nav.favorites")}
          testid="nav-favorites"
          onClick={s.showFavorites}
        />
        <NavItem
          active={sec === "home" && s.listTab === "recent"}
          icon="Clock"
          label={t("common.recentItems")}
          testid="nav-recent"
          onClick={s.showRecent}
        />
        <NavItem
          active={sec === "authenticator"}
          icon="ShieldCheck"
          label={t("nav.authenticator")}
          testid="nav-authenticator"
          onClick={() => {
            actions.clearAuthenticator();
            s.showSection("authenticator");
          }}
        />
        <NavItem
          active={sec === "security"}
          icon="Shield"
          label={t("nav.security")}
          onClick={() => s.showSection("security")}
        />
        <div class="wb-nav-group">
          <NavItem
            active={sec === "developer"}
            icon="Terminal"
            label={t("nav.developer")}
            onClick={() => s.showSection("developer")}
          />
          <button
            type="button"
            class="wb-icon-btn wb-nav-toggle"
            aria-expanded={devOpen}
            aria-label={t("nav.developer")}
            onClick={() => setDevOpen((o) => !o)}
          >
            <Icon name={devOpen ? "ChevronDown" : "ChevronRight"} size={14} />
          </button>
        </div>
        {devOpen && (
          <NavItem
            indent
            active={sec === "environments"}
            icon={Layers}
            label={t("environments.nav")}
            onClick={() => s.showSection("environments")}
          />
        )}
      </nav>

      <div class="kelvo-sidebar-section-label wb-section-row">
        <span>{t("nav.vaults")}</span>
        <button
          type="button"
          class="wb-icon-btn"
          title={t("common.createPersonalEnvironment")}
          aria-label={t("common.createPersonalEnvironment")}
          onClick={actions.createVault}
        >
          <Icon name="Plus" size={14} />
        </button>
      </div>
      <div class="wb-nav">
        {vaults.map((v) => (
          <NavItem
            key={v.id}
            active={sec === "vault" && s.activeVaultId === v.id}
            icon={Vault}
            label={vaultLabel(v)}
            count={(counts.get(v.id) || { total: 0 }).total}
            onClick={() => s.openVault(v.id)}
          />
        ))}
      </div>

      <div class="kelvo-sidebar-section-label wb-section-row">
        <span>{t("nav.itemTypes")}</span>
        <button
          type="button"
          class="wb-icon-btn"
          title={t("common.add")}
          aria-label={t("common.add")}
          onClick={actions.newItem}
        >
          <Icon name="Plus" size={14} />
        </button>
      </div>
      <div class="wb-nav">
        {typeRow("Login", "common.logins", "KeyRound")}
        {typeRow("Note", "common.secureNotes", "StickyNote")}
        {typeRow("Card", "common.cards", "CreditCard")}
        {typeRow("Identity", "common.identities", "IdCard")}
      </div>

      <div class="wb-sidebar-foot">
        {app.doc.status && (
          <div class="wb-status" role="status" data-testid="status">
            {app.doc.status}
          </div>
        )}
        <div class={`wb-sync-box is-${session.syncStatus || "synced"}`}>
          <span class="wb-sync-dot" aria-hidden="true" />
          <div>
            <div class="wb-sync-label">{t(syncLabel)}</div>
            <div class="wb-sync-sub">{syncSub}</div>
          </div>
        </div>
        <div class="wb-tool-row">
          <button type="button" class="wb-btn wb-btn-small" data-testid="import" onClick={actions.openImport}>
            <Icon name="Upload" size={14} /> {t("common.import")}
          </button>
          <button type="button" class="wb-btn wb-btn-small" data-testid="export" onClick={actions.exportBackup}>
            <Icon name="Download" size={14} /> {t("common.export")}
          </button>
        </div>
        <div class="wb-tool-row">
          <button
            type="button"
            class="wb-icon-btn"
            title={dark ? "Light mode" : "Dark mode"}
            aria-label={dark ? "Light mode" : "Dark mode"}
            data-testid="theme-toggle"
            onClick={app.toggleTheme}
          >
            <Icon name={dark ? "Sun" : "Moon"} size={16} />
          </button>
          <button
            type="button"
            class="wb-icon-btn"
            title={t("common.settings")}
            aria-label={t("common.settings")}
            onClick={actions.openSettings}
          >
            <Icon name="Settings" size={16} />
          </button>
          <button
            type="button"
            class="wb-icon-btn"
            title={t("common.lock")}
            aria-label={t("common.lock")}
            data-testid="lock"
            onClick={session.lock}
          >
            <Icon name="Lock" size={16} />
          </button>
        </div>
      </div>
    </aside>
  );
}
