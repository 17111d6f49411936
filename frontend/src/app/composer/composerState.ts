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

export function composerStatusMeta(sessionLoading: boolean, questionPending: boolean): StatusMeta | null {
  if (sessionLoading) return { text: 'Loading session', shortText: 'Load', dot: 'info' };
  if (questionPending) return { text: 'Waiting input', shortText: 'Wait', dot: 'success' };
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

export function contextUsageMeta(usage: ContextUsage | null | undefined): ContextUsageMeta {
  if (!usage) return { percentage: 0, color: 'neutral', status: 'Healthy', tooltip: 'Context usage 0% · Healthy' };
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
  if (usage.totalPromptOverBudget) status = 'Still over context budget';
  else if (compacted) status = atLimit ? 'Auto-optimized, still near limit' : 'Auto-optimized';
  else if (atLimit) status = 'Will auto-optimize before next send';
  else if (approaching) status = 'Approaching auto-optimize';
  else status = 'Healthy';
  let detail: string | null = null;
  if (usage.totalPromptOverBudget) detail = 'Total prompt still above configured budget';
  else if (compacted) detail = 'Context was auto-optimized during this request';
  else if (atLimit) detail = triggerGiven ? `Once usage reaches about ${trigger}%, the next send will compact context first` : 'The next send will compact context first';
  else if (approaching && triggerGiven) detail = `Auto-optimize usually triggers around ${trigger}% of the budget`;
  const color = usage.totalPromptOverBudget ? 'error' : atLimit || approaching ? 'warning' : 'success';
  const tooltip = `Context usage ${percentage}% · ${status}${detail ? `\n${detail}` : ''}`;
  return { percentage, color, status, tooltip };
}
