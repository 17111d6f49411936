// The share dialog (publish an HTML file or a skill, then show link, passcode and validity),
// the QR-code dialog, and the expiry and passcode controls the share screens have in common.
import CloseIcon from '@mui/icons-material/Close';
import Alert from '@mui/material/Alert';
import Button from '@mui/material/Button';
import CircularProgress from '@mui/material/CircularProgress';
import Dialog from '@mui/material/Dialog';
import FormControlLabel from '@mui/material/FormControlLabel';
import IconButton from '@mui/material/IconButton';
import Radio from '@mui/material/Radio';
import RadioGroup from '@mui/material/RadioGroup';
import Snackbar from '@mui/material/Snackbar';
import TextField from '@mui/material/TextField';
import dayjs from 'dayjs';
import customParseFormat from 'dayjs/plugin/customParseFormat';
import { create as createQrCode } from 'qrcode';
import { useEffect, useMemo, useState } from 'react';
import { errorMessageOf } from '../../shared/errors';
import { openExternalUrl } from '../../shared/externalLinks';
import { pickText3, type UiLanguage } from '../../shared/language';
import { exportSkill } from '../clients/skills';
import type { ShareTarget } from '../answer/message/messageHelpers';
import {
  copyTextToClipboard,
  createShare,
  defaultShareTitle,
  expiryDays,
  formatShareDetails,
  isValidSharePasscode,
  normalizeShareType,
  sharerDisplayName,
  trackShareEvent,
  type ExpiryOption,
  type GeneratedShare,
  type PasscodeMode,
} from './shareClient';

dayjs.extend(customParseFormat);

const textsIn = (language: UiLanguage) => (zh: string, en: string, ja: string) => pickText3(language, zh, en, ja);

export function expiryOptions(language: UiLanguage): { value: ExpiryOption; label: string }[] {
  const t = textsIn(language);
  return [
    { value: 'never', label: t('永不过期', 'Never expires', '無期限') },
    { value: '90d', label: t('3 个月', '3 months', '3 か月') },
    { value: '30d', label: t('1 个月', '1 month', '1 か月') },
    { value: '7d', label: t('7 天', '7 days', '7 日') },
  ];
}

function passcodeOptions(language: UiLanguage): { value: PasscodeMode; label: string }[] {
  const t = textsIn(language);
  return [
    { value: 'required', label: t('需要访问码', 'Passcode required', 'パスコードが必要') },
    { value: 'none', label: t('无需访问码', 'No passcode', 'パスコードなし') },
  ];
}

const EXPIRY_FORMATS = [
  'YYYY-M-D',
  'YYYY-MM-DD',
  'YYYY/M/D',
  'YYYY/MM/DD',
  'YYYY-M-D H:m:s',
  'YYYY-MM-DD HH:mm:ss',
  'YYYY/M/D H:m:s',
  'YYYY/MM/DD HH:mm:ss',
  'M/D/YYYY',
  'MM/DD/YYYY',
  'M/D/YYYY H:m:s',
  'MM/DD/YYYY HH:mm:ss',
];

export function formatExpiryDate(text: string | null | undefined, language: UiLanguage): string {
  const trimmed = (text ?? '').trim();
  if (trimmed === '') return '';
  let date = EXPIRY_FORMATS.map((f) => dayjs(trimmed, f, true)).find((d) => d.isValid());
  if (!date) {
    const general = dayjs(trimmed);
    if (general.isValid()) date = general;
  }
  if (!date) return trimmed;
  return date.format(language === 'en' ? 'MM/DD/YYYY' : 'YYYY/MM/DD');
}

export const validityText = (share: Pick<GeneratedShare, 'expires_at'> | null | undefined, language: UiLanguage): string =>
  share?.expires_at ? formatExpiryDate(share.expires_at, language) : pickText3(language, '永久有效', 'Valid indefinitely', '無期限');

