// Small pieces the sign-in screens share.
import { t } from "../../shared/i18n.js";
import logoUrl from "../../../assets/logo.svg";

// The build version of the page itself, shown beside the program's version.
export const PAGE_BUILD_VERSION = "0.1.86";

// An icon from lucide's node arrays ([tag, attributes] pairs), drawn as inline SVG.
export function Glyph({ node, size = 18, class: className = "" }) {
  return (
    <svg
      class={`auth-glyph ${className}`}
      xmlns="http://www.w3.org/2000/svg"
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      stroke-width="2"
      stroke-linecap="round"
      stroke-linejoin="round"
      aria-hidden="true"
    >
      {node.map(([tag, attrs], i) => {
        const Tag = tag;
        return <Tag key={i} {...attrs} />;
      })}
    </svg>
  );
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
