// What the composer derives each render: which controls are enabled, its placeholder and
// status badge, and the context-usage ring.
import { compactionReduced, compactionSucceeded } from '../model/progress';
import type { ContextUsage } from '../model/types';
import { pickText3, type UiLanguage } from '../../shared/language';

export interface ComposerInputs {
  questionPending: boolean;
  approvalPending: boolean;
  sessionLoading: boolean;
  pastingImages: boolean;
  hasInput: boolean;
  hasAttachments: boolean;
  hasContextSnippets: boolean;
  /** The preferences that decide whether a send needs a sign-in have not loaded yet. */
  credentialsLoading?: boolean;
}

export interface ExportInputs {
  sessionLoading: boolean;
  turnRunning: boolean;
  queuedForSession: number;
  interactionPending: boolean;
  pastingImages: boolean;
  exporting: boolean;
  hasMessages: boolean;
}

export interface ComposerFlags {
  interactionPending: boolean;
  textInputDisabled: boolean;
  attachmentButtonDisabled: boolean;
  askSubmitDisabled: boolean;
  defaultSubmitDisabled: boolean;
}

export function composerFlags(i: ComposerInputs): ComposerFlags {
  const interactionPending = i.questionPending || i.approvalPending;
  const blocked = i.approvalPending || i.pastingImages || i.sessionLoading;
  return {
    interactionPending,
    textInputDisabled: i.approvalPending || i.pastingImages,
    attachmentButtonDisabled: interactionPending || i.sessionLoading || i.pastingImages,
    askSubmitDisabled: !i.questionPending || blocked || !i.hasInput,
    defaultSubmitDisabled: blocked || i.credentialsLoading === true || (!i.hasInput && !i.hasAttachments && !i.hasContextSnippets),
  };
}

export function exportDisabled(i: ExportInputs): boolean {
  return i.sessionLoading || i.turnRunning || i.queuedForSession > 0 || i.interactionPending || i.pastingImages || i.exporting || !i.hasMessages;
}

export function composerPlaceholder(i: Pick<ComposerInputs, 'sessionLoading' | 'approvalPending' | 'questionPending'>, language: UiLanguage = 'en'): string {
  if (i.sessionLoading) return pickText3(language, '正在加载会话...', 'Loading session...', 'セッションを読み込み中...');
  if (i.approvalPending) return pickText3(language, '请先处理审批卡片...', 'Review the approval card first...', '先に承認カードを確認してください...');
  if (i.questionPending) return pickText3(language, '输入你的回答...', 'Type your answer...', '回答を入力...');
  return pickText3(language, '描述你想探索的内容，或输入 @ 选择技能...', "Describe what you'd like to discover, or type @ to pick a skill...", '調べたいことを入力するか、@ でスキルを選んでください...');
}

export interface StatusMeta {
  text: string;
  shortText: string;
  dot: 'info' | 'success';
}

export function composerStatusMeta(sessionLoading: boolean, questionPending: boolean, language: UiLanguage): StatusMeta | null {
  const t = (zh: string, en: string, ja: string) => pickText3(language, zh, en, ja);
  if (sessionLoading) return { text: t('正在加载会话', 'Loading session', 'セッションを読み込み中'), shortText: t('加载', 'Load', '読込'), dot: 'info' };
  if (questionPending) return { text: t('等待输入', 'Waiting input', '入力待ち'), shortText: t('等待', 'Wait', '待機'), dot: 'success' };
  return null;
}

export interface ContextUsageMeta {
  percentage: number;
  color: 'neutral' | 'error' | 'warning' | 'success';
  status: string;
  tooltip: string;
}

const positive = (n: number | undefined | null): n is number => typeof n === 'number' && Number.isFinite(n) && n > 0;
const finite = (n: number | undefined | null): n is number => typeof n === 'number' && Number.isFinite(n);

export function contextUsageMeta(usage: ContextUsage | null | undefined, language: UiLanguage): ContextUsageMeta {
  const t = (zh: string, en: string, ja: string) => pickText3(language, zh, en, ja);
  const healthy = t('良好', 'Healthy', '良好');
  const usageLabel = t('上下文用量', 'Context usage', 'コンテキスト使用量');
  if (!usage) return { percentage: 0, color: 'neutral', status: healthy, tooltip: `${usageLabel} 0% · ${healthy}` };
  const compacted =
    compactionSucceeded(usage.autocompactTriggered, usage.autocompactStatus) ||
    (compactionReduced(usage) &&
      positive(usage.estimatedTotalTokensBefore) &&
      positive(usage.estimatedTotalTokensAfter) &&
      usage.estimatedTotalTokensAfter < usage.estimatedTotalTokensBefore);
  const budget = Math.round(usage.budgetTokens);
  const count = compacted
    ? positive(usage.estimatedTotalTokensAfter) ? usage.estimatedTotalTokensAfter : usage.estimatedTokensAfter
    : positive(usage.estimatedTotalTokensBefore) ? usage.estimatedTotalTokensBefore : usage.estimatedTokensBefore;
  let raw: number;
  if (positive(count) && positive(budget)) raw = (count / budget) * 100;
  else if (finite(usage.usagePct)) raw = usage.usagePct;
  else if (finite(usage.displayUsagePct)) raw = usage.displayUsagePct;
  else raw = 0;
  const percentage = Math.min(100, Math.max(0, Math.round(raw)));
  const triggerGiven = positive(usage.triggerTokens) && positive(budget);
  const trigger = triggerGiven ? Math.round((usage.triggerTokens / budget) * 100) : 90;
  const near = Math.max(0, trigger - 20);
  const atLimit = percentage >= trigger;
  const approaching = percentage >= near;
  let status: string;
  if (usage.totalPromptOverBudget) status = t('仍超出上下文预算', 'Still over context budget', 'まだコンテキスト予算を超えています');
  else if (compacted) status = atLimit ? t('已自动优化，仍接近上限', 'Auto-optimized, still near limit', '自動最適化済み、まだ上限付近です') : t('已自动优化', 'Auto-optimized', '自動最適化済み');
  else if (atLimit) status = t('下次发送前将自动优化', 'Will auto-optimize before next send', '次の送信前に自動最適化します');
  else if (approaching) status = t('接近自动优化', 'Approaching auto-optimize', 'まもなく自動最適化');
  else status = healthy;
  let detail: string | null = null;
  if (usage.totalPromptOverBudget) detail = t('提示总量仍高于设定的预算', 'Total prompt still above configured budget', 'プロンプト全体がまだ設定された予算を超えています');
  else if (compacted) detail = t('本次请求中上下文已自动优化', 'Context was auto-optimized during this request', 'このリクエスト中にコンテキストを自動最適化しました');
  else if (atLimit)
    detail = triggerGiven
      ? t(`用量达到约 ${trigger}% 后，下次发送会先压缩上下文`, `Once usage reaches about ${trigger}%, the next send will compact context first`, `使用量が約 ${trigger}% に達すると、次の送信の前にコンテキストを圧縮します`)
      : t('下次发送会先压缩上下文', 'The next send will compact context first', '次の送信の前にコンテキストを圧縮します');
  else if (approaching && triggerGiven) detail = t(`自动优化通常在预算的 ${trigger}% 左右触发`, `Auto-optimize usually triggers around ${trigger}% of the budget`, `自動最適化は通常、予算の約 ${trigger}% で始まります`);
  const color = usage.totalPromptOverBudget ? 'error' : atLimit || approaching ? 'warning' : 'success';
  const tooltip = `${usageLabel} ${percentage}% · ${status}${detail ? `\n${detail}` : ''}`;
  return { percentage, color, status, tooltip };
}
