// The shell's bridge as the page sees it: named commands in, JSON or an error text out, and events.
export interface ShellEvent<T = unknown> {
  event: string;
  payload: T;
}

export interface Bridge {
  invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  listen<T = unknown>(event: string, cb: (e: ShellEvent<T>) => void): () => void;
}

// Coordinates of this device's daemon as the host reads them from the daemon file.
export interface DaemonCoords {
  port: number;
  token: string;
}

// One HTTP request through the shell's client (or the page's own fetch in preview mode).
export interface HttpRequest {
  url: string;
  method: string;
  headers: Record<string, string>;
  body?: string;
}

export interface HttpResponse {
  status: number;
  body: string;
}

export type HttpFetch = (req: HttpRequest) => Promise<HttpResponse>;

declare global {
  interface Window {
    kest?: Bridge;
  }
}