export function shareErrorText(error: unknown, shareType: string, language: UiLanguage): string {
  const message = errorMessageOf(error);
  const t = textsIn(language);
  if (message.includes('SHARED_RESOURCE_FILE_TOO_LARGE')) {
    return normalizeShareType(shareType) === 'skill'
      ? t('超过 20 MB 的技能包无法分享', 'Skill packages over 20 MB cannot be shared', '20 MB を超えるスキルパッケージは共有できません')
      : t('超过 50 MB 的 HTML 文件无法分享', 'HTML files over 50 MB cannot be shared', '50 MB を超える HTML ファイルは共有できません');
  }
  return message;
}

// ---- expiry and passcode controls ------------------------------------------------------------------------

export interface ShareAccessControlsProps<E extends string = ExpiryOption> {
  language: UiLanguage;
  disabled?: boolean;
  expiry: E;
  /** The expiry choices; the share dialog's own by default. */
  expiryOptions?: { value: E; label: string }[];
  expiryHelper?: string;
  passcodeMode: PasscodeMode;
  passcodeHelper?: string;
  passcode: string;
  passcodeError?: boolean;
  passcodeFieldHelper?: string;
  showPasscodeField: boolean;
  passcodePlaceholder?: string;
  passcodeRow?: boolean;
  onExpiryChange: (value: E) => void;
  onPasscodeChange: (value: string) => void;
  onPasscodeModeChange: (value: PasscodeMode) => void;
}

export function ShareAccessControls<E extends string = ExpiryOption>(props: ShareAccessControlsProps<E>) {
  const { disabled = false, passcodeRow = true, language } = props;
  const t = textsIn(language);
  const choices = props.expiryOptions ?? (expiryOptions(language) as { value: string; label: string }[] as { value: E; label: string }[]);
  return (
    <div className="flex flex-col gap-2">
      <div role="radiogroup" aria-label={t('有效期', 'Expiration', '有効期限')}>
        <div className="text-sm font-medium">{t('有效期', 'Expiration', '有効期限')}</div>
        <RadioGroup row value={props.expiry} onChange={(e) => props.onExpiryChange(e.target.value as E)} sx={{ flexWrap: 'wrap' }}>
          {choices.map((o) => (
            <FormControlLabel key={o.value} value={o.value} control={<Radio size="small" />} label={o.label} disabled={disabled} />
          ))}
        </RadioGroup>
        <div className="text-xs opacity-70">{props.expiryHelper || '\u00a0'}</div>
      </div>
      <div role="radiogroup" aria-label={t('访问码', 'Passcode', 'パスコード')}>
        <div className="text-sm font-medium">{t('访问码', 'Passcode', 'パスコード')}</div>
        <RadioGroup row={passcodeRow} value={props.passcodeMode} onChange={(e) => props.onPasscodeModeChange(e.target.value as PasscodeMode)}>
          {passcodeOptions(language).map((o) => (
            <FormControlLabel key={o.value} value={o.value} control={<Radio size="small" />} label={o.label} disabled={disabled} />
          ))}
        </RadioGroup>
        {props.passcodeHelper ? <div className="text-xs opacity-70">{props.passcodeHelper}</div> : null}
      </div>
      {props.showPasscodeField ? (
        <TextField
          size="small"
          label={t('自定义访问码', 'Custom passcode', '任意のパスコード')}
          value={props.passcode}
          disabled={disabled}
          placeholder={props.passcodePlaceholder}
          error={props.passcodeError}
          helperText={props.passcodeFieldHelper}
          autoComplete="off"
          slotProps={{ htmlInput: { maxLength: 6, autoComplete: 'off' } }}
          onChange={(e) => props.onPasscodeChange(e.target.value)}
        />
      ) : null}
    </div>
  );
}

// ---- QR code -------------------------------------------------------------------------------------------------

/** The QR code of a link as one SVG path (level M, one module of margin). */
export function qrCodePath(link: string): { size: number; d: string } | null {
  const text = link.trim();
  if (text === '') return null;
  const { modules } = createQrCode(text, { errorCorrectionLevel: 'M' });
  const margin = 1;
  let d = '';
  for (let row = 0; row < modules.size; row++) {
    for (let col = 0; col < modules.size; col++) if (modules.get(row, col)) d += `M${col + margin} ${row + margin}h1v1h-1z`;
  }
  return { size: modules.size + 2 * margin, d };
}

