import { useCallback, useEffect, useRef, useState } from 'preact/hooks';

export interface Loaded<T> {
  data: T | undefined;
  error: unknown;
  loading: boolean;
  // Loads again; what it answers replaces what was shown.
  reload: () => Promise<void>;
  // Sets the data by hand (an optimistic change), until the next load answers.
  setData: (f: (d: T | undefined) => T | undefined) => void;
}

// Loads while the component is mounted: fn runs on mount and whenever deps change; an answer that
// comes after unmount, or after a newer load began, is dropped.
export function useLoad<T>(fn: () => Promise<T>, deps: unknown[]): Loaded<T> {
  const [state, setState] = useState<{ data: T | undefined; error: unknown; loading: boolean }>({ data: undefined, error: null, loading: true });
  const mounted = useRef(true);
  const latest = useRef(0);
  const fnRef = useRef(fn);
  fnRef.current = fn;
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const reload = useCallback(async () => {
    const n = ++latest.current;
    setState((s) => ({ ...s, loading: true }));
    try {
      const data = await fnRef.current();
      if (mounted.current && n === latest.current) setState({ data, error: null, loading: false });
    } catch (error) {
      if (mounted.current && n === latest.current) setState((s) => ({ data: s.data, error, loading: false }));
    }
  }, []);

  useEffect(() => {
    void reload();
  }, deps);

  const setData = useCallback((f: (d: T | undefined) => T | undefined) => setState((s) => ({ ...s, data: f(s.data) })), []);
  return { ...state, reload, setData };
}
