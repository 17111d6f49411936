// The dialog that sets or clears the search-service API key: a link to the open platform's key
// page, a masked key field, and Cancel, Clear and Save. Save validates and stores the key; Clear
// pushes an empty key to the core and forgets the stored one. It cannot be closed while busy.
import { useEffect, useState } from 'react';
import Alert from '@mui/material/Alert';
import Dialog from '@mui/material/Dialog';
import Snackbar from '@mui/material/Snackbar';
import { openExternalUrl } from '../../shared/externalLinks';
import { clearApiKey, clearApiKeyInfo, syncApiKey } from '../clients/auth';
import { getServiceEnvironment } from '../clients/region';
import { saveLumetraApiKey } from '../clients/serviceApi';
import { trackUiEvent } from '../clients/telemetry';

/** The open platform used when the service environment names none. */
export const DEFAULT_OPEN_DOMAIN = 'https://open.halvet.com';

/** The address of the open platform's API key page. */
export async function apiKeyDashboardUrl(): Promise<string> {
  let domain = '';
  try {
    domain = ((await getServiceEnvironment()).open_domain ?? '').trim().replace(/\/+$/, '');
  } catch (error) {
    console.warn('Failed to load open domain for API key dashboard:', error);
  }
  return `${domain || DEFAULT_OPEN_DOMAIN}/dashboard/api-keys`;
}

export interface ApiKeyDialogProps {
  open: boolean;
  currentKey: string | null;
  onClose: () => void;
  /** Called with the new key, or null after a clear; awaited before the dialog closes. */
  onSaved: (key: string | null) => Promise<void> | void;
}

export function ApiKeyDialog({ open, currentKey, onClose, onSaved }: ApiKeyDialogProps) {
  const [value, setValue] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [savedToast, setSavedToast] = useState(false);
  useEffect(() => {
    if (open) {
      setValue('');
      setError(null);
    }
  }, [open]);

  const close = () => {
    if (!busy) onClose();
  };
  const save = async () => {
    const key = value.trim();
    if (key === '' || busy) return;
    setBusy(true);
    setError(null);
    try {
      try {
        await saveLumetraApiKey(key);
      } catch (cause) {
        console.error('Failed to validate Lumetra API key:', cause);
        setError('Invalid API Key. Please check and try again.');
        return;
      }
      void trackUiEvent('user.set_apikey', { action: 'set' }).catch(() => undefined);
      try {
        await onSaved(key);
      } catch (cause) {
        console.error('Failed to save Lumetra API key:', cause);
        setError('Failed to save API key. Please retry.');
        return;
      }
      setSavedToast(true);
      onClose();
    } finally {
      setBusy(false);
    }
  };
  const clear = async () => {
    if (busy) return;
    setBusy(true);
    setError(null);
    try {
      await syncApiKey(null);
      clearApiKey();
      clearApiKeyInfo();
      void trackUiEvent('user.set_apikey', { action: 'clear' }).catch(() => undefined);
      await onSaved(null);
      onClose();
    } catch (cause) {
      console.error('Failed to clear Lumetra API key:', cause);
      setError('Failed to clear API key. Please retry.');
    } finally {
      setBusy(false);
    }
  };

  return (
    <>
      <Dialog open={open} onClose={close} aria-labelledby="api-key-dialog-title" maxWidth="xs" fullWidth>
        <div className="flex flex-col gap-3 p-4 text-sm" data-testid="api-key-dialog">
          <h2 id="api-key-dialog-title" className="text-base font-semibold">Use Lumetra API Key</h2>
          <div className="flex items-center gap-2 rounded-md p-2" style={{ background: 'var(--surface-bg-muted)' }}>
            <div className="flex-1">
              <div className="font-semibold">Need an API Key?</div>
              <div className="text-xs opacity-70">Create or copy one from the Lumetra Open Platform.</div>
            </div>
            <button type="button" className="rounded-md border px-2 py-1 text-xs" onClick={() => void apiKeyDashboardUrl().then(openExternalUrl).catch((cause) => console.warn('Failed to open the API key page:', cause))}>
              Get API Key
            </button>
          </div>
          <label className="flex flex-col gap-1">
            <span className="text-xs font-semibold">API Key</span>
            <input
              type="password"
              autoFocus
              aria-label="API Key"
              className="rounded-md border px-2 py-1"
              value={value}
              disabled={busy}
              onChange={(e) => setValue(e.target.value)}
              onKeyDown={(e) => {
                if (e.key === 'Enter') void save();
              }}
            />
          </label>
          {error ? <div style={{ color: 'var(--error-text)' }}>{error}</div> : null}
          <div className="flex justify-end gap-2">
            <button type="button" className="rounded-md border px-2 py-1" disabled={busy} onClick={close}>Cancel</button>
            <button type="button" className="rounded-md border px-2 py-1" disabled={busy || !currentKey} onClick={() => void clear()}>Clear</button>
            <button type="button" className="rounded-md px-2 py-1 text-white disabled:opacity-50" style={{ background: 'var(--brand-base)' }} disabled={busy || value.trim() === ''} onClick={() => void save()}>
              Save
            </button>
          </div>
        </div>
      </Dialog>
      <Snackbar open={savedToast} autoHideDuration={3000} anchorOrigin={{ vertical: 'top', horizontal: 'right' }} onClose={() => setSavedToast(false)}>
        <Alert severity="success">API Key saved successfully</Alert>
      </Snackbar>
    </>
  );
}
