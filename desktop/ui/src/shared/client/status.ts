// The parts of the daemon's status record that the interface reads; the rest passes through.
export interface ProjectStatus {
  id: string;
  name?: string;
  sessionsLocal?: number;
  sessionsRemote?: number;
  state?: string;
  leasedChats?: unknown[];
  [key: string]: unknown;
}

export interface FolderStatus {
  path?: string;
  projects?: ProjectStatus[] | null;
  [key: string]: unknown;
}

export interface Status {
  daemon?: { healthy?: boolean; [key: string]: unknown };
  device?: string;
  admin?: boolean;
  syncing?: boolean;
  // refused: the server answers but no longer accepts this device's token (revoked or unknown).
  server?: { reachable?: boolean; refused?: boolean; [key: string]: unknown };
  folders?: FolderStatus[] | null;
  loggedIn?: boolean;
  [key: string]: unknown;
}

// The status shown when no daemon can be reached: this computer's name and nothing else known.
export function placeholderStatus(deviceName: string | null): Status {
  return {
    device: deviceName || '',
    admin: false,
    loggedIn: false,
    syncing: false,
    daemon: { healthy: false },
    server: { url: '', reachable: false },
    folders: [],
  };
}

// The server no longer accepts this device: pairing again is the only way back.
export const serverRefused = (status: Status | null | undefined): boolean => status?.server?.refused === true;
