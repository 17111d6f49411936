// The rules editor's checks: an HTML comment left open hides the rest of the rules from every
// session, so such a text is refused before it is sent; and the core's own refusal of a
// malformed comment is shown in the same words.
import type { UiLanguage } from '../../shared/language';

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

const MEMORY_LEAD_TEXTS_ZH: Record<MemoryLeadState, { lead: string; help: string }> = {
  off: { lead: '开启记忆，在本机积累长期上下文。', help: '它在本地保存持久的背景、术语和工作上下文，让之后的对话更自然地接续。' },
  pending_setup: { lead: '正在准备长期记忆。', help: '首次设置只需片刻，之后会从新任务开始积累长期上下文。' },
  failed: { lead: '长期记忆需要处理。', help: '查看错误详情，再决定是重建索引还是重新开启记忆。' },
  carrying: { lead: '长期记忆正在延续上下文。', help: '相关上下文会不断沉淀到本地记忆中，之后的讨论需要的重复铺垫更少。' },
  ready: { lead: '长期记忆已为新任务就绪。', help: '设置已完成，开启后的新任务会逐步写入长期记忆。' },
};

const MEMORY_LEAD_TEXTS_JA: Record<MemoryLeadState, { lead: string; help: string }> = {
  off: { lead: 'メモリーをオンにすると、このデバイスに長期の文脈がたまります。', help: '長く役立つ背景、用語、作業の文脈をローカルに残し、後の会話を自然に再開できるようにします。' },
  pending_setup: { lead: '長期メモリーを準備しています。', help: '初回の設定は少しで終わり、その後は新しいタスクから長期の文脈がたまり始めます。' },
  failed: { lead: '長期メモリーに対応が必要です。', help: 'エラーの詳細を確認してから、インデックスを再構築するかメモリーをオンにし直すか決めてください。' },
  carrying: { lead: '長期メモリーが文脈を引き継いでいます。', help: '関連する文脈がローカルのメモリーにまとめられ続け、後の話し合いで同じ説明を繰り返す必要が減ります。' },
  ready: { lead: '長期メモリーは新しいタスクの準備ができています。', help: '設定は完了しました。オンにした後の新しいタスクから少しずつ長期メモリーに書き込まれます。' },
};

/** The lead and help line of each memory state in the page's language. */
export function memoryLeadTexts(language: UiLanguage): Record<MemoryLeadState, { lead: string; help: string }> {
  return language === 'zh' ? MEMORY_LEAD_TEXTS_ZH : language === 'ja' ? MEMORY_LEAD_TEXTS_JA : MEMORY_LEAD_TEXTS;
}
