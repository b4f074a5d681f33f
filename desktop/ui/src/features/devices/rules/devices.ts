// The devices screen's reading of the daemon's device list.

export interface DeviceRow {
  device_id: string;
  name?: string;
  platform?: string;
  app_version?: string;
  last_project?: string;
  status?: string;
  last_seen?: number | string | null;
  paired_by?: string; // the device whose code enrolled this one
}

// The status's "device" holds this device's id. When no row carries that id (a registry from
// before ids were reported), the row named like this computer is taken: enrolment registers the
// computer's name as the device name.
export function thisDeviceId(
  rows: DeviceRow[],
  statusDevice: string | null | undefined,
  computerName: string | null | undefined,
): string | null {
  if (statusDevice) {
    const byId = rows.find((r) => r.device_id === statusDevice);
    if (byId) return byId.device_id;
  }
  for (const name of [computerName, statusDevice]) {
    if (!name) continue;
    const byName = rows.find((r) => r.name === name && r.status !== "revoked");
    if (byName) return byName.device_id;
  }
  return null;
}

// Absent "admin" counts as yes.
export function mayManage(status: { admin?: boolean } | null | undefined): boolean {
  return status?.admin !== false;
}

// rows: the whole list, to name the device that added this one.
export function deviceSubline(d: DeviceRow, rows: DeviceRow[] = []): string {
  let s = d.platform ?? "";
  if (d.app_version) s += ` · Kest ${d.app_version}`;
  if (d.last_project) s += ` · ${d.last_project}`;
  if (d.paired_by) {
    const by = rows.find((r) => r.device_id === d.paired_by);
    s += ` · добавлено с «${by?.name || d.paired_by}»`;
  }
  return s;
}

// The part of a pairing string a person types: the server's code before the key.
export function shortCode(pairing: string): string {
  const dot = pairing.indexOf(".");
  return dot < 0 ? pairing : pairing.slice(0, dot);
}
