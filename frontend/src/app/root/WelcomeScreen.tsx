// The screen of an empty conversation: greeting, three cards and the suggestion marquee.
import type { ReactNode } from 'react';

export const WELCOME_SUGGESTIONS = [
  'What prior art exists for solid-state battery electrolytes?',
  'What are the latest research advances in mRNA delivery?',
  'Compare LiDAR vs vision-only approaches for autonomous driving',
  'How is humanoid robotics technology evolving?',
  'How can I create a custom user skill for this research workflow?',
  'Use TRIZ to analyze this problem and propose possible solutions',
];

const CARDS: [string, string][] = [
  ['Local Data Privacy', 'Chat history and working folder files stay on your device'],
  ['Global Technology Graph', 'Proprietary knowledge graph covering vast patents & papers'],
  ['Traceable Evidence', 'Claims linked to verifiable original sources'],
];

/** The two marquee rows: the first holds the first half, rounded up. */
export function marqueeRows(suggestions: readonly string[]): [string[], string[]] {
  const half = Math.ceil(suggestions.length / 2);
  return [suggestions.slice(0, half), suggestions.slice(half)];
}

function Logo({ dark }: { dark: boolean }) {
  return (
    <svg width="48" height="48" viewBox="0 0 48 48" aria-hidden="true">
      <rect x="2" y="2" width="44" height="44" rx="12" fill={dark ? '#e8ecf4' : '#1f2a44'} />
      <path d="M15 13v22M33 13v22M15 24h18" stroke={dark ? '#1f2a44' : '#ffffff'} strokeWidth="4" strokeLinecap="round" />
    </svg>
  );
}

function MarqueeRow({ items, seconds, onPick }: { items: string[]; seconds: number; onPick: (text: string) => void }) {
  if (items.length === 0) return null;
  const repeated = [...items, ...items, ...items];
  return (
    <div className="welcome-marquee overflow-hidden" style={{ maskImage: 'linear-gradient(to right, transparent, #000 8%, #000 92%, transparent)' }}>
      <div className="welcome-marquee-track flex w-max gap-2" style={{ animation: `welcome-marquee ${seconds}s linear infinite` }}>
        {repeated.map((text, i) => (
          <button
            key={i}
            type="button"
            tabIndex={i < items.length ? 0 : -1}
            aria-hidden={i >= items.length}
            className="whitespace-nowrap rounded-full border px-3 py-1 text-sm hover:bg-[var(--surface-bg-hover)]"
            style={{ borderColor: 'var(--surface-border)' }}
            onClick={() => onPick(text)}
          >
            {text}
          </button>
        ))}
      </div>
    </div>
  );
}

export function WelcomeScreen({ dark, onSuggestion, composer }: { dark: boolean; onSuggestion: (text: string) => void; composer: ReactNode }) {
  const [first, second] = marqueeRows(WELCOME_SUGGESTIONS);
  return (
    <div className="welcome-screen mx-auto flex w-full max-w-[900px] flex-1 flex-col justify-center gap-6 px-6 py-8">
      <div className="flex flex-col items-center gap-2 text-center">
        <Logo dark={dark} />
        <h1 className="m-0 text-2xl font-semibold">Hey, I'm Halvet</h1>
        <p className="m-0 text-sm" style={{ color: 'var(--surface-text-muted)' }}>Tell me what technology area you'd like to explore</p>
      </div>
      <div className="grid grid-cols-3 gap-3">
        {CARDS.map(([title, text]) => (
          <div key={title} className="rounded-xl border p-3" style={{ borderColor: 'var(--surface-border)', background: 'var(--surface-bg)' }}>
            <div className="text-sm font-medium">{title}</div>
            <div className="mt-1 text-xs" style={{ color: 'var(--surface-text-muted)' }}>{text}</div>
          </div>
        ))}
      </div>
      <div className="flex flex-col gap-2">
        <div className="text-xs" style={{ color: 'var(--surface-text-muted)' }}>Try these</div>
        <MarqueeRow items={first} seconds={28} onPick={onSuggestion} />
        <MarqueeRow items={second} seconds={34} onPick={onSuggestion} />
      </div>
      {composer}
    </div>
  );
}
