// @ts-check
// The developer screen: what agents can do through MCP, a short guide to set one up, the agents
// panel, and a way to the settings. The panel's failures show on this screen's error line.
import { useState } from "preact/hooks";
import { releasesUrl } from "../../shared/commands.js";
import { useLocale } from "../../shared/i18n.js";
import { Icon } from "../../shared/ui.jsx";
import { AgentsPanel } from "./AgentsPanel.jsx";

// How the MCP server program is built from a source checkout.
const BUILD_FROM_SOURCE = "cmake --build build --target kelvo-mcp";

const TOOLS = [
  ["run_with_credential", "developer.runWithCredential", "Terminal"],
  ["list_entries", "developer.listEntries", "List"],
  ["generate_password", "developer.generatePassword", "Wand"],
];

export function DeveloperScreen({ app }) {
  const { t } = useLocale();
  const [error, setError] = useState(/** @type {string | null} */ (null));
  const openSettings = () => {
    setError(null);
    app.dialogs.openSettings("sync");
  };
  return (
    <section class="wb-tool-screen wb-developer" data-testid="developer-screen">
      <header class="wb-tool-head">
        <div>
          <h1>{t("developer.title")}</h1>
          <p class="wb-muted">{t("developer.subtitle")}</p>
        </div>
      </header>
      {error && (
        <p class="wb-inline-error" role="alert" data-testid="developer-error">
          {error}
        </p>
      )}

      <section class="wb-card" data-testid="developer-track">
        <header class="wb-card-head">
          <div>
            <h2>{t("developer.trackATitle")}</h2>
            <p class="wb-muted">{t("developer.trackASubtitle")}</p>
          </div>
          <Icon name="Bot" size={20} class="wb-dev-mark" />
        </header>
        <p class="wb-dev-body">{t("developer.trackABody")}</p>
        <ul class="wb-dev-tools">
          {TOOLS.map(([name, key, icon]) => (
            <li class="wb-dev-tool" key={name}>
              <span class="wb-dev-tool-name">
                <Icon name={icon} size={14} />
                <code>{name}</code>
              </span>
              <span class="wb-muted">{t(key)}</span>
            </li>
          ))}
        </ul>
      </section>

      <details class="wb-card wb-dev-guide" open data-testid="developer-guide">
        <summary>{t("developer.quickGuide")}</summary>
        <ol class="wb-dev-steps">
          <li>{t("developer.step1")}</li>
          <li>
            {t("developer.step2Before")}{" "}
            <a href={releasesUrl} target="_blank" rel="noopener noreferrer" data-testid="latest-release">
              {t("developer.latestRelease")}
            </a>{" "}
            {t("developer.step2After")} <code>{BUILD_FROM_SOURCE}</code>.
          </li>
          <li>{t("developer.step3")}</li>
          <li>{t("developer.step4")}</li>
        </ol>
      </details>

      <AgentsPanel onError={setError} />

      <section class="wb-card" data-testid="developer-settings">
        <header class="wb-card-head">
          <div>
            <h2>{t("developer.advancedSettings")}</h2>
            <p class="wb-muted">{t("developer.advancedSettingsHint")}</p>
          </div>
          <button type="button" class="wb-btn" data-testid="open-settings" onClick={openSettings}>
            <Icon name="Settings" size={14} /> {t("developer.openSettings")}
          </button>
        </header>
      </section>
    </section>
  );
}
