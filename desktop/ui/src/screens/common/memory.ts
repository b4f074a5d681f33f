// The memory tools as the screens call them: through the host, or the sample facts in preview mode.
import type { AppStore } from '../../store';
import { asList, sampleMemoryCall, type Fact } from '../../rules/memory';
import { previewFacts } from './preview';

export async function memoryCall(store: AppStore, tool: string, args: Record<string, unknown>): Promise<unknown[]> {
  const host = store.env.host;
  if (store.get().mock || !host) return sampleMemoryCall(previewFacts, tool, args);
  return asList(await host.invoke('mcp_call', { tool, args }));
}

export function asFacts(list: unknown[]): Fact[] {
  return list.filter(
    (f): f is Fact => typeof f === 'object' && f !== null && typeof (f as Fact).id === 'string',
  );
}
