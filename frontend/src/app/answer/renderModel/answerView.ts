// What the answer view reads from a turn's render model besides the timeline: the text that
// source references are resolved against, the source cards (only once streaming is over),
// whether there is anything to draw, and the tool entries.
import { useMemo } from 'react';
import type { UiLanguage } from '../../../shared/language';
import type { ProgressItem } from '../../model/types';
import { buildSourceCards, type SourceCard } from '../answerText';
import type { TurnRenderModel } from './renderModel';

export interface TurnAnswerView {
  sourceContextText: string;
  sourceCards: SourceCard[];
  visibleSourceCards: SourceCard[];
  hiddenIntermediateIds: string[];
  hasTimelineContent: boolean;
  hasChunkText: boolean;
  toolEntries: ProgressItem[];
}

/**
 * The final text (when the turn has one), the chunk texts and the fallback; trimmed, without
 * repeats (texts that differ only in white space, as the chunks joined by blank lines differ
 * from the answer they were cut from, count as one).
 */
export function sourceContextText(model: TurnRenderModel, finalText: string | undefined, fallbackText: string | undefined): string {
  const parts: string[] = [];
  const seen = new Set<string>();
  const add = (text: string | undefined) => {
    const t = (text ?? '').trim();
    const key = t.replace(/\s+/g, ' ');
    if (t === '' || seen.has(key)) return;
    seen.add(key);
    parts.push(t);
  };
  add(finalText);
  const chunks = model.textChunks.map((c) => c.text.trim()).filter((t) => t !== '');
  add(chunks.join('\n\n'));
  add(fallbackText);
  return parts.join('\n\n');
}

export function turnAnswerView(
  model: TurnRenderModel,
  input: { finalText?: string; fallbackText?: string; isStreaming: boolean },
  uiLanguage: UiLanguage,
): TurnAnswerView {
  const context = sourceContextText(model, input.isStreaming ? undefined : input.finalText, input.fallbackText);
  const cards = input.isStreaming ? [] : buildSourceCards(context, uiLanguage);
  return {
    sourceContextText: context,
    sourceCards: cards,
    visibleSourceCards: cards.filter((c) => !c.isIntermediate),
    hiddenIntermediateIds: cards.filter((c) => c.isIntermediate).map((c) => c.id),
    hasTimelineContent: model.timelineItems.length > 0,
    hasChunkText: model.textChunks.some((c) => c.text.trim() !== ''),
    toolEntries: [...model.toolMap.values()],
  };
}

/**
 * `turnAnswerView`, recomputed when the model (a new object whenever it changed), the texts,
 * the streaming flag or the language change. While streaming no cards are built.
 */
export function useTurnAnswerView(model: TurnRenderModel, input: { finalText?: string; fallbackText?: string; isStreaming: boolean }, uiLanguage: UiLanguage): TurnAnswerView {
  const { finalText, fallbackText, isStreaming } = input;
  return useMemo(() => turnAnswerView(model, { finalText, fallbackText, isStreaming }, uiLanguage), [model, finalText, fallbackText, isStreaming, uiLanguage]);
}
