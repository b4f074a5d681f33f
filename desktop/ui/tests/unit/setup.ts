import { webcrypto } from 'node:crypto';

// Node 18 has no global crypto; the page's code expects the browser's.
if (!globalThis.crypto) (globalThis as { crypto?: unknown }).crypto = webcrypto;
