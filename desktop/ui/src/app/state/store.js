// @ts-check
// Small building blocks of the page state: a state object whose latest value reads back at once,
// the page generation that every asynchronous flow checks, native events and web storage.
import { useCallback, useEffect, useMemo, useRef, useState } from "preact/hooks";
import { listen } from "../../shared/commands.js";

// State whose latest value `get()` answers at once, also before the next render: flows read it
// after their own awaits. `patch` merges a delta (or a function of the current value giving one).
export function useStore(init) {
  const [state, setRaw] = useState(init);
  const ref = useRef(state);
  const get = useCallback(() => ref.current, []);
  const replace = useCallback((next) => {
    ref.current = next;
    setRaw(next);
  }, []);
  const patch = useCallback(
    (delta) => {
      const prev = ref.current;
      const change = typeof delta === "function" ? delta(prev) : delta;
      if (change) replace({ ...prev, ...change });
    },
    [replace],
  );
  return { state, get, patch, replace };
}

// The page generation: a lock or an account switch starts a new one, and a flow that began in an
// older one drops its result instead of showing it on the next account's screens.
export function useGeneration() {
  const ref = useRef(0);
  return useMemo(
    () => ({
      current: () => ref.current,
      bump: () => {
        ref.current += 1;
        return ref.current;
      },
    }),
    [],
  );
}

// Calls the latest `handler` with the payload of every native `event` while the page is mounted.
export function useNativeEvent(event, handler) {
  const latest = useRef(handler);
  useEffect(() => {
    latest.current = handler;
  });
  useEffect(() => {
    let disposed = false;
    let off = null;
    listen(event, (e) => {
      if (!disposed) latest.current(e?.payload);
    }).then(
      (unlisten) => (disposed ? unlisten() : (off = unlisten)),
      (err) => console.warn(`listen ${event} failed:`, err),
    );
    return () => {
      disposed = true;
      if (off) off();
    };
  }, [event]);
}

export function storageGet(key) {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function storageSet(key, value) {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    // Storage full or unavailable: the page keeps working on its state.
  }
}

export function storageRemove(key) {
  try {
    window.localStorage.removeItem(key);
  } catch {
    // As above.
  }
}
