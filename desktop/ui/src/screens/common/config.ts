// Settings of the interface that the host does not hand over.

// The default server: the memory tools' endpoint and the update note name it.
export const DEFAULT_SERVER_BASE = 'https://sync.kest.dev';
