// Settings of the build: the default server base URL (the same one the host is built with) and the
// application version sent with enrolments. A test harness may set window.__kestConfig before the
// page's scripts run.
declare global {
  interface Window {
    __kestConfig?: { serverBase?: string };
  }
}

export const APP_VERSION = '0.1.21';

const built: string = (import.meta.env.VITE_KEST_SERVER as string | undefined) || 'http://127.0.0.1:8470';

export function serverBase(): string {
  const override = typeof window !== 'undefined' ? window.__kestConfig?.serverBase : undefined;
  return (override || built).replace(/\/+$/, '');
}

// The server's host and port, as the page names the server to a person.
export function serverHost(base: string = serverBase()): string {
  try {
    return new URL(base).host;
  } catch {
    return base;
  }
}
