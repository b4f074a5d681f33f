// A list of fixed-height rows of which only those in view (and a few around) are drawn, so a tree
// of thousands of chats scrolls as lightly as one of ten. The page scrolls in an ancestor; the list
// follows that ancestor's scroll position.
import { Fragment, type ComponentChildren } from 'preact';
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';

const OVERSCAN = 8;

function scrollParent(el: HTMLElement | null): HTMLElement | null {
  for (let p = el?.parentElement ?? null; p; p = p.parentElement) {
    const oy = getComputedStyle(p).overflowY;
    if (oy === 'auto' || oy === 'scroll') return p;
  }
  return null;
}

export function WindowedList<T>({ items, rowHeight, render, keyOf }: {
  items: T[];
  rowHeight: number;
  render: (item: T, index: number) => ComponentChildren;
  keyOf: (item: T) => string;
}) {
  const box = useRef<HTMLDivElement>(null);
  const [range, setRange] = useState<[number, number]>([0, 40]);

  const measure = () => {
    const el = box.current;
    if (!el) return;
    const scroller = scrollParent(el);
    const top = el.getBoundingClientRect().top;
    const viewTop = scroller ? scroller.getBoundingClientRect().top : 0;
    const viewHeight = scroller ? scroller.clientHeight : window.innerHeight;
    const first = Math.max(0, Math.floor((viewTop - top) / rowHeight) - OVERSCAN);
    const last = Math.min(items.length, Math.ceil((viewTop + viewHeight - top) / rowHeight) + OVERSCAN);
    setRange((r) => (r[0] === first && r[1] === last ? r : [first, last]));
  };

  useLayoutEffect(measure, [items.length, rowHeight]);
  useEffect(() => {
    const scroller = scrollParent(box.current) ?? window;
    let frame = 0;
    const onScroll = () => {
      if (frame) return;
      frame = requestAnimationFrame(() => {
        frame = 0;
        measure();
      });
    };
    scroller.addEventListener('scroll', onScroll, { passive: true });
    window.addEventListener('resize', onScroll);
    return () => {
      scroller.removeEventListener('scroll', onScroll);
      window.removeEventListener('resize', onScroll);
      if (frame) cancelAnimationFrame(frame);
    };
  }, [items.length, rowHeight]);

  const [first, last] = [Math.min(range[0], items.length), Math.min(range[1], items.length)];
  return (
    <div ref={box} class="windowed" style={{ height: items.length * rowHeight + 'px', position: 'relative', contain: 'strict' }} data-rows={items.length}>
      <div style={{ position: 'absolute', top: first * rowHeight + 'px', left: 0, right: 0 }}>
        {items.slice(first, last).map((item, i) => (
          <Fragment key={keyOf(item)}>{render(item, first + i)}</Fragment>
        ))}
      </div>
    </div>
  );
}
