// The devices of this account and pairing codes, through this device's daemon.
import type { DaemonClient } from '../../shared/client/daemon';
import type { DeviceRow } from './rules/devices';

export interface Pairing {
  code: string;
  expires: number | string;
}

function asRows(list: unknown[]): DeviceRow[] {
  return list.filter((d): d is DeviceRow => typeof d === 'object' && d !== null && typeof (d as DeviceRow).device_id === 'string');
}

export function devicesApi(client: DaemonClient) {
  return {
    list: async (): Promise<DeviceRow[]> => asRows(await client.listDevices()),
    mintPairing: async (): Promise<Pairing> => {
      const p = await client.mintPairing();
      return { code: String(p.code ?? ''), expires: (p.expires ?? 0) as number | string };
    },
    revoke: (id: string) => client.revokeDevice(id),
  };
}
