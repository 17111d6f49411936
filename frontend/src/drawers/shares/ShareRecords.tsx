// The user's share records: the paged table, the menu per record, the unpublish and delete
// confirmations and the settings dialog, and the hook that runs every record action for the
// drawer that owns the list (its own texts, source surface and notices).
import Alert from '@mui/material/Alert';
import Button from '@mui/material/Button';
import CircularProgress from '@mui/material/CircularProgress';
import Dialog from '@mui/material/Dialog';
import TextField from '@mui/material/TextField';
import { useCallback, useEffect, useRef, useState } from 'react';
import { ConfirmDialog } from '../../app/common/ConfirmDialog';
import { QrCodeDialog, ShareAccessControls } from '../../app/share/ShareDialog';
import { cancelShare, copyTextToClipboard, deleteShare, listShares, trackShareEvent, updateShare, type ShareRecord } from '../../app/share/shareClient';
import { errorMessageOf } from '../../shared/errors';
import { openExternalUrl } from '../../shared/externalLinks';
import { pickText3, type UiLanguage } from '../../shared/language';
import {
  buildShareDetailsText,
  checkShareSettings,
  initialShareSettings,
  isHtmlShareRecord,
  settingsExpiryOptions,
  SHARE_PAGE_SIZE,
  shareCreatedText,
  shareDisplayTitle,
  shareMenuState,
  sharePasscodeText,
  shareSizeText,
  shareStatusText,
  shareValidityText,
  switchPasscodeMode,
  type ShareSettingsForm,
  type ShareSettingsPatch,
} from './shareRecords';

/** What differs between the drawers that list shares. */
export interface ShareDrawerTexts {
  sourceSurface: string;
  shareType: 'skill' | 'html';
  loadError: string;
  noLinkToCopy: string;
  copied: string;
  copyFailed: string;
  noLinkToShow: string;
  openFailed: string;
  updated: string;
  unpublished: string;
  deleted: string;
  deleteFailed: string;
  deleteRefusedDefault: string;
}

/** The notices of the skills drawer's share records, in the page's language. */
export function skillShareTexts(language: UiLanguage): ShareDrawerTexts {
  const t = (zh: string, en: string, ja: string) => pickText3(language, zh, en, ja);
  return {
    sourceSurface: 'skills_drawer',
    shareType: 'skill',
    loadError: t('加载技能分享失败', 'Failed to load skill shares', 'スキルの共有を読み込めませんでした'),
    noLinkToCopy: t('此分享还没有可复制的访问链接。', 'This share does not have a copyable access link yet.', 'この共有にはまだコピーできるアクセスリンクがありません。'),
    copied: t('已复制分享详情。', 'Share details copied.', '共有の詳細をコピーしました。'),
    copyFailed: t('复制分享详情失败，请稍后重试。', 'Failed to copy share details. Try again later.', '共有の詳細をコピーできませんでした。しばらくしてからもう一度お試しください。'),
    noLinkToShow: t('此分享还没有可显示二维码的链接。', 'This share does not have a QR-code link to show yet.', 'この共有にはまだ QR コードにできるリンクがありません。'),
    openFailed: t('打开分享链接失败，请复制后在浏览器中打开。', 'Failed to open the share link. Copy it and open it in a browser.', '共有リンクを開けませんでした。コピーしてブラウザーで開いてください。'),
    updated: t('分享设置已更新。', 'Share settings updated.', '共有の設定を更新しました。'),
    unpublished: t('已取消发布，访问链接已失效。', 'Share unpublished. The access link no longer works.', '共有を非公開にしました。アクセスリンクはもう使えません。'),
    deleted: t('分享记录已删除。', 'Share record deleted.', '共有の記録を削除しました。'),
    deleteFailed: t('删除分享失败，请稍后重试。', 'Failed to delete the share. Try again later.', '共有を削除できませんでした。しばらくしてからもう一度お試しください。'),
    deleteRefusedDefault: t('删除技能分享失败', 'Failed to delete skill share', 'スキルの共有を削除できませんでした'),
  };
}

