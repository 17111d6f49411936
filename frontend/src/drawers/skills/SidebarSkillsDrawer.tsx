// The skills drawer: installed and hub skills in one catalogue, with their switches, aliases,
// export, share and delete, and a detail view of a skill's files.
import Dialog from '@mui/material/Dialog';
import { useCallback, useEffect, useMemo, useRef, useState, type KeyboardEvent } from 'react';
import ReactMarkdown from 'react-markdown';
import remarkGfm from 'remark-gfm';
import { ConfirmDialog } from '../../app/common/ConfirmDialog';
import {
  adjustSkillSummary,
  fetchControlPlaneSnapshot,
  replaceSkillItem,
  setHubSkillEnabled,
  validateControlPlaneSnapshot,
  type HubSkillItem,
  type SnapshotSkillItem,
  type SnapshotSkillSummary,
} from '../../app/clients/controlPlane';
import {
  aliasErrorKind,
  deleteSkill,
  exportSkill,
  listSkillFiles,
  openSkillFile,
  readSkillFile,
  setSkillAlias,
  setSkillEnabled,
  type SkillFileContent,
  type SkillFileNode,
} from '../../app/clients/skills';
import { ShareDialog } from '../../app/share/ShareDialog';
import { trackSkillExportEvent } from '../../app/share/shareClient';
import type { ShareTarget } from '../../app/answer/message/messageHelpers';
import type { SkillFlowRequest } from '../../app/composer/attachments';
import { invokeCommand, listenEvent } from '../../shared/commands';
import { errorMessageOf } from '../../shared/errors';
import { pickText3, type UiLanguage } from '../../shared/language';
import { SidebarDrawerShell, SidebarToggle } from '../SidebarDrawerShell';
import { ShareRecordsList, skillShareTexts, useShareRecords } from '../shares/ShareRecords';
import { InlinePackagePanel, InstallSkillDialog, LinkImportDialog } from './import/SkillImportDialogs';
import { useInitialImportRequest, useSkillImport, type InitialImportRequest } from './import/useSkillImport';
import {
  aliasBadCharsText,
  aliasInputError,
  aliasTooLongText,
  buildSkillCards,
  canToggleInstalled,
  filterSkillCards,
  firstSkillFile,
  hasFrontMatterCard,
  skillDisplayName,
  skillFilterLabels,
  skillSourceChip,
  skillSourceGroup,
  skillsSubtitle,
  stripFrontMatter,
  type SkillCard,
  type SkillFilter,
  type SkillMenuAction,
} from './skillCards';

/** The request "Create skill" puts to the agent, in the page's language. */
export const createSkillPrompt = (language: UiLanguage) =>
  pickText3(
    language,
    '帮我创建一个技能，或安装现有的技能包。请先问清我的目标、输入和期望的输出，再引导我选择最合适的方式。',
    'Help me create a Skill or install an existing Skill package. Please ask for my goal, inputs, and desired output first, then guide me through the best option.',
    'スキルを作るか、既存のスキルパッケージをインストールするのを手伝ってください。まず目的・入力・求める出力を尋ね、そのうえで最適な方法を案内してください。',
  );
const RELOAD_EVERY_MS = 30 * 60 * 1000;

export interface SidebarSkillsDrawerProps {
  uiLanguage: UiLanguage;
  open: boolean;
  visible?: boolean;
  onClose: () => void;
  onChanged?: () => void;
  onSummaryChanged?: (summary: SnapshotSkillSummary | null) => void;
  onStartSkillFlow?: (request: SkillFlowRequest) => void;
  onAskAgent?: (prompt: string) => void;
  /** A share import the host was handed (a skill-install link); started once per request id. */
  initialImportRequest?: InitialImportRequest | null;
  onInitialImportRequestConsumed?: (requestId: number) => void;
}

interface Notice {
  text: string;
  severity: 'success' | 'error' | 'info' | 'warning';
  durationMs?: number;
  revealPath?: string;
}

type Texts = [zh: string, en: string, ja: string];

const MENU_LABELS: Record<SkillMenuAction, Texts> = {
  edit_in_chat: ['在对话中编辑', 'Edit in chat', 'チャットで編集'],
  edit_alias: ['编辑别名', 'Edit alias', 'エイリアスを編集'],
  export: ['导出', 'Export', '書き出す'],
  share: ['分享', 'Share', '共有'],
  delete: ['删除', 'Delete', '削除'],
};

function aliasFailureText(kind: ReturnType<typeof aliasErrorKind>, language: UiLanguage): string {
  if (kind === 'too_long') return aliasTooLongText(language);
  if (kind === 'invalid_chars') return aliasBadCharsText(language);
  if (kind === 'ambiguous') return pickText3(language, '此别名已被其他技能使用，请换一个。', 'This alias is already used by another skill. Try a different one.', 'このエイリアスは別のスキルが使っています。別のものにしてください。');
  return pickText3(language, '更新别名失败，请稍后重试。', 'Failed to update the alias. Try again later.', 'エイリアスを更新できませんでした。しばらくしてからもう一度お試しください。');
}

const textOr = (error: unknown, fallback: string) => errorMessageOf(error).trim() || fallback;

