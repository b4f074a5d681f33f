import { useEffect, useRef } from 'preact/hooks';

// The sign-in screen's background: soft violet glows drifting over a near-black ground, faint
// lines and a vignette. One still frame when the system asks for reduced motion.
const GLOWS = [
  { x: 0.2, y: 0.25, r: 0.55, c: '124,58,237', a: 0.32, sx: 0.11, sy: 0.07, p: 0 },
  { x: 0.75, y: 0.2, r: 0.45, c: '168,85,247', a: 0.26, sx: 0.08, sy: 0.1, p: 1.3 },
  { x: 0.6, y: 0.7, r: 0.6, c: '139,92,246', a: 0.14, sx: 0.06, sy: 0.09, p: 2.1 },
  { x: 0.25, y: 0.8, r: 0.5, c: '192,132,252', a: 0.18, sx: 0.1, sy: 0.05, p: 3.4 },
  { x: 0.9, y: 0.55, r: 0.4, c: '236,72,153', a: 0.14, sx: 0.07, sy: 0.08, p: 4.2 },
  { x: 0.45, y: 0.45, r: 0.35, c: '109,40,217', a: 0.2, sx: 0.09, sy: 0.06, p: 5.0 },
];

export function drawField(ctx: CanvasRenderingContext2D, w: number, h: number, t: number): void {
  ctx.globalCompositeOperation = 'source-over';
  ctx.fillStyle = '#0C0B10';
  ctx.fillRect(0, 0, w, h);
  const m = Math.max(w, h);
  ctx.globalCompositeOperation = 'lighter';
  for (const g of GLOWS) {
    const x = (g.x + Math.sin(t * g.sx + g.p) * 0.08) * w;
    const y = (g.y + Math.cos(t * g.sy + g.p) * 0.08) * h;
    const r = g.r * m;
    const grad = ctx.createRadialGradient(x, y, 0, x, y, r);
    grad.addColorStop(0, `rgba(${g.c},${g.a})`);
    grad.addColorStop(1, `rgba(${g.c},0)`);
    ctx.fillStyle = grad;
    ctx.fillRect(0, 0, w, h);
  }
  ctx.globalCompositeOperation = 'source-over';
  ctx.strokeStyle = 'rgba(255,255,255,0.05)';
  ctx.lineWidth = 1;
  for (let i = 1; i <= 7; i++) {
    const x = Math.round((i * w) / 8) + 0.5;
    ctx.beginPath();
    ctx.moveTo(x, 0);
    ctx.lineTo(x, h);
    ctx.stroke();
  }
  for (let i = 1; i <= 5; i++) {
    const y0 = (i * h) / 6;
    ctx.beginPath();
    for (let x = 0; x <= w; x += 8) {
      const y = y0 + Math.sin(x / 140 + t * 0.3 + i) * 10;
      if (x === 0) ctx.moveTo(x, y);
      else ctx.lineTo(x, y);
    }
    ctx.stroke();
  }
  const v = ctx.createRadialGradient(w / 2, h / 2, Math.min(w, h) * 0.3, w / 2, h / 2, m * 0.75);
  v.addColorStop(0, 'rgba(0,0,0,0)');
  v.addColorStop(1, 'rgba(0,0,0,0.6)');
  ctx.fillStyle = v;
  ctx.fillRect(0, 0, w, h);
}

export function KestField() {
  const ref = useRef<HTMLCanvasElement>(null);
  useEffect(() => {
    const canvas = ref.current;
    if (!canvas) return;
    const ctx = canvas.getContext('2d');
    if (!ctx) return;
    const still = window.matchMedia ? window.matchMedia('(prefers-reduced-motion: reduce)').matches : false;
    // Drawn once (and again on a resize); the motion is a slow CSS drift of the drawn canvas, which
    // the compositor does alone: redrawing the field every frame cost half a core.
    const draw = () => {
      const w = canvas.clientWidth;
      const h = canvas.clientHeight;
      if (w === 0 || h === 0) return;
      const dpr = Math.min(window.devicePixelRatio || 1, 2);
      if (canvas.width !== Math.round(w * dpr) || canvas.height !== Math.round(h * dpr)) {
        canvas.width = Math.round(w * dpr);
        canvas.height = Math.round(h * dpr);
      }
      ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
      drawField(ctx, w, h, 0);
    };
    const onResize = () => draw();
    window.addEventListener('resize', onResize);
    draw();
    canvas.dataset.motion = still ? 'frozen' : 'running';
    return () => {
      window.removeEventListener('resize', onResize);
    };
  }, []);
  return <canvas ref={ref} class="kestfield" aria-hidden="true" />;
}
