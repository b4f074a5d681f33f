import { createContext } from 'preact';
import { useContext } from 'preact/hooks';
import type { KestHost } from './host';

// The one host of the page, given at start (the shell's, or the preview's).
export const HostContext = createContext<KestHost | null>(null);

export function useHost(): KestHost {
  const h = useContext(HostContext);
  if (!h) throw new Error('no host');
  return h;
}