export function SidebarSkillsDrawer(props: SidebarSkillsDrawerProps) {
  const { open, onClose, onChanged, onSummaryChanged, onStartSkillFlow, onAskAgent, uiLanguage, initialImportRequest, onInitialImportRequestConsumed } = props;
  const visible = props.visible ?? open;
  const t = (zh: string, en: string, ja: string) => pickText3(uiLanguage, zh, en, ja);
  const [installed, setInstalled] = useState<SnapshotSkillItem[]>([]);
  const [summary, setSummary] = useState<SnapshotSkillSummary | null>(null);
  const [hubSkills, setHubSkills] = useState<HubSkillItem[]>([]);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState('');
  const [filter, setFilter] = useState<SkillFilter>('all');
  const [busySkill, setBusySkill] = useState<string | null>(null);
  const [busyHub, setBusyHub] = useState<string | null>(null);
  const [notice, setNotice] = useState<Notice | null>(null);
  const [menuFor, setMenuFor] = useState<string | null>(null);
  const [aliasTarget, setAliasTarget] = useState<SnapshotSkillItem | null>(null);
  const [exportTarget, setExportTarget] = useState<SnapshotSkillItem | null>(null);
  const [deleteTarget, setDeleteTarget] = useState<SkillCard | null>(null);
  const [deleteError, setDeleteError] = useState('');
  const [shareTarget, setShareTarget] = useState<ShareTarget | null>(null);
  const [detailName, setDetailName] = useState<string | null>(null);
  const [page, setPage] = useState<'my_skills' | 'my_shares'>('my_skills');
  const [layout, setLayout] = useState<'grid' | 'list'>('grid');
  const alive = useRef(true);
  const loadSeq = useRef(0);
  useEffect(
    () => () => {
      alive.current = false;
    },
    [],
  );

  const show = useCallback((next: Notice) => setNotice(next), []);
  useEffect(() => {
    if (!notice) return;
    const ms = notice.durationMs ?? (notice.severity === 'error' ? 6000 : 3000);
    const timer = setTimeout(() => setNotice((n) => (n === notice ? null : n)), ms);
    return () => clearTimeout(timer);
  }, [notice]);

  const shareTexts = useMemo(() => skillShareTexts(uiLanguage), [uiLanguage]);
  const shares = useShareRecords({ texts: shareTexts, language: uiLanguage, notify: (text, severity) => show({ text, severity }) });
  const loadShares = shares.load;
  const resetShareDialogs = shares.resetDialogs;
  useEffect(() => {
    if (open && !detailName && page === 'my_shares') void loadShares(1);
  }, [open, detailName, page, loadShares]);

  const load = useCallback(async (forceRefreshHubSkills = false) => {
    const seq = ++loadSeq.current;
    setLoading(true);
    setError('');
    try {
      const snap = await fetchControlPlaneSnapshot(forceRefreshHubSkills ? { forceRefreshHubSkills: true } : undefined);
      if (!alive.current || seq !== loadSeq.current) return;
      setInstalled(snap.skills.items);
      setSummary(snap.skills.summary);
      setHubSkills(snap.hub_skills?.items ?? []);
    } catch {
      if (alive.current && seq === loadSeq.current) setError(pickText3(uiLanguage, '加载技能失败。', 'Failed to load skills.', 'スキルを読み込めませんでした。'));
    } finally {
      if (alive.current && seq === loadSeq.current) setLoading(false);
    }
  }, [uiLanguage]);

  const importer = useSkillImport({
    uiLanguage,
    notify: (next) => (next ? show(next) : setNotice(null)),
    onInstalled: () => {
      void load();
      onChanged?.();
    },
    onStartSkillFlow,
  });
  useInitialImportRequest(initialImportRequest, importer.importShare, onInitialImportRequestConsumed);
  const abandonImport = importer.abandon;

  useEffect(() => {
    void load();
    const timer = setInterval(() => void load(), RELOAD_EVERY_MS);
    return () => clearInterval(timer);
  }, [load]);

  useEffect(() => {
    let unlisten: (() => void) | null = null;
    let dropped = false;
    listenEvent('control-plane-updated', (event) => {
      let snap;
      try {
        snap = validateControlPlaneSnapshot(event.payload);
      } catch {
        return;
      }
      setInstalled(snap.skills.items);
      setSummary(snap.skills.summary);
      const hub = snap.hub_skills?.items ?? [];
      setHubSkills((current) => (hub.length === 0 && current.length > 0 ? current : hub));
    }).then(
      (stop) => (dropped ? stop() : (unlisten = stop)),
      () => undefined,
    );
    return () => {
      dropped = true;
      unlisten?.();
    };
  }, []);

  const summaryCallback = useRef(onSummaryChanged);
  summaryCallback.current = onSummaryChanged;
  useEffect(() => summaryCallback.current?.(summary), [summary]);

  useEffect(() => {
    if (visible) return;
    setDetailName(null);
    setNotice(null);
    setDeleteTarget(null);
    setDeleteError('');
    setMenuFor(null);
    setShareTarget(null);
    resetShareDialogs();
    abandonImport();
  }, [visible, resetShareDialogs, abandonImport]);

  const cards = useMemo(() => buildSkillCards(installed, hubSkills, uiLanguage), [installed, hubSkills, uiLanguage]);
  const shown = useMemo(() => filterSkillCards(cards, filter), [cards, filter]);
  const labels = skillFilterLabels(cards, uiLanguage);
  const nowText = (name: string, enabled: boolean) =>
    enabled ? t(`技能 ${name} 已启用。`, `Skill ${name} is now enabled.`, `スキル ${name} を有効にしました。`) : t(`技能 ${name} 已停用。`, `Skill ${name} is now disabled.`, `スキル ${name} を無効にしました。`);
  const installedByName = (name: string) => installed.find((s) => s.name === name) ?? null;
  const clearBusySkill = (name: string) => setBusySkill((b) => (b === name ? null : b));
  const clearBusyHub = (id: string) => setBusyHub((b) => (b === id ? null : b));

  const toggleInstalled = async (skill: SnapshotSkillItem) => {
    setBusySkill(skill.name);
    try {
      const updated = await setSkillEnabled(skill.name, skill.status === 'disabled');
      if (!alive.current) return;
      setInstalled((items) => replaceSkillItem(items, { ...skill, ...updated }));
      setSummary((s) => (s ? adjustSkillSummary(s, skill, updated) : s));
      onChanged?.();
      show({ text: nowText(skill.name, updated.status !== 'disabled'), severity: 'success' });
    } catch {
      if (alive.current) show({ text: t(`更新技能 ${skill.name} 失败，请稍后重试。`, `Failed to update skill ${skill.name}. Try again later.`, `スキル ${skill.name} を更新できませんでした。しばらくしてからもう一度お試しください。`), severity: 'error', durationMs: 6000 });
    } finally {
      if (alive.current) clearBusySkill(skill.name);
    }
  };

  const toggleHub = async (hub: HubSkillItem) => {
    const enable = hub.install_status !== 'installed_enabled';
    setBusyHub(hub.id);
    try {
      await invokeCommand('toggle_hub_skill', { skillName: hub.name, enabled: enable });
      if (!alive.current) return;
      setHubSkills((items) => setHubSkillEnabled(items, hub.id, enable));
      onChanged?.();
      show({ text: nowText(hub.name, enable), severity: 'success' });
    } catch (failure) {
      if (!alive.current) return;
      const text = textOr(failure, t('更新技能状态失败，请稍后重试。', 'Failed to update skill status. Try again later.', 'スキルの状態を更新できませんでした。しばらくしてからもう一度お試しください。'));
      setError(text);
      show({ text, severity: 'error', durationMs: 6000 });
    } finally {
      if (alive.current) clearBusyHub(hub.id);
    }
  };

  const installHub = async (hub: HubSkillItem) => {
    setBusyHub(hub.id);
    try {
      await invokeCommand('install_hub_skill', { skillId: hub.id });
      if (!alive.current) return;
      await load(true);
      onChanged?.();
      show({ text: t(`技能 ${hub.name} 已安装。`, `Skill ${hub.name} was installed.`, `スキル ${hub.name} をインストールしました。`), severity: 'success' });
    } catch (failure) {
      if (!alive.current) return;
      const text = textOr(failure, t('安装技能失败，请稍后重试。', 'Failed to install the skill. Try again later.', 'スキルをインストールできませんでした。しばらくしてからもう一度お試しください。'));
      setError(text);
      show({ text, severity: 'error', durationMs: 6000 });
    } finally {
      if (alive.current) clearBusyHub(hub.id);
    }
  };

  const runMenu = (card: SkillCard, action: SkillMenuAction) => {
    setMenuFor(null);
    if (!card.menu.includes(action)) return;
    const skill = installedByName(card.name);
    if (action === 'edit_in_chat') onStartSkillFlow?.({ mode: 'update', skillName: card.name });
    else if (action === 'edit_alias') {
      if (skill) setAliasTarget(skill);
    } else if (action === 'export') {
      if (skill?.can_export) setExportTarget(skill);
    } else if (action === 'share') {
      if (!skill?.can_export) {
        show({ text: t(`技能 ${card.name} 暂不能导出，因此无法生成分享链接。`, `Skill ${card.name} cannot be exported yet, so a share link cannot be generated.`, `スキル ${card.name} はまだ書き出せないため、共有リンクを作れません。`), severity: 'info' });
        return;
      }
      setShareTarget({
        shareType: 'skill',
        sourceSurface: 'skills_drawer',
        defaultTitle: skill.name,
        skillName: skill.name,
        skillAuthor: skill.author,
        description: skill.description,
      });
    } else if (action === 'delete') {
      setDeleteError('');
      setDeleteTarget(card);
    }
  };

  const confirmDelete = async () => {
    const card = deleteTarget;
    if (!card) return;
    setDeleteError('');
    const hub = card.kind === 'hub' ? card.hub : null;
    if (hub) setBusyHub(hub.id);
    else setBusySkill(card.name);
    try {
      if (hub) await invokeCommand('delete_hub_skill', { skillName: hub.name });
      else await deleteSkill(card.name);
      if (!alive.current) return;
      setDetailName((d) => (d === card.name ? null : d));
      await load(!!hub);
      onChanged?.();
      setDeleteTarget(null);
      show({ text: t(`技能 ${card.name} 已删除。`, `Skill ${card.name} was deleted.`, `スキル ${card.name} を削除しました。`), severity: 'success' });
    } catch (failure) {
      if (alive.current) setDeleteError(textOr(failure, t('删除技能失败。', 'Failed to delete skill.', 'スキルを削除できませんでした。')));
    } finally {
      if (!alive.current) return;
      if (hub) clearBusyHub(hub.id);
      else clearBusySkill(card.name);
    }
  };

  const revealFolder = async (path: string) => {
    try {
      await invokeCommand('reveal_path_in_file_manager', { path });
    } catch {
      if (alive.current) show({ text: t('打开所在文件夹失败，请稍后重试。', 'Failed to open the containing folder. Try again later.', 'フォルダーを開けませんでした。しばらくしてからもう一度お試しください。'), severity: 'error' });
    }
  };

  const runExport = async (skill: SnapshotSkillItem) => {
    setBusySkill(skill.name);
    setNotice(null);
    const base = { skill_name: skill.name, skill_author: skill.author, export_mode: 'direct' };
    try {
      const exported = await exportSkill(skill.name);
      trackSkillExportEvent('skill.export.completed', { ...base, status: 'success', package_format: exported.package_format });
      if (alive.current) show({ text: t(`技能 ${exported.skill} 已导出。`, `Skill ${exported.skill} was exported.`, `スキル ${exported.skill} を書き出しました。`), severity: 'success', durationMs: 8000, revealPath: exported.package_path });
    } catch {
      trackSkillExportEvent('skill.export.failed', { ...base, status: 'failed', failure_stage: 'export' });
      if (alive.current) show({ text: t(`导出技能 ${skill.name} 失败，请稍后重试。`, `Failed to export skill ${skill.name}. Try again later.`, `スキル ${skill.name} を書き出せませんでした。しばらくしてからもう一度お試しください。`), severity: 'error', durationMs: 6000 });
    } finally {
      if (alive.current) {
        clearBusySkill(skill.name);
        setExportTarget(null);
      }
    }
  };

  const detailSkill = detailName ? installedByName(detailName) : null;
  const title = t('技能', 'Skills', 'スキル');
  const subtitle = skillsSubtitle(loading, cards, summary, uiLanguage);

  return (
    <SidebarDrawerShell open={open} title={title} subtitle={subtitle} onClose={onClose} closeLabel={t('关闭', 'Close', '閉じる')}>
      <div className="relative flex h-full flex-col gap-3 overflow-y-auto p-4 text-sm" data-testid="skills-drawer">
        {notice ? <NoticeBar notice={notice} onReveal={revealFolder} uiLanguage={uiLanguage} /> : null}
        {detailName ? (
          <SkillDetail
            uiLanguage={uiLanguage}
            name={detailName}
            skill={detailSkill}
            busy={busySkill === detailName}
            onBack={() => setDetailName(null)}
            onToggle={() => detailSkill && void toggleInstalled(detailSkill)}
            menu={detailSkill ? (cards.find((c) => c.name === detailName) ?? null) : null}
            onMenu={runMenu}
          />
        ) : (
          <>
            <div role="tablist" aria-label={t('技能页面', 'Skills page', 'スキルのページ')} className="flex gap-1">
              {(['my_skills', 'my_shares'] as const).map((p) => (
                <button key={p} role="tab" type="button" aria-selected={page === p} className="rounded border px-3 py-1" style={page === p ? { background: 'var(--surface-bg-muted, #e5e7eb)', fontWeight: 600 } : undefined} onClick={() => setPage(p)}>
                  {p === 'my_skills' ? t('我的技能', 'My skills', 'マイスキル') : t('我的分享', 'My shares', '共有したもの')}
                </button>
              ))}
            </div>
            <div className="flex flex-wrap items-center gap-2">
              <button type="button" className="rounded border px-3 py-1" disabled={loading} onClick={() => void importer.pickZip()}>
                {t('通过 zip 安装', 'Install via zip', 'zip からインストール')}
              </button>
              <button type="button" className="rounded border px-3 py-1" onClick={importer.link.openDialog}>
                {t('通过链接安装', 'Install via link', 'リンクからインストール')}
              </button>
              <button type="button" className="rounded border px-3 py-1 font-medium" style={{ background: 'var(--brand-base)', color: 'white' }} onClick={() => onAskAgent?.(createSkillPrompt(uiLanguage))}>
                {t('创建技能', 'Create skill', 'スキルを作成')}
              </button>
              <div className="ml-auto flex gap-1" role="group" aria-label={t('布局', 'Layout', 'レイアウト')}>
                {(['grid', 'list'] as const).map((l) => (
                  <button key={l} type="button" aria-label={l === 'grid' ? t('网格视图', 'Grid view', 'グリッド表示') : t('列表视图', 'List view', 'リスト表示')} aria-pressed={layout === l} className="rounded border px-2 py-1" style={layout === l ? { background: 'var(--surface-bg-muted, #e5e7eb)' } : undefined} onClick={() => setLayout(l)}>
                    {l === 'grid' ? '▦' : '☰'}
                  </button>
                ))}
              </div>
            </div>
            {page === 'my_skills' ? (
            <div role="tablist" aria-label={t('筛选', 'Filter', '絞り込み')} className="flex flex-wrap gap-2">
              {(['all', 'official', 'user'] as const).map((f) => (
                <button key={f} role="tab" type="button" aria-selected={filter === f} className="rounded-full border px-3 py-0.5 text-xs" style={{ fontWeight: filter === f ? 600 : 400 }} onClick={() => setFilter(f)}>
                  {labels[f]}
                </button>
              ))}
            </div>
            ) : null}
            <InlinePackagePanel importer={importer} uiLanguage={uiLanguage} />
            {error ? (
              <p role="alert" className="m-0" style={{ color: 'var(--error-text)' }}>
                {error}
              </p>
            ) : null}
            {page === 'my_shares' ? (
              <ShareRecordsList
                {...shares.list}
                uiLanguage={uiLanguage}
                mutatingCode={shares.mutatingCode}
                loadingText={t('正在加载已分享的技能...', 'Loading shared skills...', '共有したスキルを読み込み中...')}
                emptyStateTitle={t('还没有分享的技能', 'No shared skills yet', '共有したスキルはまだありません')}
                emptyStateDescription={t('创建访问链接后，技能分享记录会显示在这里。', 'Skill share records will appear here after an access link is created.', 'アクセスリンクを作ると、スキルの共有記録がここに表示されます。')}
                emptyStateActionLabel={t('分享技能', 'Share a skill', 'スキルを共有')}
                onEmptyStateAction={() => setPage('my_skills')}
                onLoadMore={(n) => void loadShares(n)}
                actions={shares.actions}
              />
            ) : (
              <>
            {!loading && shown.length === 0 ? <p className="m-0 py-8 text-center" style={{ color: 'var(--surface-text-muted)' }}>{t('没有技能', 'No skills', 'スキルはありません')}</p> : null}
            {(() => {
              const views = shown.map((card) => (
                <SkillCardView
                  key={card.id}
                  uiLanguage={uiLanguage}
                  layout={layout}
                  card={card}
                  loading={loading}
                  busy={card.kind === 'hub' ? busyHub === card.hubId : busySkill === card.name}
                  menuOpen={menuFor === card.id}
                  onMenuOpen={() => setMenuFor((m) => (m === card.id ? null : card.id))}
                  onMenu={(action) => runMenu(card, action)}
                  onDetail={() => setDetailName(card.name)}
                  onInstall={() => card.hub && void installHub(card.hub)}
                  onToggle={() => (card.kind === 'hub' ? card.hub && void toggleHub(card.hub) : card.local && void toggleInstalled(card.local))}
                />
              ));
              if (layout === 'grid') return <ul className="m-0 grid list-none grid-cols-1 gap-3 p-0 md:grid-cols-2">{views}</ul>;
              return shown.length === 0 ? null : (
                <table className="w-full table-fixed border-collapse" data-testid="skills-table">
                  <thead>
                    <tr className="text-left text-xs" style={{ color: 'var(--surface-text-muted)' }}>
                      <th style={{ width: '72%' }}>{t('技能', 'Skill', 'スキル')}</th>
                      <th>{t('类型', 'Type', '種類')}</th>
                      <th className="text-right">{t('管理', 'Manage', '管理')}</th>
                    </tr>
                  </thead>
                  <tbody>{views}</tbody>
                </table>
              );
            })()}
              </>
            )}
          </>
        )}
        <AliasDialog
          uiLanguage={uiLanguage}
          target={aliasTarget}
          onClose={() => setAliasTarget(null)}
          onSaved={(before, updated) => {
            setInstalled((items) => replaceSkillItem(items, { ...before, ...updated }));
            setAliasTarget(null);
            onChanged?.();
            const alias = (updated.alias ?? '').trim();
            show({
              text: alias
                ? t(`技能 ${before.name} 的别名现在是“${alias}”。`, `Alias for skill ${before.name} is now "${alias}".`, `スキル ${before.name} のエイリアスを「${alias}」にしました。`)
                : t(`已清除技能 ${before.name} 的别名。`, `Alias for skill ${before.name} has been cleared.`, `スキル ${before.name} のエイリアスを消しました。`),
              severity: 'success',
            });
          }}
          setBusy={(name, on) => (on ? setBusySkill(name) : clearBusySkill(name))}
        />
        <Dialog open={exportTarget !== null} onClose={() => exportTarget && busySkill !== exportTarget.name && setExportTarget(null)} aria-labelledby="skill-export-title">
          <div className="flex flex-col gap-3 p-4 text-sm" style={{ width: 380 }}>
            <h3 id="skill-export-title" className="m-0 text-base font-semibold">
              {t('导出技能', 'Export skill', 'スキルを書き出す')}
            </h3>
            <div>
              <div className="font-medium">{t('直接导出', 'Direct export', 'そのまま書き出す')}</div>
              <div style={{ color: 'var(--surface-text-muted)' }}>{t('保持技能文件内容不变，适合备份或可信的传递。', 'Keeps the skill file content as it is, for backups or trusted transfers.', 'スキルのファイル内容をそのまま保ちます。バックアップや信頼できる相手への受け渡し向けです。')}</div>
            </div>
            <div className="flex justify-end gap-2">
              <button type="button" className="rounded border px-3 py-1" disabled={!!exportTarget && busySkill === exportTarget.name} onClick={() => setExportTarget(null)}>
                {t('取消', 'Cancel', 'キャンセル')}
              </button>
              <button type="button" className="rounded border px-3 py-1" disabled={!!exportTarget && busySkill === exportTarget.name} onClick={() => exportTarget && void runExport(exportTarget)}>
                {exportTarget && busySkill === exportTarget.name ? t('正在导出...', 'Exporting...', '書き出し中...') : t('导出', 'Export', '書き出す')}
              </button>
            </div>
          </div>
        </Dialog>
        <ConfirmDialog
          open={deleteTarget !== null}
          title={t('删除技能', 'Delete Skill', 'スキルを削除')}
          message={
            deleteTarget
              ? t(`删除“${deleteTarget.name}”后，它将从技能列表中移除，无法再启用或在对话中使用。`, `After deleting "${deleteTarget.name}", it will be removed from the skills list and can no longer be enabled or used in chats.`, `「${deleteTarget.name}」を削除すると、スキル一覧から消え、有効にすることもチャットで使うこともできなくなります。`)
              : ''
          }
          cancelLabel={t('取消', 'Cancel', 'キャンセル')}
          confirmLabel={t('删除', 'Delete', '削除')}
          closeLabel={t('关闭', 'Close', '閉じる')}
          loading={!!deleteTarget && (deleteTarget.kind === 'hub' ? busyHub === deleteTarget.hubId : busySkill === deleteTarget.name)}
          error={deleteError || null}
          onClose={() => (setDeleteTarget(null), setDeleteError(''))}
          onConfirm={() => void confirmDelete()}
        />
        <ShareDialog
          open={shareTarget !== null}
          target={shareTarget}
          uiLanguage={uiLanguage}
          onClose={() => setShareTarget(null)}
          onShared={() => page === 'my_shares' && void loadShares(1)}
        />
        {shares.dialogs}
        <LinkImportDialog importer={importer} uiLanguage={uiLanguage} />
        <InstallSkillDialog importer={importer} uiLanguage={uiLanguage} />
      </div>
    </SidebarDrawerShell>
  );
}

