// Reconciling a finished turn's final answer with the text that streamed, so that an answer
// is never shown twice: an identical or extending final text only completes the stream, a
// restated answer after a short preface replaces the restatement.

/** A text reduced for comparison, with the raw position of each kept character. */
export interface CanonicalText {
  text: string;
  positions: number[];
}

const SOURCES_HEADING = /^## +(?:sources|source list|references?|来源|参考资料|参考文献|引用|出典|参考文献|参照元)\s*$/im;

export function canonicalForm(raw: string): CanonicalText {
  const heading = SOURCES_HEADING.exec(raw);
  const body = heading ? raw.slice(0, heading.index) : raw;
  // Mark the characters to drop: citation markers and link targets (keeping link labels).
  const keep = new Array<boolean>(body.length).fill(true);
  for (const m of body.matchAll(/\[\s*[Ss]\d+\s*(?:,\s*[Ss]\d+\s*)*\]/g)) for (let i = m.index!; i < m.index! + m[0].length; i++) keep[i] = false;
  for (const m of body.matchAll(/\[([^\]\n]*)\]\([^)\n]*\)/g)) {
    const start = m.index!;
    keep[start] = false;
    for (let i = start + 1 + m[1].length; i < start + m[0].length; i++) keep[i] = false;
  }
  let text = '';
  const positions: number[] = [];
  let pendingBlank = -1;
  for (let i = 0; i < body.length; i++) {
    if (!keep[i]) continue;
    if (/\s/.test(body[i])) {
      if (pendingBlank < 0) pendingBlank = i;
      continue;
    }
    if (pendingBlank >= 0 && text !== '') {
      text += ' ';
      positions.push(pendingBlank);
    }
    pendingBlank = -1;
    text += body[i];
    positions.push(i);
  }
  return { text, positions };
}

function trigrams(text: string): Map<string, number> {
  const counts = new Map<string, number>();
  for (let i = 0; i + 3 <= text.length; i++) {
    const t = text.slice(i, i + 3);
    counts.set(t, (counts.get(t) ?? 0) + 1);
  }
  return counts;
}

export function isSimilarCanonical(a: string, b: string): boolean {
  const shorter = Math.min(a.length, b.length);
  const longer = Math.max(a.length, b.length);
  if (shorter < 160) return false;
  if (a.startsWith(b) || b.startsWith(a)) return true;
  if (shorter < 0.9 * longer) return false;
  const ta = trigrams(a);
  const tb = trigrams(b);
  let shared = 0;
  for (const [t, n] of ta) shared += Math.min(n, tb.get(t) ?? 0);
  const total = a.length - 2 + (b.length - 2);
  return total > 0 && (2 * shared) / total >= 0.98;
}

export type FinalTextPlan =
  | { kind: 'unchanged' }
  | { kind: 'append'; rest: string }
  | { kind: 'replace'; preface: string | null }
  | { kind: 'add' };

/**
 * How the final text joins the streamed text: `streamed` is every chunk in order, `run` the
 * trailing text run of the timeline.
 */
export function planFinalText(streamed: string, run: string, finalText: string, askFailed: boolean): FinalTextPlan {
  if (streamed.endsWith(finalText) || streamed.trimEnd().endsWith(finalText.trimEnd())) return { kind: 'unchanged' };
  if (run !== '') {
    if (finalText.startsWith(run)) return { kind: 'append', rest: finalText.slice(run.length) };
    for (let overlap = Math.min(run.length, finalText.length - 1); overlap > 0; overlap--) {
      if (run.endsWith(finalText.slice(0, overlap))) return { kind: 'append', rest: finalText.slice(overlap) };
    }
  }
  const canonicalRun = canonicalForm(run);
  const canonicalFinal = canonicalForm(finalText).text;
  if (canonicalFinal.length >= 16) {
    const probe = canonicalFinal.slice(0, 48);
    let split = -1;
    for (let at = canonicalRun.text.indexOf(probe, 1); at >= 0; at = canonicalRun.text.indexOf(probe, at + 1)) {
      if (isSimilarCanonical(canonicalRun.text.slice(at), canonicalFinal)) split = at;
    }
    if (split > 0) {
      const preface = run.slice(0, canonicalRun.positions[split]);
      return { kind: 'replace', preface: preface.trim() === '' ? null : preface };
    }
  }
  if (isSimilarCanonical(canonicalRun.text, canonicalFinal) || askFailed) return { kind: 'replace', preface: null };
  return { kind: 'add' };
}
