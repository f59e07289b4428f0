// @ts-check
// The vault document's save pipeline, apart from the page's state: the hook that holds the
// document gives it how to read and change that state and how to send a document.
import { mapSaveError } from "../../shared/errors.js";
import { adoptCommitted, mergeUnsaved, normalizeVault, reuseUnchanged } from "../../shared/vault.js";

/**
 * @typedef {object} PipelineSeams
 * @property {{ current: () => number }} generation  the page generation; a newer one drops older saves
 * @property {() => any} read  the page's copy of the document now
 * @property {(change: { vault?: any, unsaved?: boolean, status?: string }) => void} write  changes the page state
 * @property {(doc: any) => Promise<any>} send  saves a document on the native side; answers the committed one
 */

/** @param {PipelineSeams} seams */
export function createSavePipeline({ generation, read, write, send }) {
  // `base` is the document the native side is known to hold, `dirty` says the page holds edits
  // that no successful save has confirmed yet, `clean` is the page copy that equals `base`
  // (nothing left to send while the page still shows it).
  // `source` is the native side's document object that `clean` was made from: the page's shim
  // hands back that very object when an answer is the one it already holds.
  const freshBook = () => ({
    base: null,
    clean: null,
    source: null,
    dirty: false,
    seq: 0,
    out: 0,
    chain: Promise.resolve(),
  });
  let book = freshBook();

  // Saves run one after the other, each sending the page's copy as it is when its turn comes:
  // by then the answer of the save before it has given that copy the stamps and times the native
  // side committed, so no save sends back versions older than what is stored.
  const run = (gen) => {
    const own = book;
    const seq = ++own.seq;
    const turn = async () => {
      if (gen !== generation.current()) return false;
      const doc = read();
      if (doc !== own.clean) {
        let answer;
        try {
          answer = await send(doc);
        } catch (err) {
          if (gen === generation.current()) write({ status: mapSaveError(err), unsaved: true });
          return false;
        }
        if (gen !== generation.current()) return false;
        if (answer && typeof answer === "object") {
          // Records the save did not change keep the objects the page sent.
          const committed = reuseUnchanged(doc, normalizeVault(answer));
          const current = read();
          const next = current === doc ? committed : adoptCommitted(doc, current, committed);
          own.base = committed;
          own.clean = current === doc ? committed : null;
          own.source = answer;
          if (next !== current) write({ vault: next });
        } else {
          own.base = doc;
        }
      }
      if (seq === own.seq) {
        own.dirty = false;
        write({ unsaved: false });
      }
      return true;
    };
    // With no save out, this one is sent at once: the document is on its way before the screens
    // render the edit, and they render while the native side commits it.
    const attempt = own.out === 0 ? turn() : own.chain.then(turn);
    own.out += 1;
    own.chain = attempt.then(
      () => {
        own.out -= 1;
      },
      () => {
        own.out -= 1;
      },
    );
    return attempt;
  };

  return {
    // A whole new document from the screens: shown at once and saved. Resolves to whether the
    // save went through.
    save(nextDoc) {
      const doc = normalizeVault(nextDoc);
      book.dirty = true;
      write({ vault: doc, unsaved: true });
      return run(generation.current());
    },
    // A document that came from the native side. While the page holds unsaved edits it is merged
    // under them and saved again, never installed over them.
    install(doc) {
      // What the page already shows stays as it is: a document equal to it installs nothing, and
      // the very object it was made from is not even compared again.
      const current = read();
      if (doc === book.source && !book.dirty && book.clean !== null && current === book.clean) return;
      book.source = doc;
      const remote = reuseUnchanged(current, normalizeVault(doc));
      if (book.dirty) {
        const merged = mergeUnsaved(book.base, current, remote);
        book.base = remote;
        book.clean = null;
        write({ vault: merged });
        run(generation.current());
      } else {
        book.base = remote;
        book.clean = remote;
        if (remote !== current) write({ vault: remote });
      }
    },
    // A new session or the lock: nothing of the saves before carries over.
    startOver() {
      book = freshBook();
    },
  };
}
