// @ts-check
// When the page fetches the whole vault document again. Every fetch moves the whole document
// across the channel, so the page skips one whose document an answer it awaits already carries,
// and folds the announcements that come while a fetch runs into one more fetch.

/**
 * A task that runs once at a time: a request while it runs makes it run once more when it ends
 * (the running one may have read what the request announced as changed; later requests in the
 * meantime ask for nothing newer than that one run).
 * @param {() => Promise<void>} task  must not reject
 * @returns {() => Promise<void>}
 */
export function coalesced(task) {
  /** @type {Promise<void> | null} */
  let running = null;
  let again = false;
  return () => {
    if (running) {
      again = true;
      return running;
    }
    running = (async () => {
      try {
        do {
          again = false;
          await task();
        } while (again);
      } finally {
        running = null;
      }
    })();
    return running;
  };
}

/**
 * What a sign-in flow hears while it runs. Its own answer carries the document that "vault-unlocked"
 * announces (the program emits it before it answers), so that event fetches nothing while the flow
 * runs; only a flow that ends without opening the vault fetches it then. A "vault-synced" that came
 * meanwhile may announce a sync applied after the answer was made: it refreshes once the flow has
 * installed its document.
 */
export function createSignInWatch() {
  /** @type {Set<string> | null} */
  let heard = null;
  return {
    begin() {
      heard = new Set();
    },
    // True when a running flow takes the event over.
    hear(/** @type {string} */ event) {
      if (!heard) return false;
      heard.add(event);
      return true;
    },
    // The events to handle now that the flow ended, opened or not.
    end(/** @type {boolean} */ opened) {
      const events = heard || new Set();
      heard = null;
      if (opened) return events.has("vault-synced") ? ["vault-synced"] : [];
      return events.has("vault-unlocked") ? ["vault-unlocked"] : [];
    },
  };
}
