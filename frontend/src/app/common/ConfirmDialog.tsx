// The confirmation dialog before destructive actions. While `loading`, every way of
// closing it is ignored and both buttons are disabled.
import CloseIcon from '@mui/icons-material/Close';
import Alert from '@mui/material/Alert';
import Button from '@mui/material/Button';
import CircularProgress from '@mui/material/CircularProgress';
import Dialog from '@mui/material/Dialog';
import IconButton from '@mui/material/IconButton';

export interface ConfirmDialogProps {
  open: boolean;
  title: string;
  message: string;
  cancelLabel: string;
  confirmLabel: string;
  closeLabel: string;
  loading?: boolean;
  error?: string | null;
  confirmColor?: string;
  onClose: () => void;
  onConfirm: () => void;
}

export function ConfirmDialog({
  open,
  title,
  message,
  cancelLabel,
  confirmLabel,
  closeLabel,
  loading = false,
  error,
  confirmColor = 'var(--error-base)',
  onClose,
  onConfirm,
}: ConfirmDialogProps) {
  const close = () => {
    if (!loading) onClose();
  };
  return (
    <Dialog
      open={open}
      onClose={close}
      role="alertdialog"
      aria-labelledby="confirm-dialog-title"
      slotProps={{ paper: { sx: { width: 368, maxWidth: 'calc(100vw - 32px)', borderRadius: '8px', m: 2 } } }}
    >
      <div style={{ padding: 20, display: 'flex', flexDirection: 'column', gap: 12 }}>
        <div style={{ display: 'flex', alignItems: 'center', gap: 8 }}>
          <h2 id="confirm-dialog-title" style={{ margin: 0, flex: 1, fontSize: 16, fontWeight: 600 }}>
            {title}
          </h2>
          <IconButton size="small" aria-label={closeLabel} title={closeLabel} disabled={loading} onClick={close}>
            <CloseIcon fontSize="small" />
          </IconButton>
        </div>
        <p style={{ margin: 0, fontSize: '0.875rem' }}>{message}</p>
        {error ? <Alert severity="error">{error}</Alert> : null}
        <div style={{ display: 'flex', justifyContent: 'flex-end', gap: 8, marginTop: 4 }}>
          <Button
            variant="contained"
            disableElevation
            disabled={loading}
            onClick={close}
            sx={{ background: 'var(--surface-bg-muted)', color: 'var(--surface-text)', '&:hover': { background: 'var(--surface-bg-hover)' } }}
          >
            {cancelLabel}
          </Button>
          <Button
            variant="contained"
            disableElevation
            disabled={loading}
            onClick={onConfirm}
            startIcon={loading ? <CircularProgress size={14} color="inherit" /> : undefined}
            sx={{ background: confirmColor, color: '#fff', '&:hover': { background: confirmColor, filter: 'brightness(0.92)' } }}
          >
            {confirmLabel}
          </Button>
        </div>
      </div>
    </Dialog>
  );
}
