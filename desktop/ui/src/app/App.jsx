// @ts-check
// The main page's root: it puts the page's concerns together (session and sign-in, the vault
// document and its save pipeline, selection, dialogs, protected copies) and picks the screen.
// Screens read what they show and call named actions; nothing below keeps a secret in web storage.
import { useCallback, useEffect, useState } from "preact/hooks";
import { useLocale } from "../shared/i18n.js";
import { LockedScreen } from "./auth/LockedScreen.jsx";
import { Onboarding } from "./auth/Onboarding.jsx";
import { AgentRegisterDialog, AgentRequestDialog, ExtensionPairingDialog } from "./dialogs/ConsentDialogs.jsx";
import { UpdateDialog } from "./dialogs/UpdateDialog.jsx";
import { useProtectedCopy } from "./state/clipboard.js";
import { useDialogs } from "./state/dialogs.js";
import { useFindings } from "./state/findings.js";
import { useSelection } from "./state/selection.js";
import { useSession } from "./state/session.js";
import { storageGet, storageSet, useGeneration } from "./state/store.js";
import { useVaultDocument } from "./state/vaultDocument.js";
import { Workbench } from "./workbench/Workbench.jsx";

const THEME_KEY = "kelvo_theme";

function useTheme() {
  const [theme, setTheme] = useState(() => (storageGet(THEME_KEY) === "dark" ? "dark" : "light"));
  useEffect(() => {
    document.documentElement.classList.toggle("dark", theme === "dark");
  }, [theme]);
  const toggleTheme = useCallback(() => {
    setTheme((current) => {
      const next = current === "dark" ? "light" : "dark";
      storageSet(THEME_KEY, next);
      return next;
    });
  }, []);
  return { theme, toggleTheme };
}

export default function App() {
  const { locale } = useLocale();
  const { theme, toggleTheme } = useTheme();
  const generation = useGeneration();
  const vaultDocument = useVaultDocument(generation);
  const selection = useSelection();
  const dialogs = useDialogs({ showStatus: vaultDocument.showStatus });
  const findings = useFindings();
  const clipboard = useProtectedCopy(generation, {
    showStatus: vaultDocument.showStatus,
    rememberCopied: selection.rememberCopied,
  });

  const { reset: resetClipboard } = clipboard;
  const { reset: resetDocument } = vaultDocument;
  const { reset: resetSelection } = selection;
  const { reset: resetDialogs } = dialogs;
  const { reset: resetFindings } = findings;
  const resetPage = useCallback(() => {
    resetClipboard();
    resetDocument();
    resetSelection();
    resetDialogs();
    resetFindings();
  }, [resetClipboard, resetDialogs, resetDocument, resetFindings, resetSelection]);

  const session = useSession({
    generation,
    vaultDocument,
    resetPage,
    clearSelection: selection.clearSelection,
  });

  let screen;
  if (session.vaultUnlocked) {
    const app = {
      generation: generation.current,
      theme,
      toggleTheme,
      session,
      doc: vaultDocument,
      selection,
      dialogs,
      findings,
      copyProtected: clipboard.copyProtected,
    };
    screen = <Workbench app={app} />;
  } else {
    const auth = { ...session, status: vaultDocument.status, theme };
    screen =
      session.lockMode && session.authMode === "unlock" && session.email ? (
        <LockedScreen auth={auth} />
      ) : (
        <Onboarding auth={auth} />
      );
  }

  return (
    <div class="kelvo-root" data-locale={locale}>
      {screen}
      <UpdateDialog update={dialogs.update} onInstall={dialogs.installUpdate} onLater={dialogs.dismissUpdate} />
      <ExtensionPairingDialog
        pairing={dialogs.pendingPairing}
        onApprove={dialogs.approvePairing}
        onCancel={dialogs.closePairing}
      />
      <AgentRegisterDialog
        request={dialogs.agentRegisterRequest}
        email={session.email}
        onDone={dialogs.closeAgentRegister}
      />
      <AgentRequestDialog request={dialogs.agentRequest} email={session.email} onDone={dialogs.closeAgentRequest} />
    </div>
  );
}
