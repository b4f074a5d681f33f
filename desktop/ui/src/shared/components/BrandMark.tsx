// The brand mark: a rounded square in the brand gradient with a "K".
export function BrandMark({ size = 24 }: { size?: number }) {
  return (
    <svg class="brand-mark" width={size} height={size} viewBox="0 0 24 24" aria-hidden="true">
      <defs>
        <linearGradient id="kest-grad" x1="0" y1="0" x2="1" y2="1">
          <stop offset="0" stop-color="#7C3AED" />
          <stop offset="0.5" stop-color="#A855F7" />
          <stop offset="1" stop-color="#EC4899" />
        </linearGradient>
      </defs>
      <rect width="24" height="24" rx="7" fill="url(#kest-grad)" />
      <path d="M8 6.5v11M8 12.2l6.6-5.7M10.6 10.2l4.9 7.3" stroke="#fff" stroke-width="2.2" stroke-linecap="round" stroke-linejoin="round" fill="none" />
    </svg>
  );
}
