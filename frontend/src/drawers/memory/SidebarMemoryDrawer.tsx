// The memory drawer: the global rules file every session reads, with its comment check, and
// the local long-term memory: the switch (after a confirmation), rebuild and clear.
import RefreshIcon from '@mui/icons-material/Refresh';
import CircularProgress from '@mui/material/CircularProgress';
import { useCallback, useEffect, useRef, useState } from 'react';
import {
  formatStorageSize,
  memoryItemCountText,
  memorySectionText,
  memoryStorageNote,
  memoryTimestampText,
  semanticMemoryStateText,
} from '../../app/clients/controlPlane';
import {
  clearSemanticMemory,
  listMemoryItems,
  rebuildSemanticMemory,
  saveGlobalRules,
  setSemanticMemoryEnabled,
  type GlobalRulesState,
  type MemorySummary,
  type SemanticMemoryStatus,
} from '../../app/clients/memory';
import { describeError } from '../../shared/errors';
import { pickText3, uiLanguageLocaleTag, type UiLanguage } from '../../shared/language';
import { SidebarDrawerShell, SidebarToggle } from '../SidebarDrawerShell';
import { MEMORY_LEAD_TEXTS, isMalformedCommentError, memoryLeadState, rulesCommentError, rulesSaveErrorText } from './memoryRules';

export interface SidebarMemoryDrawerProps {
  uiLanguage: UiLanguage;
  open: boolean;
  visible?: boolean;
  onClose: () => void;
  onChanged?: () => void;
}

type Busy = 'toggling' | 'clearing' | 'rebuilding' | null;

function errorMessage(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  return '';
}

function rulesUpdatedText(value: string | undefined, lang: UiLanguage): string {
  const time = value ? new Date(value).getTime() : NaN;
  return Number.isFinite(time) ? `Updated: ${new Date(time).toLocaleString(uiLanguageLocaleTag(lang))}` : 'Not saved yet';
}

