// @ts-check
// Small pieces the sign-in screens share.
import { t } from "../../shared/i18n.js";
import { Icon } from "../../shared/ui.jsx";
import logoUrl from "../../../assets/logo.svg";

// The build version of the page itself, shown beside the program's version.
export const PAGE_BUILD_VERSION = "0.1.86";

// An icon node of the icon set, at the sign-in screens' default size.
export function Glyph({ node, size = 18, class: className = "" }) {
  return <Icon name={node} size={size} class={`auth-glyph ${className}`} />;
}

export function Logo({ class: className = "auth-brand" }) {
  return <img class={className} src={logoUrl} alt="KelvoVault" />;
}

export function VersionLine({ version }) {
  if (!version) return null;
  return (
    <p class="auth-version">
      v{version} ({PAGE_BUILD_VERSION})
    </p>
  );
}

export function LoadingOverlay({ message }) {
  return (
    <div class="auth-loading-overlay" role="status" aria-live="polite">
      <span class="auth-loading-spinner" aria-hidden="true" />
      <p class="auth-loading-message">{message || t("common.pleaseWait")}</p>
    </div>
  );
}

export function InlineSpinner() {
  return <span class="auth-inline-spinner" aria-hidden="true" />;
}
