// The server's chat view as `list_chats` gives it.
export interface ChatView {
  sid: string;
  title?: string;
  held?: boolean;
  byDevice?: string;
  deviceName?: string;
  updatedAt?: string;
}
