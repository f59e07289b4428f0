// @ts-check
// Copies of secrets: written to the clipboard and cleared again a minute later, unless something
// else was copied meanwhile. They are marked as protected so that a lock, which reloads the page and
// drops the pending clear, clears them on the native side.
import { useCallback, useEffect, useRef } from "preact/hooks";
import { cmd } from "../../shared/commands.js";
import { mapError } from "../../shared/errors.js";

const CLIPBOARD_CLEAR_MS = 60_000;

export function useProtectedCopy(generation, { showStatus, rememberCopied }) {
  const timers = useRef(new Set());

  const clearTimers = useCallback(() => {
    for (const timer of timers.current) clearTimeout(timer);
    timers.current.clear();
  }, []);
  useEffect(() => clearTimers, [clearTimers]);

  // Resolves to whether the text reached the clipboard; `entryId` joins the recently copied items.
  // A failed write shows its mapped message on the status line, or with `rethrow` goes back to a
  // caller that reports it in its own place.
  const copyProtected = useCallback(
    async (text, entryId, { rethrow = false } = {}) => {
      const gen = generation.current();
      try {
        await cmd.writeClipboard({ text, protect: true });
      } catch (err) {
        if (rethrow) throw err;
        if (gen === generation.current()) showStatus(mapError(err));
        return false;
      }
      const timer = setTimeout(() => {
        timers.current.delete(timer);
        cmd.clearClipboardIfMatches({ expected: text }).catch(() => {});
      }, CLIPBOARD_CLEAR_MS);
      timers.current.add(timer);
      if (entryId && gen === generation.current()) rememberCopied(entryId);
      return true;
    },
    [generation, rememberCopied, showStatus],
  );

  return { copyProtected, reset: clearTimers };
}
