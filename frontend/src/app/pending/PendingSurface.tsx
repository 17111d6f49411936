// Below the last message: the pending question card, the approval card and the turn's
// error (a rate-limit warning or an error alert).
import { useEffect, useMemo, useState } from 'react';
import ShieldOutlinedIcon from '@mui/icons-material/ShieldOutlined';
import Alert from '@mui/material/Alert';
import { describeError, endpointErrorText } from '../../shared/errors';
import { pickText3, type UiLanguage } from '../../shared/language';
import { decodeEscapes } from '../answer/tools/toolKinds';
import type { ChatController } from '../chat/ChatController';
import type { Payload } from '../chat/types';
import { buildApprovalCard, rateLimitText } from './approvalCard';

export interface PendingSurfaceProps {
  controller: ChatController;
  pendingAsk: Payload | null;
  pendingApproval: Payload | null;
  error: string | null;
  sessionFolder: string | null;
  uiLanguage: UiLanguage;
  /** The base URL of the user's own model endpoint while it is in use. */
  endpointUrl?: string | null;
  /** Sends the last user message again; none hides "Retry". */
  onRetry?: () => void;
  now?: () => Date;
}

interface AskOption {
  id: string;
  label: string;
}

const optionsOf = (ask: Payload): AskOption[] =>
  Array.isArray(ask.options)
    ? ask.options
        .filter((o): o is { id: unknown; label?: unknown } => typeof o === 'object' && o !== null)
        .map((o) => ({ id: String(o.id ?? ''), label: typeof o.label === 'string' ? o.label : String(o.id ?? '') }))
        .filter((o) => o.id !== '')
    : [];

function QuestionCard({ ask, controller }: { ask: Payload; controller: ChatController }) {
  const [selected, setSelected] = useState<string[]>([]);
  const toolCallId = String(ask.tool_call_id ?? '');
  useEffect(() => setSelected([]), [toolCallId]);
  // Escape anywhere clears the selection and stops the turn (the root answers the question).
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== 'Escape') return;
      setSelected([]);
      void controller.stopChat();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [controller]);
  const options = optionsOf(ask);
  const single = ask.kind === 'single_select';
  const many = !single && options.length > 0;
  const button = 'rounded-md border px-2 py-1 text-sm';
  return (
    <div className="chat-assistant-surface rounded-xl border p-3" style={{ borderColor: 'var(--brand-border)', background: 'var(--brand-bg)' }} data-testid="question-card">
      <div className="text-xs font-semibold">Question</div>
      <div className="mt-1 whitespace-pre-wrap text-sm">{decodeEscapes(String(ask.question ?? ''))}</div>
      {options.length > 0 ? (
        <div className="mt-2 flex flex-wrap gap-1.5">
          {options.map((o) => {
            const on = selected.includes(o.id);
            return (
              <button
                key={o.id}
                type="button"
                className={button}
                title={`Submit option: ${o.id}`}
                aria-pressed={on}
                style={{ background: on ? 'var(--brand-base)' : undefined, color: on ? '#fff' : undefined }}
                onClick={() => {
                  if (single) void controller.submitAskResponse({ kind: 'selected', value: o.id });
                  else setSelected((s) => (s.includes(o.id) ? s.filter((x) => x !== o.id) : [...s, o.id]));
                }}
              >
                {decodeEscapes(o.label)}
              </button>
            );
          })}
        </div>
      ) : null}
      <div className="mt-2 flex items-center gap-2">
        {many ? (
          <>
            <button type="button" className={button} disabled={selected.length === 0} onClick={() => void controller.submitAskResponse({ kind: 'selected_many', value: selected })}>
              {`Submit selected (${selected.length})`}
            </button>
            <button type="button" className={button} onClick={() => setSelected([])}>Clear</button>
          </>
        ) : null}
        <span className="flex-1" />
        <button type="button" className={button} onClick={() => void controller.cancelAsk()}>Cancel</button>
      </div>
    </div>
  );
}