export function QrCodeDialog({ open, title, link, language, onClose }: { open: boolean; title: string; link: string; language: UiLanguage; onClose: () => void }) {
  const code = useMemo(() => (open ? qrCodePath(link) : null), [open, link]);
  const t = textsIn(language);
  const qrText = t('二维码', 'QR code', 'QR コード');
  return (
    <Dialog open={open} onClose={onClose} aria-labelledby="qr-dialog-title" slotProps={{ paper: { sx: { width: 392, maxWidth: 'calc(100vw - 32px)', m: 2 } } }}>
      <div className="flex flex-col items-center gap-3 p-5">
        <div className="flex w-full items-center">
          <h2 id="qr-dialog-title" className="m-0 flex-1 text-base font-semibold">{qrText}</h2>
          <IconButton size="small" aria-label={t('关闭', 'Close', '閉じる')} onClick={onClose}>
            <CloseIcon fontSize="small" />
          </IconButton>
        </div>
        <div className="line-clamp-2 w-full text-sm">{title.trim() || link}</div>
        <div className="flex items-center justify-center" style={{ width: 168, height: 168, background: '#fff' }}>
          {code ? (
            <svg width={164} height={164} viewBox={`0 0 ${code.size} ${code.size}`} shapeRendering="crispEdges" role="img" aria-label={qrText} data-testid="qr-code">
              <title>{qrText}</title>
              <rect width={code.size} height={code.size} fill="#ffffff" />
              <path d={code.d} fill="#000000" />
            </svg>
          ) : null}
        </div>
        <div className="text-xs opacity-70">{t('用手机扫码查看', 'Scan with your phone to view', 'スマートフォンで読み取って表示')}</div>
      </div>
    </Dialog>
  );
}

// ---- share dialog ------------------------------------------------------------------------------------------------

export interface ShareDialogProps {
  open: boolean;
  target: ShareTarget | null;
  uiLanguage: UiLanguage;
  onClose: () => void;
  onShared?: (share: GeneratedShare) => void;
}

interface Notice {
  text: string;
  severity: 'success' | 'error';
}

