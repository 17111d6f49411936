// The screen of an empty conversation: greeting, three cards and the suggestion marquee.
import type { ReactNode } from 'react';
import { pickText3, type UiLanguage } from '../../shared/language';

type Texts = [zh: string, en: string, ja: string];

const SUGGESTIONS: Texts[] = [
  ['固态电池电解质有哪些现有技术？', 'What prior art exists for solid-state battery electrolytes?', '全固体電池の電解質にはどんな先行技術がありますか？'],
  ['mRNA 递送的最新研究进展有哪些？', 'What are the latest research advances in mRNA delivery?', 'mRNA デリバリーの最新の研究成果は？'],
  ['比较自动驾驶中激光雷达与纯视觉方案', 'Compare LiDAR vs vision-only approaches for autonomous driving', '自動運転でのライダー方式とカメラのみの方式を比較して'],
  ['人形机器人技术在如何演进？', 'How is humanoid robotics technology evolving?', 'ヒューマノイドロボットの技術はどう進化していますか？'],
  ['如何为这个研究流程创建自定义用户技能？', 'How can I create a custom user skill for this research workflow?', 'この調査の流れに合わせたユーザースキルはどう作れますか？'],
  ['用 TRIZ 分析这个问题并提出可行方案', 'Use TRIZ to analyze this problem and propose possible solutions', 'TRIZ でこの問題を分析し、解決策を提案して'],
];

const CARDS: [title: Texts, text: Texts][] = [
  [
    ['本地数据隐私', 'Local Data Privacy', 'ローカルでのデータ保護'],
    ['聊天记录和工作文件夹中的文件都保存在你的设备上', 'Chat history and working folder files stay on your device', 'チャット履歴と作業フォルダーのファイルはお使いの端末に残ります'],
  ],
  [
    ['全球技术图谱', 'Global Technology Graph', '世界の技術グラフ'],
    ['覆盖海量专利与论文的专有知识图谱', 'Proprietary knowledge graph covering vast patents & papers', '膨大な特許と論文を網羅した独自のナレッジグラフ'],
  ],
  [
    ['可追溯的证据', 'Traceable Evidence', 'たどれる根拠'],
    ['每个结论都链接到可核实的原始来源', 'Claims linked to verifiable original sources', '主張は確かめられる元の情報源につながります'],
  ],
];

/** The suggestions of the marquee in the page's language. */
export function welcomeSuggestions(language: UiLanguage): string[] {
  return SUGGESTIONS.map((texts) => pickText3(language, ...texts));
}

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

export function WelcomeScreen({ uiLanguage, dark, onSuggestion, composer }: { uiLanguage: UiLanguage; dark: boolean; onSuggestion: (text: string) => void; composer: ReactNode }) {
  const t = (texts: Texts) => pickText3(uiLanguage, ...texts);
  const [first, second] = marqueeRows(welcomeSuggestions(uiLanguage));
  return (
    <div className="welcome-screen mx-auto flex w-full max-w-[900px] flex-1 flex-col justify-center gap-6 px-6 py-8">
      <div className="flex flex-col items-center gap-2 text-center">
        <Logo dark={dark} />
        <h1 className="m-0 text-2xl font-semibold">{t(['你好，我是 Halvet', "Hey, I'm Halvet", 'こんにちは、Halvet です'])}</h1>
        <p className="m-0 text-sm" style={{ color: 'var(--surface-text-muted)' }}>{t(['告诉我你想探索哪个技术领域', "Tell me what technology area you'd like to explore", '調べたい技術分野を教えてください'])}</p>
      </div>
      <div className="grid grid-cols-3 gap-3">
        {CARDS.map(([title, text]) => (
          <div key={title[1]} className="rounded-xl border p-3" style={{ borderColor: 'var(--surface-border)', background: 'var(--surface-bg)' }}>
            <div className="text-sm font-medium">{t(title)}</div>
            <div className="mt-1 text-xs" style={{ color: 'var(--surface-text-muted)' }}>{t(text)}</div>
          </div>
        ))}
      </div>
      <div className="flex flex-col gap-2">
        <div className="text-xs" style={{ color: 'var(--surface-text-muted)' }}>{t(['试试这些', 'Try these', 'こんな質問から'])}</div>
        <MarqueeRow items={first} seconds={28} onPick={onSuggestion} />
        <MarqueeRow items={second} seconds={34} onPick={onSuggestion} />
      </div>
      {composer}
    </div>
  );
}
