// The rules editor's checks: an HTML comment left open hides the rest of the rules from every
// session, so such a text is refused before it is sent; and the core's own refusal of a
// malformed comment is shown in the same words.

export function unclosedCommentText(line: number): string {
  return `An HTML comment is not closed around line ${line}. Add \`-->\` or remove the comment before saving.`;
}

/** The line (1-based) of the first "<!--" without a later "-->", or null when every comment closes. */
export function firstUnclosedCommentLine(text: string): number | null {
  let from = 0;
  for (;;) {
    const open = text.indexOf('<!--', from);
    if (open < 0) return null;
    const close = text.indexOf('-->', open + 4);
    if (close < 0) return text.slice(0, open).split('\n').length;
    from = close + 3;
  }
}

/** The comment error of a rules text, or null when it passes. */
export function rulesCommentError(text: string): string | null {
  const line = firstUnclosedCommentLine(text);
  return line === null ? null : unclosedCommentText(line);
}

const MALFORMED = 'Malformed HTML comment in HALVET.md';

export const isMalformedCommentError = (text: string) => text.includes(MALFORMED);

/** What a refused save shows: the comment text for the core's malformed-comment refusal. */
export function rulesSaveErrorText(errorText: string): string {
  if (errorText.includes(MALFORMED)) {
    const match = /line (\d+)/.exec(errorText.slice(errorText.indexOf(MALFORMED)));
    return unclosedCommentText(match ? Number(match[1]) : 1);
  }
  return errorText.trim() === '' ? 'Failed to save Halvet rules.' : errorText;
}

export type MemoryLeadState = 'off' | 'pending_setup' | 'failed' | 'carrying' | 'ready';

export function memoryLeadState(enabled: boolean, setupState: string, entries: number): MemoryLeadState {
  if (!enabled || setupState === 'disabled') return 'off';
  if (setupState === 'pending_setup') return 'pending_setup';
  if (setupState === 'failed') return 'failed';
  return entries > 0 ? 'carrying' : 'ready';
}

export const MEMORY_LEAD_TEXTS: Record<MemoryLeadState, { lead: string; help: string }> = {
  off: {
    lead: 'Enable memory to accumulate long-term context on this device.',
    help: 'It keeps durable background, terminology, and work context locally so later chats can resume more naturally.',
  },
  pending_setup: {
    lead: 'Preparing long-term memory.',
    help: 'First-time setup takes a short moment, then long-lived context starts accumulating from new tasks.',
  },
  failed: {
    lead: 'Long-term memory needs attention.',
    help: 'Check the error details, then decide whether to rebuild the index or re-enable memory.',
  },
  carrying: {
    lead: 'Long-term memory is carrying context forward.',
    help: 'Relevant context keeps being distilled into local memory so later discussions need less repeated setup.',
  },
  ready: {
    lead: 'Long-term memory is ready for new tasks.',
    help: 'Setup is complete, and new tasks after enablement will start writing long-term memory gradually.',
  },
};
