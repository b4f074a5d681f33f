// The connections of the memory (sources and assistants), through the memory's tools.
import type { KestHost } from '../../shared/client/host';
import { connectToken, indexConnections, readConnections, type Connection, type Tile } from './rules/tools';

export function toolsApi(host: KestHost) {
  return {
    connections: async (): Promise<Map<string, Connection>> => indexConnections(readConnections(await host.mcpCall('connections_list', {}))),
    // The fresh connection's token, when the answer carries one: it is shown this once.
    connect: async (tile: Tile): Promise<string | null> =>
      connectToken(await host.mcpCall('connections_connect', { kind: tile.kind, provider: tile.provider, display_name: tile.name })),
    disconnect: (tile: Tile) => host.mcpCall('connections_disconnect', { kind: tile.kind, provider: tile.provider }),
    bearer: () => host.mcpBearer(),
  };
}
