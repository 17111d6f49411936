// One skill package import at a time: from a picked file, a share (link, code or deep link) or
// a public skill page, every source is staged as a local file, previewed by the core, repaired
// when asked, and installed. Each import holds a request token; every step checks it after
// each await and stops silently once the import was replaced, cancelled or the drawer hidden.
import { useCallback, useEffect, useRef, useState } from 'react';
import { z } from '../../../shared/schemaConfig';
import { getServiceEnvironment } from '../../../app/clients/region';
import { isServiceTransportFailure } from '../../../app/clients/serviceApi';
import { installSkillPackage, previewSkillPackage, repairSkillPackage, type SkillPackagePreview } from '../../../app/clients/skills';
import { parseSkillImportInput } from '../../../app/deepLinks';
import { SHARE_PASSCODE_ERROR_CODE, isValidSharePasscode, trackSkillImportEvent } from '../../../app/share/shareClient';
import type { SkillFlowRequest } from '../../../app/composer/attachments';
import { invokeCommand } from '../../../shared/commands';
import { errorMessageOf } from '../../../shared/errors';
import { pickText3, type UiLanguage } from '../../../shared/language';
import { openExternalUrl } from '../../../shared/externalLinks';
import { importErrorText, importInputErrorText, openPlatformGuideAddress, type ImportErrorContext, type SkillPackageIssue } from './importText';
import { fetchMarketplaceSkillDetail, stageMarketplaceSkill, type MarketplaceSkillDetail } from './openPlatform';
import { loadSharedSkillMetadata, stageSharedSkill, type ShareMetadata } from './sharedPackage';

export interface PackageFile {
  name: string;
  path: string;
  size: number;
}

export type RepairResult = Awaited<ReturnType<typeof repairSkillPackage>>;

export interface ImportState {
  source: string;
  dialogOpen: boolean;
  shareCode: string | null;
  shareMeta: ShareMetadata | null;
  passcode: string;
  passcodeVisible: boolean;
  passcodeError: string;
  slug: string | null;
  marketDetail: MarketplaceSkillDetail | null;
  file: PackageFile | null;
  activePath: string;
  targetName: string;
  preview: SkillPackagePreview | null;
  error: string;
  issue: SkillPackageIssue | null;
  repair: RepairResult | null;
  loading: boolean;
  repairing: boolean;
  installing: boolean;
}

export const IDLE_IMPORT: ImportState = {
  source: 'zip',
  dialogOpen: false,
  shareCode: null,
  shareMeta: null,
  passcode: '',
  passcodeVisible: false,
  passcodeError: '',
  slug: null,
  marketDetail: null,
  file: null,
  activePath: '',
  targetName: '',
  preview: null,
  error: '',
  issue: null,
  repair: null,
  loading: false,
  repairing: false,
  installing: false,
};

export interface ImportNotice {
  text: string;
  severity: 'success' | 'warning';
  durationMs?: number;
}

export interface InitialImportRequest {
  requestId: number;
  shareCode: string;
  importSource?: string;
}

export interface SkillImportOptions {
  uiLanguage: UiLanguage;
  /** A notice to show, or null to clear the current one. */
  notify: (notice: ImportNotice | null) => void;
  /** After an install: reload the catalogue and tell the host. */
  onInstalled: () => void;
  onStartSkillFlow?: (request: SkillFlowRequest) => void;
}

// A request that never reached the service (offline, refused connection, time-out) has no
// text worth showing: the step's own fallback is shown instead.
const isTransportFailure = isServiceTransportFailure;
const ownText = (error: unknown) => (isTransportFailure(error) ? '' : errorMessageOf(error).trim());

const pickedSchema = z.object({ name: z.string().min(1), path: z.string().min(1), size: z.number().nonnegative() }).nullish();

export const hasBlockingConflict = (preview: SkillPackagePreview | null) => !!preview?.conflicts.some((c) => c.blocking);
export const replacesExisting = (preview: SkillPackagePreview | null) => !!preview?.conflicts.some((c) => c.kind === 'USER_SKILL_EXISTS');
export const isPasscodeInputValid = (passcode: string) => isValidSharePasscode(passcode.trim());

function packageProperties(preview: SkillPackagePreview | null): Record<string, unknown> {
  if (!preview) return {};
  return {
    skill_name: preview.effective_target_name || preview.detected_name,
    skill_author: preview.author,
    package_format: preview.package_format,
    conflict_count: preview.conflicts.length,
    blocking_conflict_count: preview.conflicts.filter((c) => c.blocking).length,
  };
}