/** The English notices (the tests' reference). */
export const SKILL_SHARE_TEXTS: ShareDrawerTexts = skillShareTexts('en');

export type ShareNotify = (text: string, severity: 'success' | 'error') => void;

interface Envelope {
  status: boolean;
  error_msg?: string | null;
  data?: unknown;
}

const refusal = (answer: Envelope, fallback: string) => (answer.status === false || answer.data == null ? (answer.error_msg || fallback) : null);

/** The list and its actions for one drawer. */
export function useShareRecords(options: { texts: ShareDrawerTexts; language: UiLanguage; notify: ShareNotify; keyword?: string; onChanged?: () => void }) {
  const { texts, language, notify, keyword, onChanged } = options;
  const t = (zh: string, en: string, ja: string) => pickText3(language, zh, en, ja);
  const updateFailed = t('更新设置失败', 'Failed to update settings', '設定を更新できませんでした');
  const unpublishFailed = t('取消发布失败', 'Failed to unpublish share', '共有を非公開にできませんでした');
  const [items, setItems] = useState<ShareRecord[]>([]);
  const [total, setTotal] = useState(0);
  const [page, setPage] = useState(1);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState('');
  const [appendError, setAppendError] = useState('');
  const [mutatingCode, setMutatingCode] = useState<string | null>(null);
  const [settingsTarget, setSettingsTarget] = useState<ShareRecord | null>(null);
  const [settingsError, setSettingsError] = useState('');
  const [unpublishTarget, setUnpublishTarget] = useState<ShareRecord | null>(null);
  const [unpublishError, setUnpublishError] = useState('');
  const [deleteTarget, setDeleteTarget] = useState<ShareRecord | null>(null);
  const [qrRecord, setQrRecord] = useState<ShareRecord | null>(null);
  const seq = useRef(0);
  const mutating = useRef(false);

  const fields = useCallback(
    (r: ShareRecord, extra: Record<string, unknown> = {}) => ({
      shareType: texts.shareType,
      sourceSurface: texts.sourceSurface,
      passcodeRequired: r.passcode_required,
      ...(texts.shareType === 'skill' ? { skillName: r.share_title || r.original_filename || undefined } : {}),
      ...extra,
    }),
    [texts],
  );

  const load = useCallback(
    async (pageNumber: number, quiet = false) => {
      const mine = ++seq.current;
      setLoading(true);
      if (pageNumber === 1) setError('');
      setAppendError('');
      try {
        const answer = await listShares({ share_type: texts.shareType, keyword: keyword ?? '', status: '', page: pageNumber, size: SHARE_PAGE_SIZE });
        if (mine !== seq.current) return true;
        const refused = refusal(answer, texts.loadError);
        if (refused || !answer.data) {
          if (quiet) return false;
          if (pageNumber === 1) setError(refused ?? texts.loadError);
          else setAppendError(refused ?? texts.loadError);
          return false;
        }
        const data = answer.data;
        setItems((current) => (pageNumber === 1 ? data.items : [...current, ...data.items]));
        setTotal(data.total);
        setPage(pageNumber);
        return true;
      } catch {
        // The service out of reach, or an answer of the wrong shape: the drawer's own text.
        if (mine !== seq.current || quiet) return false;
        if (pageNumber === 1) setError(texts.loadError);
        else setAppendError(texts.loadError);
        return false;
      } finally {
        if (mine === seq.current) setLoading(false);
      }
    },
    [texts, keyword],
  );

  const runMutation = async (code: string, work: () => Promise<void>) => {
    if (mutating.current) return;
    mutating.current = true;
    setMutatingCode(code);
    try {
      await work();
    } finally {
      mutating.current = false;
      setMutatingCode(null);
    }
  };

  const copyDetails = async (r: ShareRecord) => {
    const details = buildShareDetailsText(r, language);
    if (!details) return notify(texts.noLinkToCopy, 'error');
    try {
      await copyTextToClipboard(details);
      trackShareEvent('share.copied', fields(r, { status: 'completed' }));
      notify(texts.copied, 'success');
    } catch {
      trackShareEvent('share.copied', fields(r, { status: 'failed', failureStage: 'copy' }));
      notify(texts.copyFailed, 'error');
    }
  };

  const viewQr = (r: ShareRecord) => {
    if (!(r.share_link ?? '').trim()) return notify(texts.noLinkToShow, 'error');
    trackShareEvent('share.qr_viewed', fields(r, { status: 'completed' }));
    setQrRecord(r);
  };

  const openLink = async (link: string, r: ShareRecord) => {
    try {
      await openExternalUrl(link);
      trackShareEvent('share.opened', fields(r, { status: 'completed' }));
    } catch {
      trackShareEvent('share.opened', fields(r, { status: 'failed', failureStage: 'open_link' }));
      notify(texts.openFailed, 'error');
    }
  };

  const saveSettings = (r: ShareRecord, patch: ShareSettingsPatch) =>
    runMutation(r.share_code, async () => {
      setSettingsError('');
      const days = 'expires_days' in patch ? { expiresDays: patch.expires_days ?? null } : {};
      try {
        const answer = await updateShare({ share_code: r.share_code, ...patch });
        if (answer.status === false) {
          trackShareEvent('share.updated', fields(r, { status: 'failed', failureStage: 'update', ...days }));
          setSettingsError(answer.error_msg || updateFailed);
          return;
        }
        const data = answer.data as { passcode_required?: boolean } | null | undefined;
        trackShareEvent('share.updated', fields(r, { status: 'completed', passcodeRequired: data?.passcode_required ?? r.passcode_required, ...days }));
        notify(texts.updated, 'success');
        setSettingsTarget(null);
        onChanged?.();
        await load(1);
      } catch (failure) {
        trackShareEvent('share.updated', fields(r, { status: 'failed', failureStage: 'update', ...days }));
        setSettingsError(errorMessageOf(failure).trim() || updateFailed);
      }
    });

  const confirmUnpublish = () => {
    const r = unpublishTarget;
    if (!r) return;
    return runMutation(r.share_code, async () => {
      setUnpublishError('');
      try {
        const answer = await cancelShare(r.share_code);
        if (answer.status === false) throw new Error(answer.error_msg || unpublishFailed);
        trackShareEvent('share.canceled', fields(r, { status: 'completed' }));
        notify(texts.unpublished, 'success');
        setUnpublishTarget(null);
        onChanged?.();
        await load(1);
      } catch (failure) {
        trackShareEvent('share.canceled', fields(r, { status: 'failed', failureStage: 'cancel' }));
        setUnpublishError(errorMessageOf(failure).trim() || unpublishFailed);
      }
    });
  };

  const confirmDelete = () => {
    const r = deleteTarget;
    if (!r) return;
    return runMutation(r.share_code, async () => {
      try {
        const answer = await deleteShare(r.share_code);
        if (answer.status === false) throw new Error(answer.error_msg || texts.deleteRefusedDefault);
      } catch (failure) {
        trackShareEvent('share.deleted', fields(r, { status: 'failed', failureStage: 'delete' }));
        notify(errorMessageOf(failure).trim() || texts.deleteFailed, 'error');
        return;
      }
      trackShareEvent('share.deleted', fields(r, { status: 'completed' }));
      notify(texts.deleted, 'success');
      setDeleteTarget(null);
      onChanged?.();
      // A failed reload after a delete is only logged: the record is gone either way.
      if (!(await load(1, true))) console.warn('Failed to reload the share records after a delete');
    });
  };

  /** Drops the dialogs when the drawer is hidden; the loaded items stay. */
  const resetDialogs = useCallback(() => {
    setSettingsTarget(null);
    setSettingsError('');
    setUnpublishTarget(null);
    setUnpublishError('');
    setDeleteTarget(null);
    setQrRecord(null);
  }, []);

  return {
    list: { items, total, page, loading, error, appendError },
    load,
    mutatingCode,
    resetDialogs,
    actions: {
      onOpenLink: (link: string, r: ShareRecord) => void openLink(link, r),
      onCopyDetails: (r: ShareRecord) => void copyDetails(r),
      onViewQrCode: viewQr,
      onEditSettings: (r: ShareRecord) => (setSettingsTarget(r), setSettingsError('')),
      onRequestCancel: (r: ShareRecord) => (setUnpublishTarget(r), setUnpublishError('')),
      onRequestDelete: (r: ShareRecord) => setDeleteTarget(r),
    },
    dialogs: (
      <>
        <ShareSettingsDialog
          open={settingsTarget !== null}
          target={settingsTarget}
          error={settingsError}
          loading={mutatingCode !== null}
          uiLanguage={language}
          onClose={() => !mutating.current && setSettingsTarget(null)}
          onEditSettings={(r, patch) => void saveSettings(r, patch)}
        />
        <ConfirmDialog
          open={unpublishTarget !== null}
          title={t('取消发布', 'Unpublish', '非公開にする')}
          message={t('取消发布后，当前分享链接将失效，其他人将无法再在浏览器中查看此内容。', 'After unpublishing, the current share link will stop working and other people will no longer be able to view this content in their browser.', '非公開にすると今の共有リンクは使えなくなり、ほかの人はブラウザーでこの内容を見られなくなります。')}
          cancelLabel={t('保持发布', 'Keep Published', '公開のままにする')}
          confirmLabel={t('取消发布', 'Unpublish', '非公開にする')}
          closeLabel={t('关闭', 'Close', '閉じる')}
          loading={mutatingCode !== null}
          error={unpublishError || null}
          onClose={() => setUnpublishTarget(null)}
          onConfirm={() => void confirmUnpublish()}
        />
        <ConfirmDialog
          open={deleteTarget !== null}
          title={t('删除', 'Delete', '削除')}
          message={t('删除后，这条已取消发布的记录将从列表中移除，你将无法再查看或复制其原分享详情。', 'After deletion, this unpublished record will be removed from the list. You will no longer be able to view or copy its original share details.', '削除すると、この非公開の記録は一覧から消え、元の共有の詳細を見ることもコピーすることもできなくなります。')}
          cancelLabel={t('取消', 'Cancel', 'キャンセル')}
          confirmLabel={t('删除', 'Delete', '削除')}
          closeLabel={t('关闭', 'Close', '閉じる')}
          loading={mutatingCode !== null}
          onClose={() => setDeleteTarget(null)}
          onConfirm={() => void confirmDelete()}
        />
        <QrCodeDialog language={language} open={qrRecord !== null} title={qrRecord ? shareDisplayTitle(qrRecord) : ''} link={qrRecord?.share_link ?? ''} onClose={() => setQrRecord(null)} />
      </>
    ),
  };
}

