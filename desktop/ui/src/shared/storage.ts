// The page's local storage, when the page has one.
export interface KeyValue {
  getItem(k: string): string | null;
  setItem(k: string, v: string): void;
}

export function pageStorage(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}