function ApprovalCardView({ approval, controller, sessionFolder }: { approval: Payload; controller: ChatController; sessionFolder: string | null }) {
  const card = useMemo(() => buildApprovalCard(approval, sessionFolder), [approval, sessionFolder]);
  const [open, setOpen] = useState(false);
  const [remember, setRemember] = useState(card?.rememberDefaultChecked ?? false);
  const key = `${String(approval.request_id ?? '')}:${String(approval.tool_call_id ?? '')}:${card?.rememberDefaultChecked}`;
  useEffect(() => {
    setOpen(false);
    setRemember(card?.rememberDefaultChecked ?? false);
  }, [key, card?.rememberDefaultChecked]);
  if (!card) return null;
  const answer = (approved: boolean) => void controller.submitApprovalResponse(approved, approved && card.rememberAvailable && remember).catch(() => undefined);
  return (
    <div className="chat-assistant-surface chat-approval-surface rounded-xl border p-3" style={{ borderColor: 'var(--warning-border)', background: 'var(--warning-bg)' }} data-testid="approval-card">
      <div className="flex items-center gap-1 text-xs font-semibold" style={{ color: 'var(--warning-text)' }}>
        <ShieldOutlinedIcon sx={{ fontSize: 16 }} /> Needs your approval
      </div>
      <div className="mt-1 text-sm font-medium">{decodeEscapes(card.headline)}</div>
      {card.reasonSummary ? <div className="mt-0.5 text-sm">{decodeEscapes(card.reasonSummary)}</div> : null}
      {card.badges.length > 0 ? (
        <div className="mt-1.5 flex flex-wrap gap-1">
          {card.badges.map((b) => (
            <span key={b.text} className="rounded px-1.5 text-xs" style={{ background: b.tone === 'warning' ? 'var(--warning-bg-hover)' : 'var(--surface-bg-muted)' }}>{b.text}</span>
          ))}
        </div>
      ) : null}
      {card.details.length > 0 ? (
        <>
          <button type="button" className="mt-1.5 text-xs underline" aria-expanded={open} onClick={() => setOpen((o) => !o)}>{open ? 'Hide details' : 'Details'}</button>
          {open ? (
            <dl className="mt-1 flex flex-col gap-1">
              {card.details.map((d) => (
                <div key={d.label}>
                  <dt className="text-xs opacity-70">{d.label}</dt>
                  <dd className="m-0 whitespace-pre-wrap break-all text-xs font-mono">{d.text}</dd>
                </div>
              ))}
            </dl>
          ) : null}
        </>
      ) : null}
      <div className="mt-2 flex flex-wrap items-center gap-2">
        <button type="button" className="rounded-md px-3 py-1 text-sm text-white" style={{ background: 'var(--brand-base)' }} onClick={() => answer(true)}>Continue</button>
        <button type="button" className="rounded-md border px-3 py-1 text-sm" onClick={() => answer(false)}>Not now</button>
        {card.rememberAvailable ? (
          <label className="flex items-center gap-1 text-xs">
            <input type="checkbox" checked={remember} onChange={(e) => setRemember(e.target.checked)} />
            {card.rememberLabel}
          </label>
        ) : null}
      </div>
    </div>
  );
}

export function PendingSurface({ controller, pendingAsk, pendingApproval, error, sessionFolder, uiLanguage, endpointUrl, onRetry, now = () => new Date() }: PendingSurfaceProps) {
  if (!pendingAsk && !pendingApproval && !error) return null;
  const limit = error ? rateLimitText(error, now()) : null;
  const retry = onRetry ? (
    <button type="button" className="rounded border px-2 text-xs font-medium" style={{ borderColor: 'currentColor' }} onClick={onRetry}>
      {pickText3(uiLanguage, '重试', 'Retry', '再試行')}
    </button>
  ) : undefined;
  return (
    <div className="flex flex-col gap-2" data-testid="pending-surface">
      {pendingAsk ? <QuestionCard ask={pendingAsk} controller={controller} /> : null}
      {pendingApproval ? <ApprovalCardView approval={pendingApproval} controller={controller} sessionFolder={sessionFolder} /> : null}
      {error ? (
        limit ? (
          <Alert severity="warning">{limit}</Alert>
        ) : (
          <Alert severity="error" action={retry}>
            {endpointErrorText(error, uiLanguage, endpointUrl) ??
              describeError(error, uiLanguage, pickText3(uiLanguage, '出现错误，请重试。', 'An error occurred. Please try again.', 'エラーが発生しました。もう一度お試しください。'))}
          </Alert>
        )
      ) : null}
    </div>
  );
}
