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
import type { UiLanguage } from '../../shared/language';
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

export const EXPIRY_OPTIONS: { value: ExpiryOption; label: string }[] = [
  { value: 'never', label: 'Never expires' },
  { value: '90d', label: '3 months' },
  { value: '30d', label: '1 month' },
  { value: '7d', label: '7 days' },
];
export const PASSCODE_OPTIONS: { value: PasscodeMode; label: string }[] = [
  { value: 'required', label: 'Passcode required' },
  { value: 'none', label: 'No passcode' },
];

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
  share?.expires_at ? formatExpiryDate(share.expires_at, language) : 'Valid indefinitely';

export function shareErrorText(error: unknown, shareType: string): string {
  const message = errorMessageOf(error);
  if (message.includes('SHARED_RESOURCE_FILE_TOO_LARGE')) {
    return normalizeShareType(shareType) === 'skill' ? 'Skill packages over 20 MB cannot be shared' : 'HTML files over 50 MB cannot be shared';
  }
  return message;
}

// ---- expiry and passcode controls ------------------------------------------------------------------------

export interface ShareAccessControlsProps<E extends string = ExpiryOption> {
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
  const { disabled = false, passcodeRow = true } = props;
  const expiryOptions = props.expiryOptions ?? (EXPIRY_OPTIONS as { value: string; label: string }[] as { value: E; label: string }[]);
  return (
    <div className="flex flex-col gap-2">
      <div role="radiogroup" aria-label="Expiration">
        <div className="text-sm font-medium">Expiration</div>
        <RadioGroup row value={props.expiry} onChange={(e) => props.onExpiryChange(e.target.value as E)} sx={{ flexWrap: 'wrap' }}>
          {expiryOptions.map((o) => (
            <FormControlLabel key={o.value} value={o.value} control={<Radio size="small" />} label={o.label} disabled={disabled} />
          ))}
        </RadioGroup>
        <div className="text-xs opacity-70">{props.expiryHelper || '\u00a0'}</div>
      </div>
      <div role="radiogroup" aria-label="Passcode">
        <div className="text-sm font-medium">Passcode</div>
        <RadioGroup row={passcodeRow} value={props.passcodeMode} onChange={(e) => props.onPasscodeModeChange(e.target.value as PasscodeMode)}>
          {PASSCODE_OPTIONS.map((o) => (
            <FormControlLabel key={o.value} value={o.value} control={<Radio size="small" />} label={o.label} disabled={disabled} />
          ))}
        </RadioGroup>
        {props.passcodeHelper ? <div className="text-xs opacity-70">{props.passcodeHelper}</div> : null}
      </div>
      {props.showPasscodeField ? (
        <TextField
          size="small"
          label="Custom passcode"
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

export function QrCodeDialog({ open, title, link, onClose }: { open: boolean; title: string; link: string; language?: UiLanguage; onClose: () => void }) {
  const code = useMemo(() => (open ? qrCodePath(link) : null), [open, link]);
  return (
    <Dialog open={open} onClose={onClose} aria-labelledby="qr-dialog-title" slotProps={{ paper: { sx: { width: 392, maxWidth: 'calc(100vw - 32px)', m: 2 } } }}>
      <div className="flex flex-col items-center gap-3 p-5">
        <div className="flex w-full items-center">
          <h2 id="qr-dialog-title" className="m-0 flex-1 text-base font-semibold">QR code</h2>
          <IconButton size="small" aria-label="Close" onClick={onClose}>
            <CloseIcon fontSize="small" />
          </IconButton>
        </div>
        <div className="line-clamp-2 w-full text-sm">{title.trim() || link}</div>
        <div className="flex items-center justify-center" style={{ width: 168, height: 168, background: '#fff' }}>
          {code ? (
            <svg width={164} height={164} viewBox={`0 0 ${code.size} ${code.size}`} shapeRendering="crispEdges" role="img" aria-label="QR code" data-testid="qr-code">
              <title>QR code</title>
              <rect width={code.size} height={code.size} fill="#ffffff" />
              <path d={code.d} fill="#000000" />
            </svg>
          ) : null}
        </div>
        <div className="text-xs opacity-70">Scan with your phone to view</div>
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
        setError(answer.error_msg || 'Failed to generate the share link');
        return;
      }
      setCreated(answer.data);
      trackShareEvent('share.generated', { ...eventFields('completed', { passcodeRequired: answer.data.passcode_required }), shareType: answer.data.share_type });
      onShared?.(answer.data);
    } catch (failure) {
      trackShareEvent('share.generated', eventFields('failed', { failureStage: 'generate' }));
      setError(shareErrorText(failure, shareType));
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
      setNotice({ text: 'Share details copied', severity: 'success' });
    } catch (failure) {
      console.warn('Failed to copy shared resource text:', errorMessageOf(failure));
      setError('Copy failed');
      setNotice({ text: 'Copy failed', severity: 'error' });
    }
  };
  const visit = async () => {
    try {
      await openExternalUrl(link);
      trackShareEvent('share.opened', eventFields('completed'));
    } catch (failure) {
      trackShareEvent('share.opened', eventFields('failed', { failureStage: 'open_link' }));
      console.warn('Failed to open shared resource link:', errorMessageOf(failure));
      setNotice({ text: 'Failed to open link', severity: 'error' });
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
              {created ? (skill ? 'Skill Shared' : 'Published as Web Page') : skill ? 'Share Skill' : 'Publish as Web Page'}
            </h2>
            {created ? (
              <IconButton size="small" aria-label="Close" onClick={close}>
                <CloseIcon fontSize="small" />
              </IconButton>
            ) : null}
          </div>
          {created ? (
            <>
              <div className="flex items-center gap-2 text-sm">
                <span className="flex-1">Access method</span>
                <Button size="small" variant="outlined" disabled={link.trim() === ''} onClick={() => (trackShareEvent('share.qr_viewed', eventFields('completed')), setQrOpen(true))}>
                  View QR code
                </Button>
                <Button size="small" variant="outlined" onClick={() => void copyDetails()}>
                  Copy share details
                </Button>
              </div>
              <dl className="m-0 grid grid-cols-[auto_1fr] gap-x-3 gap-y-1 rounded p-3 text-sm" style={{ background: 'var(--surface-bg-muted, #f3f4f6)' }}>
                <dt>Share link</dt>
                <dd className="m-0 break-all">{link}</dd>
                <dt>Passcode</dt>
                <dd className="m-0">{created.passcode || 'No password'}</dd>
                <dt>Validity</dt>
                <dd className="m-0">{validityText(created, uiLanguage)}</dd>
              </dl>
              {error ? <Alert severity="error">{error}</Alert> : null}
              <div className="flex justify-end">
                <Button variant="contained" onClick={() => void visit()}>
                  Visit now
                </Button>
              </div>
            </>
          ) : (
            <>
              <TextField size="small" label="Title" value={title} autoFocus disabled={generating} onChange={(e) => setTitle(e.target.value)} />
              <TextField size="small" label="Description" value={description} multiline minRows={2} disabled={generating} onChange={(e) => setDescription(e.target.value)} />
              <ShareAccessControls
                disabled={generating}
                expiry={expiry}
                passcodeMode={mode}
                passcode={passcode}
                showPasscodeField={mode === 'required'}
                passcodePlaceholder="Leave blank to let the system generate one"
                passcodeError={passcodeInvalid}
                passcodeFieldHelper={passcodeInvalid ? 'Use exactly 6 letters or digits, with no spaces' : 'Use 6 letters or digits. Leave blank to generate one'}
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
                  Cancel
                </Button>
                <Button variant="contained" disabled={!canGenerate} onClick={() => void generate()} startIcon={generating ? <CircularProgress size={14} color="inherit" /> : undefined}>
                  Generate link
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
        <Alert severity={notice?.severity ?? 'success'}>{notice?.text || 'Copied'}</Alert>
      </Snackbar>
    </>
  );
}
