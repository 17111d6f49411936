// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { composerFlags, composerPlaceholder, contextUsageMeta, exportDisabled } from '../../../src/app/composer/composerState';
import type { ContextUsage } from '../../../src/app/model/types';

const idle = { questionPending: false, approvalPending: false, sessionLoading: false, pastingImages: false, hasInput: false, hasAttachments: false, hasContextSnippets: false };

describe('composer flags', () => {
  it.each([
    ['a question without text: Submit disabled', { questionPending: true }, { askSubmitDisabled: true, textInputDisabled: false, attachmentButtonDisabled: true }],
    ['a question with text: Submit enabled', { questionPending: true, hasInput: true }, { askSubmitDisabled: false }],
    ['an approval blocks the text and sending', { approvalPending: true, hasInput: true }, { textInputDisabled: true, defaultSubmitDisabled: true }],
    ['a snippet alone can be sent', { hasContextSnippets: true }, { defaultSubmitDisabled: false }],
    ['nothing to send', {}, { defaultSubmitDisabled: true, attachmentButtonDisabled: false }],
    ['text waits while the credentials load', { hasInput: true, credentialsLoading: true }, { defaultSubmitDisabled: true, textInputDisabled: false }],
    ['text with the credentials loaded can be sent', { hasInput: true, credentialsLoading: false }, { defaultSubmitDisabled: false }],
  ])('%s', (_name, inputs, expected) => {
    expect(composerFlags({ ...idle, ...inputs })).toMatchObject(expected);
  });

  it('a session without messages cannot be exported', () => {
    const base = { sessionLoading: false, turnRunning: false, queuedForSession: 0, interactionPending: false, pastingImages: false, exporting: false, hasMessages: true };
    expect(exportDisabled(base)).toBe(false);
    expect(exportDisabled({ ...base, hasMessages: false })).toBe(true);
    expect(exportDisabled({ ...base, queuedForSession: 1 })).toBe(true);
  });

  it.each([
    [{ sessionLoading: true, approvalPending: true }, 'Loading session...'],
    [{ approvalPending: true, questionPending: true }, 'Review the approval card first...'],
    [{ questionPending: true }, 'Type your answer...'],
    [{}, "Describe what you'd like to discover, or type @ to pick a skill..."],
  ])('placeholder %j', (inputs, text) => {
    expect(composerPlaceholder({ ...idle, ...inputs })).toBe(text);
  });
});

const usage = (extra: Partial<ContextUsage>): ContextUsage => ({
  requestId: 'r', step: 1, attempt: 0, usagePct: 0, displayUsagePct: 0, budgetTokens: 1000, triggerTokens: 0,
  estimatedTokensBefore: 0, estimatedTokensAfter: 0, estimatedTotalTokensBefore: 0, estimatedTotalTokensAfter: 0,
  toolSchemaEstimatedTokens: 0, autocompactTriggered: false, autocompactStatus: 'none', totalPromptOverBudget: false, updatedAt: 1, ...extra,
});

describe('context usage ring', () => {
  it.each([
    ['75 % with the trigger at 80 %', usage({ estimatedTotalTokensBefore: 750, triggerTokens: 800 }), 75, 'warning',
      'Context usage 75% · Approaching auto-optimize\nAuto-optimize usually triggers around 80% of the budget'],
    ['at the trigger', usage({ estimatedTotalTokensBefore: 850, triggerTokens: 800 }), 85, 'warning',
      'Context usage 85% · Will auto-optimize before next send\nOnce usage reaches about 80%, the next send will compact context first'],
    ['healthy below the default trigger band', usage({ estimatedTokensBefore: 300 }), 30, 'success', 'Context usage 30% · Healthy'],
    ['compacted by totals', usage({ estimatedTokensBefore: 900, estimatedTokensAfter: 400, estimatedTotalTokensBefore: 950, estimatedTotalTokensAfter: 450 }), 45, 'success',
      'Context usage 45% · Auto-optimized\nContext was auto-optimized during this request'],
    ['over budget', usage({ usagePct: 120, budgetTokens: 0, totalPromptOverBudget: true }), 100, 'error',
      'Context usage 100% · Still over context budget\nTotal prompt still above configured budget'],
  ])('%s', (_name, record, percentage, color, tooltip) => {
    expect(contextUsageMeta(record, 'en')).toMatchObject({ percentage, color, tooltip });
  });

  it('no record reads healthy and neutral', () => {
    expect(contextUsageMeta(null, 'en')).toMatchObject({ status: 'Healthy', color: 'neutral' });
  });
});
