// @ts-check
// The security findings of the last scan: kept while the session is open, emptied by every lock.
import { useCallback, useState } from "preact/hooks";

export function useFindings() {
  const [findings, setFindings] = useState(/** @type {any[]} */ ([]));
  const set = useCallback((list) => setFindings(Array.isArray(list) ? list : []), []);
  const drop = useCallback((id) => setFindings((list) => list.filter((f) => f.id !== id)), []);
  const reset = useCallback(() => setFindings([]), []);
  return { findings, set, drop, reset };
}