// Simultaneous lookups of the open platform's page address share one request.
let openDomainLookup: Promise<string> | null = null;
function lookUpOpenDomain(): Promise<string> {
  openDomainLookup ??= getServiceEnvironment()
    .then((env) => String(env.open_domain ?? '').trim(), () => '')
    .finally(() => {
      openDomainLookup = null;
    });
  return openDomainLookup;
}

export function useSkillImport(options: SkillImportOptions) {
  const [state, setState] = useState<ImportState>(IDLE_IMPORT);
  const [link, setLink] = useState({ open: false, input: '', error: '', openDomain: '' });
  const token = useRef(0);
  const alive = useRef(true);
  const latest = useRef(state);
  latest.current = state;
  const opts = useRef(options);
  opts.current = options;

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
      token.current += 1;
    };
  }, []);

  const patch = useCallback((fields: Partial<ImportState>) => setState((s) => ({ ...s, ...fields })), []);
  const take = (source: string) => {
    token.current += 1;
    const mine = token.current;
    return { mine, isCurrent: () => alive.current && token.current === mine, source };
  };
  type Ticket = ReturnType<typeof take>;
  const track = (name: string, source: string, fields: Record<string, unknown>) => trackSkillImportEvent(name, { import_source: source, ...fields });
  const fail = (ticket: Ticket, stage: string, fields: Record<string, unknown> = {}) =>
    track('skill.import.failed', ticket.source, { status: 'failed', failure_stage: stage, ...fields });
  const t = (zh: string, en: string, ja: string) => pickText3(opts.current.uiLanguage, zh, en, ja);
  const sharedSkillFailed = () => t('加载分享的技能失败。', 'Failed to load the shared skill.', '共有されたスキルを読み込めませんでした。');
  const errorFields = (error: unknown, fallback: string, context: ImportErrorContext = 'default') => {
    const text = importErrorText(isTransportFailure(error) ? '' : error, fallback, opts.current.uiLanguage, context);
    return { error: text.message, issue: text.issue };
  };

  const reset = useCallback(() => {
    token.current += 1;
    setState(IDLE_IMPORT);
  }, []);

  // Hiding the drawer drops the import and the link dialog.
  const abandon = useCallback(() => {
    reset();
    setLink((l) => ({ ...l, open: false }));
  }, [reset]);

  const preview = async (file: PackageFile, ticket: Ticket, target: { name?: string; path?: string } = {}) => {
    opts.current.notify(null);
    const activePath = target.path?.trim() || file.path;
    patch({ dialogOpen: true, file, activePath, repair: null, preview: null, error: '', issue: null, loading: true });
    try {
      const result = await previewSkillPackage(activePath, target.name?.trim() || null);
      if (!ticket.isCurrent()) return;
      patch({ preview: result, targetName: result.effective_target_name, loading: false });
      track('skill.import.previewed', ticket.source, { status: 'completed', ...packageProperties(result) });
    } catch (error) {
      if (!ticket.isCurrent()) return;
      fail(ticket, 'preview');
      patch({ ...errorFields(error, t('预览技能包失败。', 'Failed to preview skill package.', 'スキルパッケージをプレビューできませんでした。')), preview: null, loading: false });
    }
  };

  const pickZip = async () => {
    opts.current.notify(null);
    let picked: PackageFile | null | undefined;
    try {
      picked = pickedSchema.parse(await invokeCommand('pick_skill_package'));
    } catch (error) {
      if (!alive.current) return;
      const ticket = take('zip');
      fail(ticket, 'pick_zip');
      setState({ ...IDLE_IMPORT, error: errorMessageOf(error).trim() || t('选择技能包失败。', 'Failed to pick skill package.', 'スキルパッケージを選べませんでした。') });
      return;
    }
    if (!picked || !alive.current) return;
    const ticket = take('zip');
    track('skill.import.started', ticket.source, { status: 'started' });
    setState({ ...IDLE_IMPORT, source: ticket.source });
    await preview(picked, ticket, { path: picked.path });
  };

  const downloadShare = async (ticket: Ticket, code: string, meta: ShareMetadata, passcode: string | null) => {
    patch({ loading: true, error: '', passcodeError: '' });
    let staged;
    try {
      staged = await stageSharedSkill(code, meta, passcode, ticket.isCurrent);
    } catch (error) {
      if (!ticket.isCurrent()) return;
      const code_ = (error as { code?: unknown } | null)?.code;
      if (meta.passcode_required && code_ === SHARE_PASSCODE_ERROR_CODE) {
        fail(ticket, 'download_shared_package');
        patch({ passcodeError: ownText(error) || sharedSkillFailed(), error: '', issue: null, loading: false });
      } else {
        fail(ticket, 'load_shared_package');
        patch({ ...errorFields(error, sharedSkillFailed()), loading: false });
      }
      return;
    }
    if (!staged) return;
    await preview(staged, ticket, { path: staged.path });
  };

  const importShare = async (code: string, source: string) => {
    const ticket = take(source);
    track('skill.import.started', source, { status: 'started' });
    opts.current.notify(null);
    setState({ ...IDLE_IMPORT, source, shareCode: code, dialogOpen: true, loading: true });
    let meta: ShareMetadata | null;
    try {
      meta = await loadSharedSkillMetadata(code, ticket.isCurrent);
    } catch (error) {
      if (!ticket.isCurrent()) return;
      fail(ticket, 'metadata');
      patch({ error: ownText(error) || sharedSkillFailed(), loading: false });
      return;
    }
    if (!meta) return;
    patch({ shareMeta: meta });
    if (meta.passcode_required) {
      patch({ loading: false });
      return;
    }
    await downloadShare(ticket, code, meta, null);
  };

  const importOpenPlatform = async (slug: string) => {
    const ticket = take('open_platform_link');
    track('skill.import.started', ticket.source, { status: 'started' });
    opts.current.notify(null);
    setState({ ...IDLE_IMPORT, source: ticket.source, slug, dialogOpen: true, loading: true });
    let staged;
    try {
      const detail = await fetchMarketplaceSkillDetail(slug);
      if (!ticket.isCurrent()) return;
      patch({ marketDetail: detail });
      staged = await stageMarketplaceSkill(detail, slug, ticket.isCurrent);
    } catch (error) {
      if (!ticket.isCurrent()) return;
      fail(ticket, 'open_platform_download');
      patch({ ...errorFields(error, t('加载技能市场中的技能失败。', 'Failed to load the marketplace skill.', 'マーケットのスキルを読み込めませんでした。'), 'open_platform'), loading: false });
      return;
    }
    if (!staged) return;
    await preview(staged, ticket, { path: staged.path });
  };

  const submitPasscode = async () => {
    const s = latest.current;
    if (!s.shareCode || !s.shareMeta || s.loading || !isPasscodeInputValid(s.passcode)) return;
    const mine = token.current;
    const ticket = { mine, isCurrent: () => alive.current && token.current === mine, source: s.source };
    await downloadShare(ticket, s.shareCode, s.shareMeta, s.passcode.trim());
  };

  const recheck = async () => {
    const s = latest.current;
    if (!s.file || !s.targetName.trim() || s.loading || s.installing) return;
    await preview(s.file, take(s.source), { name: s.targetName, path: s.activePath });
  };

  const autoRepair = async () => {
    const s = latest.current;
    if (!s.file || s.repairing) return;
    const mine = token.current;
    const current = () => alive.current && token.current === mine;
    patch({ repairing: true, error: '' });
    try {
      const result = await repairSkillPackage({ package_path: s.activePath || s.file.path, target_name: s.targetName.trim() || null });
      if (!current()) return;
      const fields: Partial<ImportState> = { repair: result, repairing: false };
      if (result.preview && result.repaired_package_path && !result.needs_chat_fallback) {
        Object.assign(fields, { activePath: result.repaired_package_path, preview: result.preview, issue: null, error: '', targetName: result.preview.effective_target_name });
      } else if (result.needs_chat_fallback) {
        fields.error = result.impact_summary;
      }
      patch(fields);
    } catch (error) {
      if (current()) patch({ ...errorFields(error, t('自动修复技能包失败。', 'Failed to auto-fix skill package.', 'スキルパッケージを自動修正できませんでした。')), repairing: false });
    }
  };

  const repairInChat = () => {
    const s = latest.current;
    if (!s.file) return;
    const conflicts = (s.preview?.conflicts ?? []).map((c) => c.message).filter((m) => m.trim() !== '');
    opts.current.onStartSkillFlow?.({
      mode: 'repair_package',
      packageRef: '@package',
      packagePath: s.activePath || s.file.path,
      originalPackagePath: s.file.path,
      ...(s.repair ? { repairedPackagePath: s.repair.repaired_package_path ?? '', repairSummary: s.repair.impact_summary } : {}),
      packageName: s.file.name,
      errorMessage: s.error.trim() || conflicts.join(' | '),
      ...(s.issue ? { packageIssue: s.issue } : {}),
    });
  };

  const install = async () => {
    const s = latest.current;
    if (!s.preview || !s.activePath || s.installing || s.loading || hasBlockingConflict(s.preview)) return;
    const mine = token.current;
    const current = () => alive.current && token.current === mine;
    const replace = replacesExisting(s.preview);
    const props = packageProperties(s.preview);
    patch({ installing: true, error: '' });
    try {
      const result = await installSkillPackage({ package_path: s.activePath, target_name: s.targetName.trim() || null, replace_existing: replace });
      const sync = result.runtime_sync ?? null;
      track('skill.import.completed', s.source, { status: 'completed', ...props, replace_existing: replace, runtime_sync_status: sync?.status });
      if (!alive.current) return;
      const skill = result.skill;
      if (sync?.status === 'failed') {
        opts.current.notify({ text: `${t(`技能 ${skill} 已安装，但运行环境同步失败。`, `Skill ${skill} was installed, but runtime sync failed.`, `スキル ${skill} をインストールしましたが、実行環境の同期に失敗しました。`)}${sync.error ? ` ${sync.error}` : ''}`, severity: 'warning', durationMs: 6000 });
      } else if (sync?.status === 'deferred') {
        opts.current.notify({ text: t(`技能 ${skill} 已安装，首次在对话中运行时会准备其运行环境。`, `Skill ${skill} was installed. Its runtime will be prepared the first time it runs in chat.`, `スキル ${skill} をインストールしました。実行環境はチャットで初めて動かすときに用意します。`), severity: 'success' });
      } else {
        opts.current.notify({ text: t(`技能 ${skill} 已安装。`, `Skill ${skill} was installed.`, `スキル ${skill} をインストールしました。`), severity: 'success' });
      }
      if (current()) reset();
      opts.current.onInstalled();
    } catch (error) {
      track('skill.import.failed', s.source, { status: 'failed', failure_stage: 'install', ...props, replace_existing: replace });
      if (current()) patch({ ...errorFields(error, t('安装技能包失败。', 'Failed to install skill package.', 'スキルパッケージをインストールできませんでした。')), installing: false });
    }
  };

  const openLinkDialog = () => {
    setLink({ open: true, input: '', error: '', openDomain: '' });
    void lookUpOpenDomain().then((domain) => alive.current && setLink((l) => ({ ...l, openDomain: domain })));
  };
  const closeLinkDialog = () => setLink((l) => ({ ...l, open: false }));
  const guideAddress = openPlatformGuideAddress(link.openDomain);

  const submitLink = () => {
    let target;
    try {
      target = parseSkillImportInput(link.input);
    } catch (error) {
      setLink((l) => ({ ...l, error: importInputErrorText(error, guideAddress, opts.current.uiLanguage) }));
      return;
    }
    closeLinkDialog();
    if (target.kind === 'shared') void importShare(target.shareCode, target.source);
    else void importOpenPlatform(target.slug);
  };

  const openGuide = async () => {
    try {
      await openExternalUrl(guideAddress);
    } catch {
      opts.current.notify({ text: t('打开开放平台技能库失败，请复制链接在浏览器中打开。', 'Failed to open the Open Platform skill library. Copy the link and open it in a browser.', 'Open Platform のスキルライブラリを開けませんでした。リンクをコピーしてブラウザーで開いてください。'), severity: 'warning', durationMs: 6000 });
    }
  };

  return {
    state,
    patch,
    reset,
    abandon,
    pickZip,
    importShare,
    importOpenPlatform,
    submitPasscode,
    recheck,
    autoRepair,
    repairInChat,
    install,
    link: {
      ...link,
      guideAddress,
      openDialog: openLinkDialog,
      close: closeLinkDialog,
      setInput: (input: string) => setLink((l) => ({ ...l, input, error: '' })),
      submit: submitLink,
      openGuide,
    },
  };
}

export type SkillImport = ReturnType<typeof useSkillImport>;

/** Starts the host's deep-link import once per request id and tells the host it was taken. */
export function useInitialImportRequest(
  request: InitialImportRequest | null | undefined,
  importShare: (code: string, source: string) => unknown,
  onConsumed: ((requestId: number) => void) | undefined,
) {
  const handled = useRef<number | null>(null);
  const start = useRef(importShare);
  start.current = importShare;
  const consumed = useRef(onConsumed);
  consumed.current = onConsumed;
  useEffect(() => {
    if (!request || request.requestId === handled.current) return;
    handled.current = request.requestId;
    void start.current(request.shareCode, request.importSource || 'deeplink');
    consumed.current?.(request.requestId);
  }, [request]);
}
