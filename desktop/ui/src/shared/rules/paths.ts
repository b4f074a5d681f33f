// Folders as the screens show them.

// "/home/<user>" and "/Users/<user>" become "~"; anything else is shown as it is.
export function shortenHome(folder: string): string {
  return folder.replace(/^\/(?:Users|home)\/[^/]+(?=\/|$)/, "~");
}

export function trimSlashes(folder: string): string {
  let f = folder;
  while (f.length > 1 && f.endsWith("/")) f = f.slice(0, -1);
  return f;
}

export function lastElement(folder: string): string {
  const f = trimSlashes(folder.trim());
  const i = f.lastIndexOf("/");
  return i < 0 ? f : f.slice(i + 1);
}