export function ShareDialog({ open, target, uiLanguage, onClose, onShared }: ShareDialogProps) {
  const shareType = normalizeShareType(target?.shareType);
  const skill = shareType === 'skill';
  const [title, setTitle] = useState('');
  const [description, setDescription] = useState('');
  const [expiry, setExpiry] = useState<ExpiryOption>('never');
  const [mode, setMode] = useState<PasscodeMode>('required');
  const [passcode, setPasscode] = useState('');
  const [generating, setGenerating] = useState(false);
  const [error, setError] = useState('');
  const [created, setCreated] = useState<GeneratedShare | null>(null);
  const [notice, setNotice] = useState<Notice | null>(null);
  const [qrOpen, setQrOpen] = useState(false);
  const t = textsIn(uiLanguage);

  useEffect(() => {
    if (!open || !target) return;
    setTitle(target.defaultTitle?.trim() || defaultShareTitle(target.filePath || target.skillName || ''));
    setDescription(target.description?.trim() ?? '');
    setExpiry('never');
    setMode('required');
    setPasscode('');
    setError('');
    setCreated(null);
    setNotice(null);
    setQrOpen(false);
  }, [open, target]);

  const passcodeInvalid = mode === 'required' && passcode !== '' && !isValidSharePasscode(passcode);
  const canGenerate = target !== null && title.trim() !== '' && !generating && !passcodeInvalid;
  const days = expiryDays(expiry);
  const eventFields = (status: string, extra: { passcodeRequired?: boolean; failureStage?: string } = {}) => ({
    shareType,
    status,
    sourceSurface: target?.sourceSurface || 'share_dialog',
    ...(skill ? { skillName: target?.skillName, skillAuthor: target?.skillAuthor } : {}),
    passcodeRequired: extra.passcodeRequired ?? mode === 'required',
    expiresDays: days,
    sessionId: target?.sessionId,
    ...(extra.failureStage ? { failureStage: extra.failureStage } : {}),
  });

  const generate = async () => {
    if (!target || !canGenerate) return;
    setGenerating(true);
    setError('');
    try {
      const filePath = skill ? (await exportSkill(target.skillName ?? '')).package_path : target.filePath;
      const answer = await createShare({
        share_type: shareType,
        session_id: target.sessionId,
        file_path: filePath ?? '',
        base_dir: target.baseDir,
        base_dirs: target.baseDirs,
        share_title: title.trim(),
        description: description.trim(),
        expires_days: days ?? undefined,
        ...(mode === 'required' && passcode !== '' ? { passcode } : {}),
        generate_passcode: mode === 'required',
      });
      if (!answer.status || !answer.data) {
        trackShareEvent('share.generated', eventFields('failed', { failureStage: 'generate' }));
        setError(answer.error_msg || t('生成分享链接失败', 'Failed to generate the share link', '共有リンクを作れませんでした'));
        return;
      }
      setCreated(answer.data);
      trackShareEvent('share.generated', { ...eventFields('completed', { passcodeRequired: answer.data.passcode_required }), shareType: answer.data.share_type });
      onShared?.(answer.data);
    } catch (failure) {
      trackShareEvent('share.generated', eventFields('failed', { failureStage: 'generate' }));
      setError(shareErrorText(failure, shareType, uiLanguage));
    } finally {
      setGenerating(false);
    }
  };

  const link = created?.share_link ?? '';
  const copyDetails = async () => {
    if (!created) return;
    trackShareEvent('share.copied', eventFields('completed', { passcodeRequired: created.passcode_required }));
    const text =
      formatShareDetails({ shareType: created.share_type, title, sharerName: sharerDisplayName(), shareLink: link, passcode: created.passcode, expiryText: validityText(created, uiLanguage) }, uiLanguage) ?? link;
    try {
      await copyTextToClipboard(text);
      setNotice({ text: t('已复制分享详情', 'Share details copied', '共有の詳細をコピーしました'), severity: 'success' });
    } catch (failure) {
      console.warn('Failed to copy shared resource text:', errorMessageOf(failure));
      setError(t('复制失败', 'Copy failed', 'コピーできませんでした'));
      setNotice({ text: t('复制失败', 'Copy failed', 'コピーできませんでした'), severity: 'error' });
    }
  };
  const visit = async () => {
    try {
      await openExternalUrl(link);
      trackShareEvent('share.opened', eventFields('completed'));
    } catch (failure) {
      trackShareEvent('share.opened', eventFields('failed', { failureStage: 'open_link' }));
      console.warn('Failed to open shared resource link:', errorMessageOf(failure));
      setNotice({ text: t('打开链接失败', 'Failed to open link', 'リンクを開けませんでした'), severity: 'error' });
    }
  };
  const close = () => {
    if (!generating) onClose();
  };

  return (
    <>
      <Dialog open={open} onClose={close} aria-labelledby="share-dialog-title" slotProps={{ paper: { sx: { width: 480, maxWidth: 'calc(100vw - 32px)', m: 2 } } }}>
        <div className="flex flex-col gap-3 p-5">
          <div className="flex items-center">
            <h2 id="share-dialog-title" className="m-0 flex-1 text-base font-semibold">
              {created
                ? skill
                  ? t('技能已分享', 'Skill Shared', 'スキルを共有しました')
                  : t('已发布为网页', 'Published as Web Page', 'ウェブページとして公開しました')
                : skill
                  ? t('分享技能', 'Share Skill', 'スキルを共有')
                  : t('发布为网页', 'Publish as Web Page', 'ウェブページとして公開')}
            </h2>
            {created ? (
              <IconButton size="small" aria-label={t('关闭', 'Close', '閉じる')} onClick={close}>
                <CloseIcon fontSize="small" />
              </IconButton>
            ) : null}
          </div>
          {created ? (
            <>
              <div className="flex items-center gap-2 text-sm">
                <span className="flex-1">{t('访问方式', 'Access method', 'アクセス方法')}</span>
                <Button size="small" variant="outlined" disabled={link.trim() === ''} onClick={() => (trackShareEvent('share.qr_viewed', eventFields('completed')), setQrOpen(true))}>
                  {t('查看二维码', 'View QR code', 'QR コードを表示')}
                </Button>
                <Button size="small" variant="outlined" onClick={() => void copyDetails()}>
                  {t('复制分享详情', 'Copy share details', '共有の詳細をコピー')}
                </Button>
              </div>
              <dl className="m-0 grid grid-cols-[auto_1fr] gap-x-3 gap-y-1 rounded p-3 text-sm" style={{ background: 'var(--surface-bg-muted, #f3f4f6)' }}>
                <dt>{t('分享链接', 'Share link', '共有リンク')}</dt>
                <dd className="m-0 break-all">{link}</dd>
                <dt>{t('访问码', 'Passcode', 'パスコード')}</dt>
                <dd className="m-0">{created.passcode || t('无访问码', 'No password', 'パスコードなし')}</dd>
                <dt>{t('有效期', 'Validity', '有効期限')}</dt>
                <dd className="m-0">{validityText(created, uiLanguage)}</dd>
              </dl>
              {error ? <Alert severity="error">{error}</Alert> : null}
              <div className="flex justify-end">
                <Button variant="contained" onClick={() => void visit()}>
                  {t('立即访问', 'Visit now', '今すぐ開く')}
                </Button>
              </div>
            </>
          ) : (
            <>
              <TextField size="small" label={t('标题', 'Title', 'タイトル')} value={title} autoFocus disabled={generating} onChange={(e) => setTitle(e.target.value)} />
              <TextField size="small" label={t('说明', 'Description', '説明')} value={description} multiline minRows={2} disabled={generating} onChange={(e) => setDescription(e.target.value)} />
              <ShareAccessControls
                language={uiLanguage}
                disabled={generating}
                expiry={expiry}
                passcodeMode={mode}
                passcode={passcode}
                showPasscodeField={mode === 'required'}
                passcodePlaceholder={t('留空则由系统生成', 'Leave blank to let the system generate one', '空欄ならシステムが作ります')}
                passcodeError={passcodeInvalid}
                passcodeFieldHelper={passcodeInvalid ? t('请使用 6 位字母或数字，不含空格', 'Use exactly 6 letters or digits, with no spaces', '空白なしの英数字 6 文字にしてください') : t('使用 6 位字母或数字，留空则自动生成', 'Use 6 letters or digits. Leave blank to generate one', '英数字 6 文字。空欄なら自動で作ります')}
                onExpiryChange={setExpiry}
                onPasscodeChange={setPasscode}
                onPasscodeModeChange={(next) => {
                  setMode(next);
                  if (next === 'none') setPasscode('');
                }}
              />
              {error ? <Alert severity="error">{error}</Alert> : null}
              <div className="flex justify-end gap-2">
                <Button disabled={generating} onClick={close}>
                  {t('取消', 'Cancel', 'キャンセル')}
                </Button>
                <Button variant="contained" disabled={!canGenerate} onClick={() => void generate()} startIcon={generating ? <CircularProgress size={14} color="inherit" /> : undefined}>
                  {t('生成链接', 'Generate link', 'リンクを作成')}
                </Button>
              </div>
            </>
          )}
        </div>
      </Dialog>
      <QrCodeDialog open={qrOpen} title={title} link={link} language={uiLanguage} onClose={() => setQrOpen(false)} />
      <Snackbar
        open={notice !== null}
        anchorOrigin={{ vertical: 'top', horizontal: 'right' }}
        autoHideDuration={notice?.severity === 'error' ? 6000 : 3000}
        onClose={() => setNotice(null)}
      >
        <Alert severity={notice?.severity ?? 'success'}>{notice?.text || t('已复制', 'Copied', 'コピーしました')}</Alert>
      </Snackbar>
    </>
  );
}
