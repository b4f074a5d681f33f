import type { Bridge, ShellEvent } from './types';

type Handler = (args: Record<string, unknown>) => unknown | Promise<unknown>;

// A bridge whose commands are functions given by the caller; it records every call. Unknown
// commands fail the way the host's do: an Error with the kind and message as JSON.
export class FakeBridge implements Bridge {
  calls: { cmd: string; args: Record<string, unknown> }[] = [];
  private listeners = new Map<string, Set<(e: ShellEvent) => void>>();

  constructor(public handlers: Record<string, Handler> = {}) {}

  async invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
    this.calls.push({ cmd, args });
    const h = this.handlers[cmd];
    if (!h) throw new Error(JSON.stringify({ kind: 'not_found', message: `command ${cmd} not found` }));
    return (await h(args)) as T;
  }

  listen<T>(event: string, cb: (e: ShellEvent<T>) => void): () => void {
    if (!this.listeners.has(event)) this.listeners.set(event, new Set());
    const set = this.listeners.get(event)!;
    const f = cb as (e: ShellEvent) => void;
    set.add(f);
    return () => set.delete(f);
  }

  emit(event: string, payload: unknown): void {
    for (const cb of this.listeners.get(event) || []) cb({ event, payload });
  }

  called(cmd: string): number {
    return this.calls.filter((c) => c.cmd === cmd).length;
  }
}