export interface ShareRecordsListProps {
  loading: boolean;
  error: string;
  appendError: string;
  items: ShareRecord[];
  total: number;
  page: number;
  uiLanguage: UiLanguage;
  mutatingCode: string | null;
  loadingText?: string;
  emptyStateTitle?: string;
  emptyStateDescription?: string;
  emptyStateActionLabel?: string;
  onEmptyStateAction?: () => void;
  onLoadMore: (page: number) => void;
  actions: ReturnType<typeof useShareRecords>['actions'];
}

export function ShareRecordsList(props: ShareRecordsListProps) {
  const { items, uiLanguage } = props;
  const t = (zh: string, en: string, ja: string) => pickText3(uiLanguage, zh, en, ja);
  const [menuFor, setMenuFor] = useState<string | null>(null);
  useEffect(() => setMenuFor(null), [items]);
  if (props.loading && items.length === 0) {
    return (
      <div className="flex items-center gap-2 py-6" role="status">
        <CircularProgress size={16} />
        <span>{props.loadingText ?? t('正在加载已发布的页面...', 'Loading published pages...', '公開したページを読み込み中...')}</span>
      </div>
    );
  }
  if (props.error) return <Alert severity="error">{props.error}</Alert>;
  if (items.length === 0) {
    return (
      <div className="mx-auto flex max-w-sm flex-col items-center gap-2 rounded-lg border p-6 text-center" style={{ borderColor: 'var(--surface-border)' }}>
        <div className="font-semibold">{props.emptyStateTitle ?? t('还没有已发布的页面', 'No published pages yet', '公開したページはまだありません')}</div>
        <div className="text-xs" style={{ color: 'var(--surface-text-muted)' }}>
          {props.emptyStateDescription ?? t('创建访问链接后，分享记录会显示在这里。', 'Share records will appear here after an access link is created.', 'アクセスリンクを作ると、共有の記録がここに表示されます。')}
        </div>
        {props.emptyStateActionLabel && props.onEmptyStateAction ? (
          <Button size="small" variant="outlined" onClick={props.onEmptyStateAction}>
            {props.emptyStateActionLabel}
          </Button>
        ) : null}
      </div>
    );
  }
  const grid = 'minmax(420px, 1fr) minmax(116px, 140px) minmax(116px, 132px) 56px';
  return (
    <div className="overflow-x-auto">
      <div role="table" aria-label={t('分享记录', 'Share records', '共有の記録')} style={{ minWidth: 760 }}>
        <div role="row" className="grid gap-2 border-b py-1 text-xs font-medium" style={{ gridTemplateColumns: grid, borderColor: 'var(--surface-border)' }}>
          {[t('分享内容', 'Share Content', '共有した内容'), t('分享时间', 'Share Time', '共有日時'), t('访问状态', 'Access Status', 'アクセス状態'), t('管理', 'Manage', '管理')].map((h) => (
            <span role="columnheader" key={h}>
              {h}
            </span>
          ))}
        </div>
        {items.map((r) => {
          const link = (r.share_link ?? '').trim();
          const menu = shareMenuState(r, props.mutatingCode !== null);
          const open = menuFor === r.share_code;
          const pick = (fn: (record: ShareRecord) => void) => () => {
            setMenuFor(null);
            fn(r);
          };
          return (
            <div role="row" key={r.share_code} data-share={r.share_code} className="grid items-center gap-2 border-b py-2 text-sm" style={{ gridTemplateColumns: grid, borderColor: 'var(--surface-border)' }}>
              <div role="cell" className="flex min-w-0 gap-3">
                {isHtmlShareRecord(r) ? (
                  <div className="flex shrink-0 flex-col justify-between rounded p-2 text-white" style={{ width: 166, height: 98, background: '#1e3a8a' }}>
                    <span className="text-[10px] tracking-wide">HALVET SHARE</span>
                    <span className="line-clamp-2 text-xs font-medium">{shareDisplayTitle(r)}</span>
                    <span className="text-[10px]">HTML · {shareSizeText(r.file_size)}</span>
                  </div>
                ) : null}
                <div className="min-w-0">
                  <div className="truncate font-medium">{r.share_type === 'skill' ? '🧩 ' : ''}{shareDisplayTitle(r)}</div>
                  <button type="button" className="block max-w-full truncate text-left text-xs underline" disabled={!link} onClick={() => link && props.actions.onOpenLink(link, r)}>
                    {link || t('链接不可用', 'Link unavailable', 'リンクがありません')}
                  </button>
                  <div className="text-xs" style={{ color: 'var(--surface-text-muted)' }}>
                    {sharePasscodeText(r.passcode, uiLanguage)} · {shareValidityText(r, uiLanguage)}
                  </div>
                </div>
              </div>
              <span role="cell">{shareCreatedText(r.created_at)}</span>
              <span role="cell">
                <span className="inline-flex h-[22px] min-w-[54px] items-center justify-center rounded-full px-2 text-xs" style={STATUS_STYLE[r.status] ?? STATUS_STYLE.outdated}>
                  {shareStatusText(r.status, uiLanguage)}
                </span>
              </span>
              <span role="cell" className="relative">
                <button type="button" aria-label={t('更多操作', 'More actions', 'その他の操作')} aria-expanded={open} onClick={() => setMenuFor(open ? null : r.share_code)}>
                  ⋯
                </button>
                {open ? (
                  <ul role="menu" className="absolute right-0 z-10 m-0 list-none rounded border p-1 shadow" style={{ minWidth: 250, background: 'var(--surface-bg)', borderColor: 'var(--surface-border)' }}>
                    <MenuEntry label={t('编辑设置', 'Edit settings', '設定を編集')} disabled={!menu.editSettings} onClick={pick(props.actions.onEditSettings)} />
                    <MenuEntry label={t('复制分享详情', 'Copy share details', '共有の詳細をコピー')} onClick={pick(props.actions.onCopyDetails)} />
                    <MenuEntry label={t('查看二维码', 'View QR code', 'QR コードを表示')} onClick={pick(props.actions.onViewQrCode)} />
                    {menu.last ? (
                      <>
                        <li role="separator" className="my-1 border-t" style={{ borderColor: 'var(--surface-border)' }} />
                        <MenuEntry
                          label={menu.last.kind === 'unpublish' ? t('取消发布', 'Unpublish', '非公開にする') : t('删除', 'Delete', '削除')}
                          danger
                          disabled={!menu.last.enabled}
                          onClick={pick(menu.last.kind === 'unpublish' ? props.actions.onRequestCancel : props.actions.onRequestDelete)}
                        />
                      </>
                    ) : null}
                  </ul>
                ) : null}
              </span>
            </div>
          );
        })}
      </div>
      {props.appendError ? (
        <Alert severity="error" action={<Button size="small" onClick={() => props.onLoadMore(props.page + 1)}>{t('重试', 'Retry', '再試行')}</Button>}>
          {props.appendError}
        </Alert>
      ) : items.length < props.total ? (
        <div className="flex justify-center py-2">
          <Button size="small" disabled={props.loading} onClick={() => props.onLoadMore(props.page + 1)}>
            {props.loading ? t('加载中...', 'Loading...', '読み込み中...') : t('加载更多', 'Load more', 'さらに読み込む')}
          </Button>
        </div>
      ) : null}
    </div>
  );
}