export default SidebarSkillsDrawer;

function NoticeBar({ notice, onReveal, uiLanguage }: { notice: Notice; onReveal: (path: string) => void; uiLanguage: UiLanguage }) {
  const background = { error: 'var(--error-text, #b91c1c)', info: '#2563eb', warning: '#b45309', success: '#15803d' }[notice.severity];
  return (
    <div role={notice.severity === 'error' ? 'alert' : 'status'} className="fixed right-4 top-16 z-[60] flex items-center gap-2 rounded px-3 py-2 text-sm text-white shadow" style={{ background }} data-testid="skills-notice">
      <span>{notice.text}</span>
      {notice.revealPath ? (
        <button type="button" className="rounded border border-white/60 px-2 py-0.5" onClick={() => onReveal(notice.revealPath!)}>
          {pickText3(uiLanguage, '打开文件夹', 'Open folder', 'フォルダーを開く')}
        </button>
      ) : null}
    </div>
  );
}

interface CardViewProps {
  uiLanguage: UiLanguage;
  layout: 'grid' | 'list';
  card: SkillCard;
  loading: boolean;
  busy: boolean;
  menuOpen: boolean;
  onMenuOpen: () => void;
  onMenu: (action: SkillMenuAction) => void;
  onDetail: () => void;
  onInstall: () => void;
  onToggle: () => void;
}

