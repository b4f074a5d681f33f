// The memory's tools as the memory screens call them, through the host's tool client.
import type { KestHost } from '../../shared/client/host';
import { asFacts, resolveArgs, SUBJECT_ID, type Fact } from './rules/memory';

export function memoryApi(host: KestHost) {
  return {
    // The subject's facts, narrowed by a search text when there is one.
    resolve: async (query = ''): Promise<Fact[]> => asFacts(await host.mcpCall('resolve', resolveArgs(query, SUBJECT_ID))),
    edit: (id: string, content: string) => host.mcpCall('edit', { id, content }),
    remove: (id: string) => host.mcpCall('delete', { id }),
  };
}
