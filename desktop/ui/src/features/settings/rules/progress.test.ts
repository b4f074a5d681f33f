import { describe, expect, it } from 'vitest';
import { DownloadProgress, type DownloadEvent } from './progress';

describe('update progress', () => {
  const run = (events: DownloadEvent[]) => {
    const p = new DownloadProgress();
    return events.map((e) => p.feed(e));
  };
  it.each([
    ['chunks of a known total', [{ event: 'Started', data: { contentLength: 200 } }, { event: 'Progress', data: { chunkLength: 1 } }, { event: 'Progress', data: { chunkLength: 99 } }, { event: 'Progress', data: { chunkLength: 100 } }], [0, 1, 50, 100]],
    ['halves round upward', [{ event: 'Started', data: { contentLength: 8 } }, { event: 'Progress', data: { chunkLength: 1 } }, { event: 'Progress', data: { chunkLength: 2 } }], [0, 13, 38]],
    ['never above 100', [{ event: 'Started', data: { contentLength: 10 } }, { event: 'Progress', data: { chunkLength: 25 } }], [0, 100]],
    ['nothing without a total', [{ event: 'Started', data: { contentLength: null } }, { event: 'Progress', data: { chunkLength: 5 } }], [null, null]],
  ] as [string, DownloadEvent[], (number | null)[]][])('%s', (_n, events, want) => {
    expect(run(events)).toEqual(want);
  });
});
