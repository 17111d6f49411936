// The line under a live response whose model went quiet: after 30 s without any event of
// the running turn it counts the silent seconds, until the next event clears it. A turn
// that waits for the user or for a running tool is not silent.
import { useEffect, useState } from 'react';
import { pickText3, type UiLanguage } from '../../shared/language';

export const STREAM_SILENCE_SHOWN_MS = 30_000;

/** Whole seconds of silence worth showing, else null. */
export function streamSilenceSeconds(lastEventAt: number | null, now: number, waiting: boolean): number | null {
  if (lastEventAt === null || waiting || !Number.isFinite(lastEventAt)) return null;
  const silent = now - lastEventAt;
  return silent >= STREAM_SILENCE_SHOWN_MS ? Math.floor(silent / 1000) : null;
}

export function streamSilenceText(language: UiLanguage, seconds: number): string {
  return pickText3(language, `模型已有 ${seconds} 秒没有新内容`, `No new text from the model for ${seconds} s`, `モデルから ${seconds} 秒間新しいテキストがありません`);
}

export function StreamSilenceLine(props: { lastEventAt: number | null; waiting: boolean; now: () => number; uiLanguage: UiLanguage }) {
  const { lastEventAt, waiting, now } = props;
  const [, tick] = useState(0);
  useEffect(() => {
    if (lastEventAt === null || waiting) return;
    const id = setInterval(() => tick((n) => n + 1), 1000);
    return () => clearInterval(id);
  }, [lastEventAt, waiting]);
  const seconds = streamSilenceSeconds(lastEventAt, now(), waiting);
  if (seconds === null) return null;
  return (
    <div role="status" className="text-sm" style={{ color: 'var(--warning-text)' }} data-testid="stream-silence-line">
      {streamSilenceText(props.uiLanguage, seconds)}
    </div>
  );
}