function SkillCardView({ uiLanguage, layout, card, loading, busy, menuOpen, onMenuOpen, onMenu, onDetail, onInstall, onToggle }: CardViewProps) {
  const t = (zh: string, en: string, ja: string) => pickText3(uiLanguage, zh, en, ja);
  const enabled = card.status === 'installed_enabled';
  const toggleDisabled =
    loading || busy || (card.kind === 'local' && card.local !== null && enabled && !canToggleInstalled(card.local));
  const detailEnabled = card.hasDetail && !(card.kind === 'local' && busy);
  const openDetail = () => detailEnabled && onDetail();
  const controls = (
    <div className="flex shrink-0 items-start justify-end gap-2">
      {card.installLabel ? (
        <button type="button" className="rounded border px-2 py-0.5 text-xs" disabled={busy || loading} onClick={onInstall}>
          {card.installLabel}
        </button>
      ) : null}
      {card.hasToggle ? <SidebarToggle checked={enabled} disabled={toggleDisabled} onChange={onToggle} ariaLabel={t(`切换 ${card.name}`, `Toggle ${card.name}`, `${card.name} の切り替え`)} /> : null}
      {card.hasDetail ? (
        <button type="button" className="sr-only" disabled={!detailEnabled} onClick={onDetail}>
          {t('查看详情', 'View detail', '詳細を見る')}
        </button>
      ) : null}
      {card.menu.length > 0 ? <SkillMenu uiLanguage={uiLanguage} actions={card.menu} open={menuOpen} onOpen={onMenuOpen} onPick={onMenu} /> : null}
    </div>
  );
  const rowProps = {
    tabIndex: 0,
    'aria-label': card.displayName,
    'data-card': card.id,
    onKeyDown: (e: KeyboardEvent) => {
      if (e.target === e.currentTarget && (e.key === 'Enter' || e.key === ' ')) {
        e.preventDefault();
        openDetail();
      }
    },
  };
  if (layout === 'list') {
    return (
      <tr className="cursor-pointer border-t" style={{ borderColor: 'var(--surface-border)' }} {...rowProps}>
        <td className="py-2 pr-2" onClick={openDetail}>
          <div className="truncate font-medium">{card.displayName}</div>
          <div className="truncate text-xs" style={{ color: 'var(--surface-text-muted)' }}>
            {card.description}
          </div>
        </td>
        <td className="py-2 text-xs">
          <span className="rounded border px-1.5">{card.chip}</span>
        </td>
        <td className="py-2">{controls}</td>
      </tr>
    );
  }
  return (
    <li
      className="relative flex cursor-pointer gap-3 rounded-lg border p-3"
      style={{ borderColor: 'var(--surface-border)' }}
      {...rowProps}
      onClick={(e) => e.target === e.currentTarget && openDetail()}
    >
      <div className="min-w-0 flex-1" onClick={openDetail}>
        <div className="truncate font-medium">{card.displayName}</div>
        <div className="line-clamp-2 text-xs" style={{ color: 'var(--surface-text-muted)' }}>
          {card.description}
        </div>
        <div className="mt-1 flex gap-2 text-xs">
          <span className="rounded border px-1.5">{card.chip}</span>
          <span>{t('1 个技能', '1 skill', 'スキル 1 個')}</span>
          <span data-testid="skill-status">{card.statusText}</span>
        </div>
      </div>
      {controls}
    </li>
  );
}

