// The title bar's feedback dialog. A refused event keeps the dialog open with the text and
// the reason; an accepted one (or one queued before telemetry started) closes it with a toast.
import { useEffect, useRef, useState } from 'react';
import CloseIcon from '@mui/icons-material/Close';
import Alert from '@mui/material/Alert';
import Button from '@mui/material/Button';
import Dialog from '@mui/material/Dialog';
import IconButton from '@mui/material/IconButton';
import Snackbar from '@mui/material/Snackbar';
import { describeError } from '../../shared/errors';
import { pickText3, type UiLanguage } from '../../shared/language';
import { sendUiEvent } from '../clients/telemetry';
import { FEEDBACK_LIMIT, cutFeedback, feedbackPayload } from './layout';

export interface FeedbackDialogProps {
  open: boolean;
  uiLanguage: UiLanguage;
  sessionId: string | null;
  onClose: () => void;
  send?: (eventName: string, properties: Record<string, unknown>) => Promise<void>;
}

export const feedbackThanks = (language: UiLanguage) => pickText3(language, '已收到反馈，谢谢！', 'Feedback received, thank you!', 'フィードバックを受け取りました。ありがとうございます！');

export function FeedbackDialog({ open, uiLanguage, sessionId, onClose, send = sendUiEvent }: FeedbackDialogProps) {
  const [text, setText] = useState('');
  const [sending, setSending] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [toast, setToast] = useState(false);
  const field = useRef<HTMLTextAreaElement | null>(null);
  const payload = feedbackPayload(text, uiLanguage, sessionId);
  const t = (zh: string, en: string, ja: string) => pickText3(uiLanguage, zh, en, ja);
  const closeText = t('关闭', 'Close', '閉じる');

  useEffect(() => {
    if (open) requestAnimationFrame(() => field.current?.focus());
  }, [open]);

  const close = () => {
    if (!sending) onClose();
  };
  const submit = async () => {
    if (!payload || sending) return;
    setSending(true);
    setError(null);
    try {
      await send('app.feedback', payload);
      setText('');
      onClose();
      setToast(true);
    } catch (e) {
      setError(describeError(e, uiLanguage));
    } finally {
      setSending(false);
    }
  };

  return (
    <>
      <Dialog open={open} onClose={close} aria-labelledby="app-feedback-dialog-title" slotProps={{ paper: { sx: { width: 480, maxWidth: 'calc(100vw - 32px)', borderRadius: '12px' } } }}>
        <div className="flex flex-col gap-3 p-5">
          <div className="flex items-center gap-2">
            <h2 id="app-feedback-dialog-title" className="m-0 flex-1 text-base font-semibold">{t('反馈', 'Feedback', 'フィードバック')}</h2>
            <IconButton size="small" aria-label={closeText} title={closeText} disabled={sending} onClick={close}>
              <CloseIcon fontSize="small" />
            </IconButton>
          </div>
          <p className="m-0 text-sm">{t('请尽可能详细地描述问题或建议。', 'Describe the issue or suggestion with as much detail as you can.', '問題や提案をできるだけ詳しく書いてください。')}</p>
          <textarea
            ref={field}
            aria-label={t('反馈', 'Feedback', 'フィードバック')}
            rows={5}
            maxLength={FEEDBACK_LIMIT}
            className="max-h-60 min-h-24 w-full resize-y rounded border p-2 text-sm"
            style={{ borderColor: 'var(--surface-border)', background: 'var(--surface-bg)', color: 'var(--surface-text)' }}
            placeholder={t('例如：\n- 点击某个功能后没有反应\n- 增加某个功能会更方便', 'For example:\n- Nothing happens after I click a feature\n- Adding a specific feature would make this easier', '例：\n- ある機能をクリックしても何も起きない\n- こんな機能があるともっと便利')}
            value={text}
            disabled={sending}
            onChange={(e) => setText(cutFeedback(e.target.value))}
          />
          {error ? <Alert severity="error">{error}</Alert> : null}
          <div className="flex justify-end gap-2">
            <Button disabled={sending} onClick={close}>{t('取消', 'Cancel', 'キャンセル')}</Button>
            <Button variant="contained" disableElevation disabled={sending || !payload} onClick={() => void submit()}>{t('提交', 'Submit', '送信')}</Button>
          </div>
        </div>
      </Dialog>
      <Snackbar open={toast} autoHideDuration={3000} anchorOrigin={{ vertical: 'top', horizontal: 'right' }} onClose={() => setToast(false)}>
        <Alert severity="success" variant="filled">{feedbackThanks(uiLanguage)}</Alert>
      </Snackbar>
    </>
  );
}
