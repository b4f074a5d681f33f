// Download progress of an update: "Started" gives the total length, each "Progress" adds a chunk.
export type DownloadEvent =
  | { event: 'Started'; data: { contentLength?: number | null } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished'; data?: unknown };

export class DownloadProgress {
  private total: number | null = null;
  private done = 0;

  // The whole percentage after the event (halves upward, at most 100); null while no total is known.
  feed(e: DownloadEvent): number | null {
    if (e.event === 'Started') {
      const n = Number(e.data?.contentLength);
      this.total = n > 0 ? n : null;
    } else if (e.event === 'Progress') {
      this.done += Math.max(0, Number(e.data.chunkLength) || 0);
    }
    if (this.total === null) return null;
    return Math.min(100, Math.round((this.done * 100) / this.total));
  }
}