function SkillMenu({ uiLanguage, actions, open, onOpen, onPick }: { uiLanguage: UiLanguage; actions: SkillMenuAction[]; open: boolean; onOpen: () => void; onPick: (a: SkillMenuAction) => void }) {
  return (
    <div className="relative">
      <button type="button" aria-label={pickText3(uiLanguage, '技能操作', 'Skill actions', 'スキルの操作')} aria-expanded={open} className="rounded px-1" onClick={onOpen}>
        ⋯
      </button>
      {open ? (
        <ul role="menu" className="absolute right-0 z-10 m-0 min-w-32 list-none rounded border p-1 shadow" style={{ background: 'var(--surface-bg)', borderColor: 'var(--surface-border)' }}>
          {actions.map((a) => (
            <li key={a} role="none" style={a === 'delete' && actions.length > 1 ? { borderTop: '1px solid var(--surface-border)' } : undefined}>
              <button type="button" role="menuitem" className="w-full px-2 py-1 text-left" style={a === 'delete' ? { color: '#dc2626' } : undefined} onClick={() => onPick(a)}>
                {pickText3(uiLanguage, ...MENU_LABELS[a])}
              </button>
            </li>
          ))}
        </ul>
      ) : null}
    </div>
  );
}

function AliasDialog({
  uiLanguage,
  target,
  onClose,
  onSaved,
  setBusy,
}: {
  uiLanguage: UiLanguage;
  target: SnapshotSkillItem | null;
  onClose: () => void;
  onSaved: (before: SnapshotSkillItem, updated: Partial<SnapshotSkillItem>) => void;
  setBusy: (name: string, on: boolean) => void;
}) {
  const [value, setValue] = useState('');
  const [saving, setSaving] = useState(false);
  const [serverError, setServerError] = useState('');
  useEffect(() => {
    if (!target) return;
    setValue(target.alias ?? '');
    setServerError('');
    setSaving(false);
  }, [target]);
  const t = (zh: string, en: string, ja: string) => pickText3(uiLanguage, zh, en, ja);
  const ruleError = aliasInputError(value, uiLanguage);
  const save = async () => {
    if (!target || ruleError || saving) return;
    setSaving(true);
    setBusy(target.name, true);
    try {
      const updated = await setSkillAlias(target.name, value.trim());
      onSaved(target, updated);
    } catch (failure) {
      setServerError(aliasFailureText(aliasErrorKind(failure), uiLanguage));
    } finally {
      setSaving(false);
      setBusy(target.name, false);
    }
  };
  const shownError = ruleError ?? (serverError || null);
  return (
    <Dialog open={target !== null} onClose={() => !saving && onClose()} aria-labelledby="skill-alias-title">
      <div className="flex flex-col gap-3 p-4 text-sm" style={{ width: 400 }}>
        <div className="flex items-center">
          <h3 id="skill-alias-title" className="m-0 flex-1 text-base font-semibold">
            {t('编辑别名', 'Edit alias', 'エイリアスを編集')}
          </h3>
          <button type="button" aria-label={t('关闭', 'Close', '閉じる')} disabled={saving} onClick={onClose}>
            ×
          </button>
        </div>
        <p className="m-0">{target ? t(`为“${target.name}”设置本地别名，在对话中引用更快。留空即清除。`, `Set a local alias for "${target.name}" to reference it faster in chat. Leave empty to clear it.`, `「${target.name}」にローカルのエイリアスを付けると、チャットで素早く呼び出せます。空にすると消えます。`) : ''}</p>
        <label className="flex flex-col gap-1">
          <span>{t('别名', 'Alias', 'エイリアス')}</span>
          <input
            autoFocus
            className="rounded border px-2 py-1"
            placeholder={t('可选', 'Optional', '任意')}
            maxLength={64}
            value={value}
            aria-invalid={shownError ? true : undefined}
            onChange={(e) => (setValue(e.target.value), setServerError(''))}
            onKeyDown={(e) => e.key === 'Enter' && void save()}
          />
        </label>
        {shownError ? (
          <p role="alert" className="m-0 text-xs" style={{ color: 'var(--error-text)' }}>
            {shownError}
          </p>
        ) : null}
        <div className="flex justify-end gap-2">
          <button type="button" className="rounded border px-3 py-1" disabled={saving} onClick={onClose}>
            {t('取消', 'Cancel', 'キャンセル')}
          </button>
          <button type="button" className="rounded border px-3 py-1" disabled={!!ruleError || saving} onClick={() => void save()}>
            {saving ? t('正在保存...', 'Saving...', '保存中...') : t('保存', 'Save', '保存')}
          </button>
        </div>
      </div>
    </Dialog>
  );
}

