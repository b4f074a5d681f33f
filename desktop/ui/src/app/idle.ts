// Marks the document idle while the window is hidden or not focused, so that CSS pauses every
// animation: an open window nobody looks at costs nothing.
export function watchIdle(doc: Document = document, win: Window = window): () => void {
  const mark = () => {
    doc.documentElement.dataset.idle = doc.hidden || !doc.hasFocus() ? 'yes' : 'no';
  };
  const events: [EventTarget, string][] = [
    [doc, 'visibilitychange'],
    [win, 'focus'],
    [win, 'blur'],
  ];
  for (const [t, e] of events) t.addEventListener(e, mark);
  mark();
  return () => {
    for (const [t, e] of events) t.removeEventListener(e, mark);
  };
}
