// @ts-check
// The vault document the page shows, its save pipeline and its unsaved state, and the page's
// status line.
import { useCallback, useMemo } from "preact/hooks";
import { cmd } from "../../shared/commands.js";
import { mapError } from "../../shared/errors.js";
import { emptyVault } from "../../shared/vault.js";
import { createSavePipeline } from "./savePipeline.js";
import { useStore } from "./store.js";

const initialDocument = () => ({ vault: emptyVault(), unsaved: false, status: "" });

export function useVaultDocument(generation) {
  const { state, get, patch, replace } = useStore(initialDocument);
  const pipeline = useMemo(
    () =>
      createSavePipeline({
        generation,
        read: () => get().vault,
        write: patch,
        send: (vault) => cmd.saveVault({ vault }),
      }),
    [generation, get, patch],
  );

  // A whole new document from the screens: shown at once and saved. Resolves to whether the save
  // went through.
  const saveVault = useCallback((nextDoc) => pipeline.save(nextDoc), [pipeline]);
  // A document from the native side (a sync, an unlock elsewhere, a refresh).
  const installDocument = useCallback((doc) => pipeline.install(doc), [pipeline]);
  // A signed-in session's first document: nothing of an earlier pipeline carries over.
  const startWith = useCallback(
    (doc) => {
      pipeline.startOver();
      pipeline.install(doc);
    },
    [pipeline],
  );

  const refreshVault = useCallback(async () => {
    const gen = generation.current();
    try {
      const doc = await cmd.getUnlockedVault();
      if (gen === generation.current() && doc) pipeline.install(doc);
    } catch (err) {
      if (gen === generation.current()) patch({ status: mapError(err) });
    }
  }, [generation, patch, pipeline]);

  const showStatus = useCallback((text) => patch({ status: text }), [patch]);
  const currentVault = useCallback(() => get().vault, [get]);

  // The lock: the document, its pipeline and the status line go.
  const reset = useCallback(() => {
    pipeline.startOver();
    replace(initialDocument());
  }, [pipeline, replace]);

  return {
    vault: state.vault,
    unsaved: state.unsaved,
    status: state.status,
    currentVault,
    saveVault,
    installDocument,
    startWith,
    refreshVault,
    showStatus,
    reset,
  };
}