interface DetailProps {
  uiLanguage: UiLanguage;
  name: string;
  skill: SnapshotSkillItem | null;
  busy: boolean;
  menu: SkillCard | null;
  onBack: () => void;
  onToggle: () => void;
  onMenu: (card: SkillCard, action: SkillMenuAction) => void;
}

function detailMenu(skill: SnapshotSkillItem): SkillMenuAction[] {
  const actions: SkillMenuAction[] = ['edit_in_chat', 'edit_alias'];
  if (skill.can_export) actions.push('export');
  if (skill.can_export && skillSourceGroup(skill.source) === 'user') actions.push('share');
  if (skill.can_delete) actions.push('delete');
  return actions;
}

function SkillDetail({ uiLanguage, name, skill, busy, menu, onBack, onToggle, onMenu }: DetailProps) {
  const t = (zh: string, en: string, ja: string) => pickText3(uiLanguage, zh, en, ja);
  const [tree, setTree] = useState<SkillFileNode[] | null>(null);
  const [treeError, setTreeError] = useState('');
  const [selected, setSelected] = useState<string | null>(null);
  const [file, setFile] = useState<SkillFileContent | null>(null);
  const [fileLoading, setFileLoading] = useState(false);
  const [fileError, setFileError] = useState('');
  const [openError, setOpenError] = useState('');
  const [menuOpen, setMenuOpen] = useState(false);
  const readSeq = useRef(0);

  const read = useCallback(
    async (path: string) => {
      const seq = ++readSeq.current;
      setSelected(path);
      setFile(null);
      setFileError('');
      setOpenError('');
      setFileLoading(true);
      try {
        const content = await readSkillFile(name, path);
        if (seq === readSeq.current) setFile(content);
      } catch {
        if (seq === readSeq.current) setFileError(pickText3(uiLanguage, '读取技能文件失败。', 'Failed to read skill file.', 'スキルのファイルを読めませんでした。'));
      } finally {
        if (seq === readSeq.current) setFileLoading(false);
      }
    },
    [name, uiLanguage],
  );

  useEffect(() => {
    let alive = true;
    setTree(null);
    setTreeError('');
    listSkillFiles(name).then(
      (answer) => {
        if (!alive) return;
        setTree(answer.files);
        const first = firstSkillFile(answer.files);
        if (first) void read(first);
      },
      () => alive && setTreeError(pickText3(uiLanguage, '加载技能文件失败。', 'Failed to load skill files.', 'スキルのファイルを読み込めませんでした。')),
    );
    return () => {
      alive = false;
      readSeq.current++;
    };
  }, [name, read, uiLanguage]);

  const actions = skill ? detailMenu(skill) : [];
  const card: SkillCard | null = menu ? { ...menu, menu: actions } : null;
  const enabled = skill ? skill.status !== 'disabled' : false;
  const openInSystem = async () => {
    if (!selected) return;
    try {
      await openSkillFile(name, selected);
    } catch {
      setOpenError(t('打开文件失败，请稍后重试。', 'Failed to open the file. Try again later.', 'ファイルを開けませんでした。しばらくしてからもう一度お試しください。'));
    }
  };

  return (
    <div className="flex min-h-0 flex-1 flex-col gap-3" data-testid="skill-detail">
      <div className="flex items-center gap-3">
        <button type="button" className="rounded border px-2 py-1" onClick={onBack}>
          {t('返回', 'Back', '戻る')}
        </button>
        <div className="min-w-0 flex-1">
          <div className="truncate font-semibold">{skillDisplayName(name, skill?.alias)}</div>
          <div className="flex gap-2 text-xs" style={{ color: 'var(--surface-text-muted)' }}>
            <span className="rounded border px-1.5">{skillSourceChip(skill?.source ?? '', uiLanguage)}</span>
            <span>{t('本地技能详情', 'Local skill detail', 'ローカルスキルの詳細')}</span>
          </div>
        </div>
        {skill ? <SidebarToggle checked={enabled} disabled={busy || !canToggleInstalled(skill)} onChange={onToggle} ariaLabel={t('切换技能状态', 'Toggle skill status', 'スキルの状態を切り替え')} /> : null}
        {card && actions.length > 0 ? <SkillMenu uiLanguage={uiLanguage} actions={actions} open={menuOpen} onOpen={() => setMenuOpen((o) => !o)} onPick={(a) => (setMenuOpen(false), onMenu(card, a))} /> : null}
      </div>
      {treeError ? (
        <p role="alert" className="m-0" style={{ color: 'var(--error-text)' }}>
          {treeError}
        </p>
      ) : (
        <div className="grid min-h-0 flex-1 grid-cols-1 gap-3 lg:grid-cols-[280px_1fr]">
          <nav className="overflow-auto rounded border p-2" style={{ borderColor: 'var(--surface-border)' }} aria-label={t('技能文件', 'Skill files', 'スキルのファイル')}>
            <div className="mb-1 font-medium">{t('技能文件', 'Skill files', 'スキルのファイル')}</div>
            {tree === null ? <div>{t('加载中...', 'Loading...', '読み込み中...')}</div> : tree.length === 0 || !firstSkillFile(tree) ? <div>{t('没有可读取的文件', 'No readable files', '読めるファイルがありません')}</div> : null}
            {tree ? <FileTree nodes={tree} depth={0} selected={selected} onPick={(p) => void read(p)} /> : null}
          </nav>
          <section className="min-w-0 overflow-auto rounded border p-3" style={{ borderColor: 'var(--surface-border)' }}>
            <div className="mb-2 flex gap-2 text-xs" style={{ color: 'var(--surface-text-muted)' }}>
              <span>{t('说明', 'Description', '説明')}</span>
              <span className="truncate">{selected ?? t('文件预览', 'File preview', 'ファイルのプレビュー')}</span>
            </div>
            {fileError ? (
              <p role="alert" className="m-0" style={{ color: 'var(--error-text)' }}>
                {fileError}
              </p>
            ) : fileLoading ? (
              <p className="m-0">{t('正在加载文件...', 'Loading file...', 'ファイルを読み込み中...')}</p>
            ) : !file ? (
              <p className="m-0">{t('从左侧选择一个文件进行预览。', 'Select a file from the left panel to preview.', '左の一覧からファイルを選ぶとプレビューします。')}</p>
            ) : (
              <FilePreview uiLanguage={uiLanguage} file={file} onOpen={() => void openInSystem()} />
            )}
            {openError ? (
              <p role="alert" className="m-0 mt-2" style={{ color: 'var(--error-text)' }}>
                {openError}
              </p>
            ) : null}
          </section>
        </div>
      )}
    </div>
  );
}

