// @ts-check
// The vault document the page shows, its save pipeline and its unsaved state, and the page's
// status line.
import { useCallback, useRef } from "preact/hooks";
import { cmd } from "../../shared/commands.js";
import { mapError, mapSaveError } from "../../shared/errors.js";
import { adoptCommitted, emptyVault, mergeUnsaved, normalizeVault } from "../../shared/vault.js";
import { useStore } from "./store.js";

const initialDocument = () => ({ vault: emptyVault(), unsaved: false, status: "" });

// The save pipeline's book-keeping: `base` is the document the native side is known to hold,
// `dirty` says the page holds edits that no successful save has confirmed yet, `clean` is the
// page copy that equals `base` (nothing left to send while the page still shows it).
const freshBook = () => ({ base: null, clean: null, dirty: false, seq: 0, chain: Promise.resolve() });

export function useVaultDocument(generation) {
  const { state, get, patch, replace } = useStore(initialDocument);
  const saves = useRef(freshBook());

  // Saves run one after the other, each sending the page's copy as it is when its turn comes:
  // by then the answer of the save before it has given that copy the stamps and times the native
  // side committed, so no save sends back versions older than what is stored.
  const runSave = useCallback(
    (gen) => {
      const book = saves.current;
      const seq = ++book.seq;
      const attempt = book.chain.then(async () => {
        if (gen !== generation.current()) return false;
        const doc = get().vault;
        if (doc !== book.clean) {
          let answer;
          try {
            answer = await cmd.saveVault({ vault: doc });
          } catch (err) {
            if (gen === generation.current()) patch({ status: mapSaveError(err), unsaved: true });
            return false;
          }
          if (gen !== generation.current()) return false;
          if (answer && typeof answer === "object") {
            const committed = normalizeVault(answer);
            const current = get().vault;
            const next = current === doc ? committed : adoptCommitted(doc, current, committed);
            book.base = committed;
            book.clean = current === doc ? committed : null;
            patch({ vault: next });
          } else {
            book.base = doc;
          }
        }
        if (seq === book.seq) {
          book.dirty = false;
          patch({ unsaved: false });
        }
        return true;
      });
      book.chain = attempt.then(
        () => undefined,
        () => undefined,
      );
      return attempt;
    },
    [generation, get, patch],
  );

  // Installs a document that came from the native side. While the page holds unsaved edits the
  // incoming document is merged under them and saved again, never installed over them.
  const installDocument = useCallback(
    (doc) => {
      const remote = normalizeVault(doc);
      const book = saves.current;
      if (book.dirty) {
        const merged = mergeUnsaved(book.base, get().vault, remote);
        book.base = remote;
        book.clean = null;
        patch({ vault: merged });
        runSave(generation.current());
      } else {
        book.base = remote;
        book.clean = remote;
        patch({ vault: remote });
      }
    },
    [generation, get, patch, runSave],
  );

  // A whole new document from the screens: shown at once and saved. Resolves to whether the save
  // went through.
  const saveVault = useCallback(
    (nextDoc) => {
      const doc = normalizeVault(nextDoc);
      saves.current.dirty = true;
      patch({ vault: doc, unsaved: true });
      return runSave(generation.current());
    },
    [generation, patch, runSave],
  );

  // A signed-in session's first document: nothing of an earlier pipeline carries over.
  const startWith = useCallback(
    (doc) => {
      saves.current = freshBook();
      installDocument(doc);
    },
    [installDocument],
  );

  const refreshVault = useCallback(async () => {
    const gen = generation.current();
    try {
      const doc = await cmd.getUnlockedVault();
      if (gen === generation.current() && doc) installDocument(doc);
    } catch (err) {
      if (gen === generation.current()) patch({ status: mapError(err) });
    }
  }, [generation, installDocument, patch]);

  const showStatus = useCallback((text) => patch({ status: text }), [patch]);
  const currentVault = useCallback(() => get().vault, [get]);

  // The lock: the document, its pipeline and the status line go.
  const reset = useCallback(() => {
    saves.current = freshBook();
    replace(initialDocument());
  }, [replace]);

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