export default function SidebarMemoryDrawer({ uiLanguage, open, visible, onClose, onChanged }: SidebarMemoryDrawerProps) {
  const shown = visible ?? open;
  const [summary, setSummary] = useState<MemorySummary | null>(null);
  const [rules, setRules] = useState<GlobalRulesState | null>(null);
  const [rulesText, setRulesText] = useState('');
  const [semantic, setSemantic] = useState<SemanticMemoryStatus | null>(null);
  const [loading, setLoading] = useState(false);
  const [saving, setSaving] = useState(false);
  const [busy, setBusy] = useState<Busy>(null);
  const [confirmEnable, setConfirmEnable] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const commentErrorShown = useRef(false);

  const dirty = rulesText.trim() !== (rules?.content ?? '').trim();
  const dirtyRef = useRef(dirty);
  dirtyRef.current = dirty;
  const commentError = rulesCommentError(rulesText);

  const load = useCallback(() => {
    setLoading(true);
    setError(null);
    commentErrorShown.current = false;
    listMemoryItems(uiLanguage).then(
      (overview) => {
        setSummary(overview.summary);
        setRules(overview.global_rules);
        setSemantic(overview.semantic_memory);
        if (!dirtyRef.current) setRulesText(overview.global_rules?.content ?? '');
        setLoading(false);
      },
      () => {
        setError('Failed to load memory.');
        setLoading(false);
      },
    );
  }, [uiLanguage]);

  useEffect(() => {
    if (open) load();
    else setConfirmEnable(false);
  }, [open, load]);

  const showError = (text: string, fromComment = false) => {
    commentErrorShown.current = fromComment;
    setError(text);
  };

  const editRules = (text: string) => {
    setRulesText(text);
    if (!commentErrorShown.current) return;
    const next = rulesCommentError(text);
    if (next) setError(next);
    else {
      commentErrorShown.current = false;
      setError(null);
    }
  };

  const save = () => {
    const check = rulesCommentError(rulesText);
    if (check) {
      showError(check, true);
      return;
    }
    setSaving(true);
    saveGlobalRules(rulesText, uiLanguage).then(
      (next) => {
        setRules(next);
        setRulesText(next.content);
        setSummary((current) => ({
          ...(current ?? {
            rules_ready: false,
            memory_enabled: semantic?.enabled ?? false,
            setup_state: semantic?.setup_state ?? 'disabled',
            entry_count: semantic?.entry_count ?? 0,
          }),
          rules_ready: next.exists,
        }));
        setSaving(false);
        if (commentErrorShown.current) {
          commentErrorShown.current = false;
          setError(null);
        }
        onChanged?.();
      },
      (failure: unknown) => {
        const text = errorMessage(failure);
        const malformed = isMalformedCommentError(text);
        setSaving(false);
        showError(malformed ? rulesSaveErrorText(text) : rulesSaveErrorText(describeError(failure, uiLanguage, 'Failed to save Halvet rules.')), malformed);
      },
    );
  };

  const applyStatus = (status: SemanticMemoryStatus) => {
    setSemantic(status);
    setSummary((current) => ({
      rules_ready: current?.rules_ready ?? false,
      memory_enabled: status.enabled,
      setup_state: status.setup_state,
      entry_count: status.entry_count,
    }));
    onChanged?.();
  };

  const run = (kind: Exclude<Busy, null>, action: () => Promise<SemanticMemoryStatus>, failureText: string, after?: () => void) => {
    setBusy(kind);
    action().then(
      (status) => {
        applyStatus(status);
        after?.();
        setBusy(null);
      },
      () => {
        showError(failureText);
        setBusy(null);
      },
    );
  };

  const enabled = semantic?.enabled ?? false;
  const toggle = () => {
    if (!semantic) return;
    if (!enabled) setConfirmEnable((current) => !current);
    else run('toggling', () => setSemanticMemoryEnabled(false), 'Failed to disable long-term memory.');
  };
  const enable = () => run('toggling', () => setSemanticMemoryEnabled(true), 'Failed to enable long-term memory.', () => setConfirmEnable(false));

  const entries = semantic?.entry_count ?? summary?.entry_count ?? 0;
  const lead = MEMORY_LEAD_TEXTS[memoryLeadState(enabled, semantic?.setup_state ?? 'disabled', entries)];
  const stateText = semanticMemoryStateText(semantic, uiLanguage);
  const subtitle = loading && !summary ? 'Loading...' : memorySectionText(summary, uiLanguage);
  const muted = { color: 'var(--surface-text-muted)' };
  const stats: { label: string; value: string; detail: string }[] = [
    {
      label: 'Status',
      value: stateText,
      detail: enabled
        ? 'This changes with setup progress and index health.'
        : entries > 0
          ? 'Memory is off; indexed items stay on this device until you clear the memory index.'
          : 'This stays off until you enable it manually.',
    },
    {
      label: 'Saved items',
      value: memoryItemCountText(entries, uiLanguage),
      detail:
        entries > 0
          ? 'Turning memory off does not delete these items. Use Clear Indexed Memory to remove the index without deleting chat history.'
          : 'This grows as durable context is captured from new tasks.',
    },
    { label: 'Last updated', value: memoryTimestampText(semantic?.last_updated_at, uiLanguage), detail: 'Reflects the latest write or rebuild activity.' },
    { label: 'Local storage', value: formatStorageSize(semantic?.disk_usage_bytes), detail: memoryStorageNote(uiLanguage) },
  ];

  return (
    <SidebarDrawerShell open={shown} title="Memories" subtitle={subtitle} onClose={onClose}>
      <div className="flex h-full flex-col gap-3 overflow-auto p-4 text-sm">
        <div className="flex items-start gap-2">
          <p className="m-0 flex-1" style={muted}>
            Manage Halvet's long-lived rules and local long-term memory here. Rules affect all sessions, and long-term memory is off by default.
          </p>
          <button type="button" className="flex items-center gap-1" onClick={load} disabled={loading}>
            {loading ? <CircularProgress size={14} /> : <RefreshIcon fontSize="small" />}
            Refresh
          </button>
        </div>
        {error ? (
          <div role="alert" data-testid="memory-error" style={{ color: 'var(--error-text)' }}>
            {error}
          </div>
        ) : null}
        <div className="grid min-h-0 flex-1 gap-4 md:grid-cols-[1.15fr_0.85fr]">
          <section className="flex min-h-[320px] flex-col gap-2 rounded-lg border p-3" style={{ borderColor: 'var(--surface-border)' }} aria-label="HALVET RULES">
            <div className="flex items-center gap-2">
              <h3 className="m-0 text-xs font-semibold tracking-wide">HALVET RULES</h3>
              <span className="rounded-full border px-2 text-xs" style={{ borderColor: 'var(--surface-border)' }}>
                {rules?.exists ? 'Linked' : 'Template'}
              </span>
            </div>
            <p className="m-0 text-xs" style={muted}>
              These rules affect all sessions. Halvet updates this file only when you save it.
            </p>
            <p className="m-0 text-xs" style={muted}>
              {rules?.exists ? 'Loaded global HALVET.md' : 'Created the global HALVET.md template'} • {rulesUpdatedText(rules?.updated_at, uiLanguage)}
            </p>
            <textarea
              aria-label="HALVET.md"
              className="min-h-[200px] flex-1 resize-none rounded-md border p-2 font-mono text-xs"
              style={{ borderColor: 'var(--surface-border)', background: 'transparent' }}
              placeholder={rules?.default_template ?? ''}
              value={rulesText}
              onChange={(event) => editRules(event.target.value)}
            />
            {commentError ? (
              <div role="alert" className="text-xs" style={{ color: 'var(--error-text)' }}>
                {commentError}
              </div>
            ) : null}
            <div className="flex items-center gap-2">
              <span className="flex-1 text-xs" style={commentError ? { color: 'var(--error-text)' } : muted}>
                {commentError ? 'Fix this comment issue before saving.' : dirty ? 'Unsaved changes.' : 'Current content is saved.'}
              </span>
              <button type="button" disabled={!rules?.default_template} onClick={() => setRulesText(rules?.default_template ?? '')}>
                Restore Template
              </button>
              <button type="button" className="font-medium" disabled={saving || commentError !== null} onClick={save}>
                {saving ? 'Saving...' : 'Save Rules'}
              </button>
            </div>
          </section>
          <section className="flex flex-col gap-2 overflow-auto rounded-lg border p-3" style={{ borderColor: 'var(--surface-border)' }} aria-label="LONG-TERM MEMORY">
            <h3 className="m-0 text-xs font-semibold tracking-wide">LONG-TERM MEMORY</h3>
            <p className="m-0 text-xs" style={muted}>
              Long-term memory stays on this device and helps later chats continue your background, terminology, and working context.
            </p>
            <div className="flex items-center gap-2">
              <SidebarToggle checked={enabled} onChange={toggle} disabled={busy === 'toggling' || busy === 'rebuilding'} ariaLabel="Long-term memory" />
              <span>{enabled ? 'Enabled' : 'Disabled'}</span>
            </div>
            {confirmEnable ? (
              <div className="rounded-md border p-2" style={{ borderColor: 'var(--surface-border)' }} data-testid="memory-enable-confirmation">
                <p className="m-0 mb-2 text-xs">After you confirm, Halvet will finish setup on this device and start building long-term memory from new tasks.</p>
                <div className="flex justify-end gap-2">
                  <button type="button" onClick={() => setConfirmEnable(false)}>
                    Not now
                  </button>
                  <button type="button" className="flex items-center gap-1 font-medium" disabled={busy === 'toggling'} onClick={enable}>
                    {busy === 'toggling' ? <CircularProgress size={12} /> : null}
                    Enable Memory
                  </button>
                </div>
              </div>
            ) : null}
            <div className="flex gap-2 text-xs">
              <span className="rounded-full border px-2" style={{ borderColor: 'var(--surface-border)' }} data-testid="memory-state-chip">
                {stateText}
              </span>
              <span className="rounded-full border px-2" style={{ borderColor: 'var(--surface-border)' }}>
                {memoryItemCountText(entries, uiLanguage)}
              </span>
            </div>
            <p className="m-0 font-medium">{lead.lead}</p>
            <p className="m-0 text-xs" style={muted}>
              {lead.help}
            </p>
            {semantic?.last_error ? (
              semantic.setup_state === 'ready' ? (
                <p className="m-0 text-xs" style={{ color: 'var(--warning-text)' }} data-testid="memory-index-warning">
                  {pickText3(
                    uiLanguage,
                    '上次索引未完成，下一个任务会重试：',
                    'The last indexing attempt failed; the next task tries again: ',
                    '前回のインデックス作成は失敗しました。次のタスクで再試行します：',
                  )}
                  {describeError(semantic.last_error, uiLanguage)}
                </p>
              ) : (
                <p className="m-0 text-xs" style={{ color: 'var(--error-text)' }}>
                  Issue: {describeError(semantic.last_error, uiLanguage)}
                </p>
              )
            ) : null}
            <dl className="m-0 grid grid-cols-2 gap-2">
              {stats.map((stat) => (
                <div key={stat.label} className="rounded-md border p-2" style={{ borderColor: 'var(--surface-border)' }}>
                  <dt className="text-xs" style={muted}>
                    {stat.label}
                  </dt>
                  <dd className="m-0 font-medium">{stat.value}</dd>
                  <dd className="m-0 text-xs" style={muted}>
                    {stat.detail}
                  </dd>
                </div>
              ))}
            </dl>
            <p className="m-0 text-xs" style={muted}>
              {entries > 0
                ? 'Turning memory off only stops future updates and recall; indexed items remain until you clear the memory index.'
                : 'Older sessions are not backfilled automatically on enablement. Use Rebuild Index to import existing chats; otherwise long-term memory accumulates from new tasks after enablement.'}
            </p>
            <div className="flex gap-2">
              <button type="button" disabled={!enabled || busy === 'rebuilding'} onClick={() => run('rebuilding', rebuildSemanticMemory, 'Failed to rebuild long-term memory index.')}>
                {busy === 'rebuilding' ? 'Rebuilding...' : 'Rebuild Index'}
              </button>
              <button type="button" disabled={entries <= 0 || busy === 'clearing'} onClick={() => run('clearing', clearSemanticMemory, 'Failed to clear long-term memory.')}>
                {busy === 'clearing' ? 'Clearing...' : 'Clear Indexed Memory'}
              </button>
            </div>
          </section>
        </div>
      </div>
    </SidebarDrawerShell>
  );
}