function FileTree({ nodes, depth, selected, onPick }: { nodes: SkillFileNode[]; depth: number; selected: string | null; onPick: (path: string) => void }) {
  return (
    <ul className="m-0 list-none p-0">
      {nodes.map((node) => (
        <li key={node.relative_path}>
          {node.kind === 'directory' ? (
            <>
              <div style={{ paddingLeft: `${depth * 1.5}rem` }} className="py-0.5 opacity-80">
                {node.name}/
              </div>
              <FileTree nodes={node.children} depth={depth + 1} selected={selected} onPick={onPick} />
            </>
          ) : (
            <button
              type="button"
              className="w-full rounded py-0.5 text-left"
              aria-current={selected === node.relative_path ? 'true' : undefined}
              style={{ paddingLeft: `${depth * 1.5}rem`, background: selected === node.relative_path ? 'var(--brand-bg, #e0e7ff)' : undefined }}
              onClick={() => onPick(node.relative_path)}
            >
              {node.name}
            </button>
          )}
        </li>
      ))}
    </ul>
  );
}

function FilePreview({ uiLanguage, file, onOpen }: { uiLanguage: UiLanguage; file: SkillFileContent; onOpen: () => void }) {
  const t = (zh: string, en: string, ja: string) => pickText3(uiLanguage, zh, en, ja);
  const sizeLine = `MIME: ${file.mime_hint} · ${t('大小', 'Size', 'サイズ')}: ${file.size_bytes} B`;
  const openButton = file.can_open_in_system_app ? (
    <button type="button" className="mt-2 rounded border px-2 py-1" onClick={onOpen}>
      {t('用系统应用打开', 'Open in system app', 'システムのアプリで開く')}
    </button>
  ) : null;
  if (file.preview_kind === 'image') {
    return (
      <div>
        {file.content ? <img src={file.content} alt={file.relative_path} style={{ maxHeight: 420 }} /> : null}
        <div className="text-xs">{sizeLine}</div>
        {openButton}
      </div>
    );
  }
  if (file.preview_kind === 'binary') {
    return (
      <div>
        <span className="rounded border px-1.5 text-xs">{t('二进制文件', 'Binary file', 'バイナリファイル')}</span>
        <div className="text-xs">{sizeLine}</div>
        {openButton}
      </div>
    );
  }
  if (file.preview_kind === 'markdown') {
    const fm = file.frontmatter;
    return (
      <div>
        {fm && hasFrontMatterCard(fm) ? (
          <div className="mb-3 rounded border p-2" data-testid="frontmatter-card" style={{ borderColor: 'var(--surface-border)' }}>
            <div className="mb-1 font-medium">{t('前置元数据', 'Frontmatter', 'フロントマター')}</div>
            {fm.name ? <span className="rounded border px-1.5 text-xs">name: {fm.name}</span> : null}
            {fm.description ? <p className="m-0 mt-1">{fm.description}</p> : null}
            {fm.extras.length > 0 ? (
              <dl className="m-0 mt-1 grid grid-cols-[auto_1fr] gap-x-3 text-xs">
                {fm.extras.map((e) => (
                  <div key={e.key} className="contents">
                    <dt className="font-medium">{e.key}</dt>
                    <dd className="m-0">{e.value}</dd>
                  </div>
                ))}
              </dl>
            ) : null}
          </div>
        ) : null}
        <div className="skill-markdown overflow-x-auto">
          <ReactMarkdown
            remarkPlugins={[remarkGfm]}
            components={{ a: ({ href, children }) => <a href={href} target="_blank" rel="noopener noreferrer">{children}</a> }}
          >
            {stripFrontMatter(file.content ?? '')}
          </ReactMarkdown>
        </div>
      </div>
    );
  }
  return <pre className="m-0 whitespace-pre-wrap break-words">{file.content ?? ''}</pre>;
}