const STATUS_STYLE: Record<string, React.CSSProperties> = {
  active: { background: '#16a34a', color: 'white' },
  canceled: { background: '#fef3c7', color: '#92400e' },
  deleted: { background: '#fee2e2', color: '#b91c1c' },
  outdated: { background: 'var(--surface-bg-muted, #e5e7eb)', color: 'var(--surface-text-muted, #6b7280)' },
};

function MenuEntry({ label, onClick, disabled = false, danger = false }: { label: string; onClick: () => void; disabled?: boolean; danger?: boolean }) {
  return (
    <li role="none">
      <button type="button" role="menuitem" disabled={disabled} className="w-full px-2 py-1 text-left disabled:opacity-50" style={danger ? { color: '#dc2626' } : undefined} onClick={onClick}>
        {label}
      </button>
    </li>
  );
}

export interface ShareSettingsDialogProps {
  open: boolean;
  target: ShareRecord | null;
  error: string;
  loading: boolean;
  uiLanguage: UiLanguage;
  onClose: () => void;
  onEditSettings: (record: ShareRecord, patch: ShareSettingsPatch) => void;
}

export function ShareSettingsDialog({ open, target, error, loading, uiLanguage, onClose, onEditSettings }: ShareSettingsDialogProps) {
  const [form, setForm] = useState<ShareSettingsForm | null>(null);
  useEffect(() => {
    if (open && target) setForm(initialShareSettings(target));
  }, [open, target]);
  const check = form && target ? checkShareSettings(form, target) : null;
  const hasPasscode = !!(target?.passcode ?? '').trim();
  const close = () => !loading && onClose();
  const t = (zh: string, en: string, ja: string) => pickText3(uiLanguage, zh, en, ja);
  return (
    <Dialog open={open} onClose={close} aria-labelledby="share-settings-title" slotProps={{ paper: { sx: { width: 480, maxWidth: 'calc(100vw - 32px)', m: 2 } } }}>
      {form && target ? (
        <div className="flex flex-col gap-3 p-4">
          <h3 id="share-settings-title" className="m-0 text-base font-semibold">
            {t('分享设置', 'Share settings', '共有の設定')}
          </h3>
          <TextField size="small" label={t('标题', 'Title', 'タイトル')} autoFocus value={form.title} error={form.title.trim() === ''} disabled={loading} onChange={(e) => setForm({ ...form, title: e.target.value })} />
          <TextField size="small" label={t('说明', 'Description', '説明')} multiline minRows={2} value={form.description} disabled={loading} onChange={(e) => setForm({ ...form, description: e.target.value })} />
          <ShareAccessControls
            disabled={loading}
            expiry={form.expiry}
            language={uiLanguage}
            expiryOptions={settingsExpiryOptions(uiLanguage)}
            expiryHelper={shareValidityText(target, uiLanguage)}
            passcodeMode={form.passcodeMode}
            passcodeHelper={form.passcodeMode === 'required' ? t('只有输入新访问码才会更新访问码，保留当前值则不变', 'Only a new passcode updates the passcode. Keep the current value to leave it unchanged', '新しいパスコードを入れたときだけ変わります。今の値のままなら変わりません') : undefined}
            passcode={form.passcode}
            passcodeError={check?.passcodeError}
            passcodeFieldHelper={
              check?.passcodeError
                ? t('请使用 6 位字母或数字，不含空格', 'Use exactly 6 letters or digits, with no spaces', '空白なしの英数字 6 文字にしてください')
                : hasPasscode
                  ? t('输入新的 6 位访问码，保留当前值则不变', 'Enter a new 6-character passcode. Keep the current value to leave it unchanged', '新しい 6 文字のパスコードを入力してください。今の値のままなら変わりません')
                  : t('输入 6 位访问码以要求验证访问', 'Enter a 6-character passcode to require access', 'アクセスにパスコードを求めるには 6 文字で入力してください')
            }
            passcodePlaceholder={t('输入 6 位字母或数字', 'Enter 6 letters or digits', '英数字 6 文字を入力')}
            showPasscodeField={form.passcodeMode === 'required'}
            onExpiryChange={(expiry) => setForm({ ...form, expiry })}
            onPasscodeChange={(passcode) => setForm({ ...form, passcode })}
            onPasscodeModeChange={(mode) => setForm(switchPasscodeMode(form, mode, target))}
          />
          {error ? <Alert severity="error">{error}</Alert> : null}
          <div className="flex justify-end gap-2">
            <Button disabled={loading} onClick={close}>
              {t('取消', 'Cancel', 'キャンセル')}
            </Button>
            <Button variant="contained" disabled={!check?.canSave || loading} onClick={() => check && onEditSettings(target, check.patch)} startIcon={loading ? <CircularProgress size={14} /> : undefined}>
              {t('保存设置', 'Save settings', '設定を保存')}
            </Button>
          </div>
        </div>
      ) : null}
    </Dialog>
  );
}
