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
import { isMalformedCommentError, memoryLeadTexts, memoryLeadState, rulesCommentError, rulesSaveErrorText } from './memoryRules';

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
  if (!Number.isFinite(time)) return pickText3(lang, '尚未保存', 'Not saved yet', 'まだ保存されていません');
  return `${pickText3(lang, '更新于：', 'Updated: ', '更新：')}${new Date(time).toLocaleString(uiLanguageLocaleTag(lang))}`;
}

export default function SidebarMemoryDrawer({ uiLanguage, open, visible, onClose, onChanged }: SidebarMemoryDrawerProps) {
  const t = (zh: string, en: string, ja: string) => pickText3(uiLanguage, zh, en, ja);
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
        setError(t('加载记忆失败。', 'Failed to load memory.', 'メモリーを読み込めませんでした。'));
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
    else run('toggling', () => setSemanticMemoryEnabled(false), t('关闭长期记忆失败。', 'Failed to disable long-term memory.', '長期メモリーをオフにできませんでした。'));
  };
  const enable = () => run('toggling', () => setSemanticMemoryEnabled(true), t('开启长期记忆失败。', 'Failed to enable long-term memory.', '長期メモリーをオンにできませんでした。'), () => setConfirmEnable(false));

  const entries = semantic?.entry_count ?? summary?.entry_count ?? 0;
  const lead = memoryLeadTexts(uiLanguage)[memoryLeadState(enabled, semantic?.setup_state ?? 'disabled', entries)];
  const stateText = semanticMemoryStateText(semantic, uiLanguage);
  const subtitle = loading && !summary ? t('加载中...', 'Loading...', '読み込み中...') : memorySectionText(summary, uiLanguage);
  const muted = { color: 'var(--surface-text-muted)' };
  const rulesTitle = t('HALVET 规则', 'HALVET RULES', 'HALVET ルール');
  const stats: { label: string; value: string; detail: string }[] = [
    {
      label: t('状态', 'Status', '状態'),
      value: stateText,
      detail: enabled
        ? t('会随设置进度和索引状态变化。', 'This changes with setup progress and index health.', '設定の進み具合とインデックスの状態で変わります。')
        : entries > 0
          ? t('记忆已关闭；已索引的条目会保留在本机，直到你清除记忆索引。', 'Memory is off; indexed items stay on this device until you clear the memory index.', 'メモリーはオフです。インデックス済みの項目はインデックスを消去するまでこのデバイスに残ります。')
          : t('在你手动开启之前保持关闭。', 'This stays off until you enable it manually.', '手動でオンにするまでオフのままです。'),
    },
    {
      label: t('已保存条目', 'Saved items', '保存済みの項目'),
      value: memoryItemCountText(entries, uiLanguage),
      detail:
        entries > 0
          ? t('关闭记忆不会删除这些条目。使用“清除已索引记忆”可删除索引而不删除聊天记录。', 'Turning memory off does not delete these items. Use Clear Indexed Memory to remove the index without deleting chat history.', 'メモリーをオフにしても項目は消えません。会話履歴を残したままインデックスを消すには「インデックスを消去」を使います。')
          : t('随着新任务沉淀出持久的上下文而增长。', 'This grows as durable context is captured from new tasks.', '新しいタスクから長く役立つ文脈が集まるにつれて増えます。'),
    },
    {
      label: t('最近更新', 'Last updated', '最終更新'),
      value: memoryTimestampText(semantic?.last_updated_at, uiLanguage),
      detail: t('反映最近一次写入或重建。', 'Reflects the latest write or rebuild activity.', '直近の書き込みまたは再構築を示します。'),
    },
    { label: t('本地存储', 'Local storage', 'ローカル保存'), value: formatStorageSize(semantic?.disk_usage_bytes), detail: memoryStorageNote(uiLanguage) },
  ];

  return (
    <SidebarDrawerShell open={shown} title={t('记忆', 'Memories', 'メモリー')} subtitle={subtitle} onClose={onClose} closeLabel={t('关闭', 'Close', '閉じる')}>
      <div className="flex h-full flex-col gap-3 overflow-auto p-4 text-sm">
        <div className="flex items-start gap-2">
          <p className="m-0 flex-1" style={muted}>
            {t(
              '在这里管理 Halvet 的长期规则和本地长期记忆。规则作用于所有会话，长期记忆默认关闭。',
              "Manage Halvet's long-lived rules and local long-term memory here. Rules affect all sessions, and long-term memory is off by default.",
              'Halvet の長期ルールとローカルの長期メモリーをここで管理します。ルールはすべてのセッションに適用され、長期メモリーは既定でオフです。',
            )}
          </p>
          <button type="button" className="flex items-center gap-1" onClick={load} disabled={loading}>
            {loading ? <CircularProgress size={14} /> : <RefreshIcon fontSize="small" />}
            {t('刷新', 'Refresh', '更新')}
          </button>
        </div>
        {error ? (
          <div role="alert" data-testid="memory-error" style={{ color: 'var(--error-text)' }}>
            {error}
          </div>
        ) : null}
        <div className="grid min-h-0 flex-1 gap-4 md:grid-cols-[1.15fr_0.85fr]">
          <section className="flex min-h-[320px] flex-col gap-2 rounded-lg border p-3" style={{ borderColor: 'var(--surface-border)' }} aria-label={rulesTitle}>
            <div className="flex items-center gap-2">
              <h3 className="m-0 text-xs font-semibold tracking-wide">{rulesTitle}</h3>
              <span className="rounded-full border px-2 text-xs" style={{ borderColor: 'var(--surface-border)' }}>
                {rules?.exists ? t('已关联', 'Linked', 'リンク済み') : t('模板', 'Template', 'テンプレート')}
              </span>
            </div>
            <p className="m-0 text-xs" style={muted}>
              {t('这些规则作用于所有会话。只有在你保存时 Halvet 才会更新此文件。', 'These rules affect all sessions. Halvet updates this file only when you save it.', 'これらのルールはすべてのセッションに適用されます。Halvet はあなたが保存したときだけこのファイルを更新します。')}
            </p>
            <p className="m-0 text-xs" style={muted}>
              {rules?.exists ? t('已载入全局 HALVET.md', 'Loaded global HALVET.md', 'グローバルの HALVET.md を読み込みました') : t('已创建全局 HALVET.md 模板', 'Created the global HALVET.md template', 'グローバルの HALVET.md テンプレートを作成しました')} • {rulesUpdatedText(rules?.updated_at, uiLanguage)}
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
                {commentError
                  ? t('保存前请先修正这个注释问题。', 'Fix this comment issue before saving.', '保存する前にこのコメントの問題を直してください。')
                  : dirty
                    ? t('有未保存的更改。', 'Unsaved changes.', '未保存の変更があります。')
                    : t('当前内容已保存。', 'Current content is saved.', '現在の内容は保存済みです。')}
              </span>
              <button type="button" disabled={!rules?.default_template} onClick={() => setRulesText(rules?.default_template ?? '')}>
                {t('恢复模板', 'Restore Template', 'テンプレートに戻す')}
              </button>
              <button type="button" className="font-medium" disabled={saving || commentError !== null} onClick={save}>
                {saving ? t('正在保存...', 'Saving...', '保存中...') : t('保存规则', 'Save Rules', 'ルールを保存')}
              </button>
            </div>
          </section>
          <section className="flex flex-col gap-2 overflow-auto rounded-lg border p-3" style={{ borderColor: 'var(--surface-border)' }} aria-label={t('长期记忆', 'LONG-TERM MEMORY', '長期メモリー')}>
            <h3 className="m-0 text-xs font-semibold tracking-wide">{t('长期记忆', 'LONG-TERM MEMORY', '長期メモリー')}</h3>
            <p className="m-0 text-xs" style={muted}>
              {t(
                '长期记忆保存在本机，帮助之后的对话延续你的背景、术语和工作上下文。',
                'Long-term memory stays on this device and helps later chats continue your background, terminology, and working context.',
                '長期メモリーはこのデバイスに保存され、後の会話があなたの背景、用語、作業の文脈を引き継げるようにします。',
              )}
            </p>
            <div className="flex items-center gap-2">
              <SidebarToggle checked={enabled} onChange={toggle} disabled={busy === 'toggling' || busy === 'rebuilding'} ariaLabel={t('长期记忆', 'Long-term memory', '長期メモリー')} />
              <span>{enabled ? t('已开启', 'Enabled', 'オン') : t('已关闭', 'Disabled', 'オフ')}</span>
            </div>
            {confirmEnable ? (
              <div className="rounded-md border p-2" style={{ borderColor: 'var(--surface-border)' }} data-testid="memory-enable-confirmation">
                <p className="m-0 mb-2 text-xs">
                  {t(
                    '确认后，Halvet 会在本机完成设置，并开始从新任务中建立长期记忆。',
                    'After you confirm, Halvet will finish setup on this device and start building long-term memory from new tasks.',
                    '確認すると、Halvet はこのデバイスで設定を終え、新しいタスクから長期メモリーを作り始めます。',
                  )}
                </p>
                <div className="flex justify-end gap-2">
                  <button type="button" onClick={() => setConfirmEnable(false)}>
                    {t('暂不', 'Not now', '今はしない')}
                  </button>
                  <button type="button" className="flex items-center gap-1 font-medium" disabled={busy === 'toggling'} onClick={enable}>
                    {busy === 'toggling' ? <CircularProgress size={12} /> : null}
                    {t('开启记忆', 'Enable Memory', 'メモリーをオンにする')}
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
                  {t('问题：', 'Issue: ', '問題：')}
                  {describeError(semantic.last_error, uiLanguage)}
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
                ? t('关闭记忆只会停止之后的更新和召回；已索引的条目会保留，直到你清除记忆索引。', 'Turning memory off only stops future updates and recall; indexed items remain until you clear the memory index.', 'メモリーをオフにすると以後の更新と呼び出しが止まるだけで、インデックス済みの項目は消去するまで残ります。')
                : t('开启后不会自动补录旧会话。使用“重建索引”导入已有对话；否则长期记忆会从开启后的新任务开始积累。', 'Older sessions are not backfilled automatically on enablement. Use Rebuild Index to import existing chats; otherwise long-term memory accumulates from new tasks after enablement.', 'オンにしても過去のセッションは自動では取り込まれません。既存の会話を取り込むには「インデックスを再構築」を使います。それ以外は、オンにした後の新しいタスクから長期メモリーがたまります。')}
            </p>
            <div className="flex gap-2">
              <button type="button" disabled={!enabled || busy === 'rebuilding'} onClick={() => run('rebuilding', rebuildSemanticMemory, t('重建长期记忆索引失败。', 'Failed to rebuild long-term memory index.', '長期メモリーのインデックスを再構築できませんでした。'))}>
                {busy === 'rebuilding' ? t('正在重建...', 'Rebuilding...', '再構築中...') : t('重建索引', 'Rebuild Index', 'インデックスを再構築')}
              </button>
              <button type="button" disabled={entries <= 0 || busy === 'clearing'} onClick={() => run('clearing', clearSemanticMemory, t('清除长期记忆失败。', 'Failed to clear long-term memory.', '長期メモリーを消去できませんでした。'))}>
                {busy === 'clearing' ? t('正在清除...', 'Clearing...', '消去中...') : t('清除已索引记忆', 'Clear Indexed Memory', 'インデックスを消去')}
              </button>
            </div>
          </section>
        </div>
      </div>
    </SidebarDrawerShell>
  );
}
