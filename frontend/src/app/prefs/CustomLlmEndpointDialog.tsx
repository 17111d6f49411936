// The dialog that configures a custom OpenAI-compatible endpoint: base URL and key, the
// endpoint's model list, and one model for each role.
import { useEffect, useState } from 'react';
import CloseIcon from '@mui/icons-material/Close';
import Button from '@mui/material/Button';
import CircularProgress from '@mui/material/CircularProgress';
import Dialog from '@mui/material/Dialog';
import IconButton from '@mui/material/IconButton';
import { errorMessageOf } from '../../shared/errors';
import type { UiLanguage } from '../../shared/language';
import { fetchCustomLlmModels, saveCustomLlmEndpoint, type CustomLlmEndpoint } from './preferences';

export const NEED_URL_AND_KEY = 'Please enter URL and API Key';
export const NEED_EVERY_ROLE = 'Please select a model for each role';
export const NO_MODELS = 'No models found';

export interface CustomLlmEndpointDialogProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  initialEndpoint: CustomLlmEndpoint | null;
  initialApiKey: string | null;
  onSaved: () => Promise<void> | void;
  uiLanguage: UiLanguage;
}

type Role = 'chat_model' | 'multimodal_model' | 'embedding_model';
const ROLES: [Role, string][] = [
  ['chat_model', 'Chat Model'],
  ['multimodal_model', 'Multimodal Model'],
  ['embedding_model', 'Embedding Model'],
];

/** The model list a saved endpoint starts with: its named models, each once. */
export function initialModelList(endpoint: CustomLlmEndpoint | null): { id: string; owned_by: string | null }[] {
  const names = endpoint ? [endpoint.chat_model, endpoint.multimodal_model, endpoint.embedding_model].filter((n) => typeof n === 'string' && n !== '') : [];
  return [...new Set(names)].map((id) => ({ id, owned_by: null }));
}

export function CustomLlmEndpointDialog({ open, onOpenChange, initialEndpoint, initialApiKey, onSaved }: CustomLlmEndpointDialogProps) {
  const [baseUrl, setBaseUrl] = useState('');
  const [apiKey, setApiKey] = useState('');
  const [showKey, setShowKey] = useState(false);
  const [models, setModels] = useState<{ id: string; owned_by: string | null }[]>([]);
  const [choice, setChoice] = useState<Record<Role, string>>({ chat_model: '', multimodal_model: '', embedding_model: '' });
  const [busy, setBusy] = useState<'fetch' | 'save' | null>(null);
  const [error, setError] = useState('');

  useEffect(() => {
    if (!open) return;
    setBaseUrl(initialEndpoint?.base_url ?? '');
    setApiKey(initialApiKey ?? '');
    setModels(initialModelList(initialEndpoint));
    setChoice({
      chat_model: initialEndpoint?.chat_model ?? '',
      multimodal_model: initialEndpoint?.multimodal_model ?? '',
      embedding_model: initialEndpoint?.embedding_model ?? '',
    });
    setError('');
    setShowKey(false);
  }, [open, initialEndpoint, initialApiKey]);

  const editConnection = (apply: () => void) => {
    apply();
    setModels([]);
    setChoice({ chat_model: '', multimodal_model: '', embedding_model: '' });
    setError('');
  };

  const fetchModels = async () => {
    const url = baseUrl.trim();
    const key = apiKey.trim();
    if (url === '' || key === '') return setError(NEED_URL_AND_KEY);
    setBusy('fetch');
    setError('');
    try {
      const list = await fetchCustomLlmModels(url, key);
      if (!Array.isArray(list) || list.length === 0) setError(NO_MODELS);
      else setModels(list);
    } catch (e) {
      setError(errorMessageOf(e));
    } finally {
      setBusy(null);
    }
  };

  const save = async () => {
    const url = baseUrl.trim();
    const key = apiKey.trim();
    if (url === '' || key === '') return setError(NEED_URL_AND_KEY);
    if (ROLES.some(([role]) => choice[role] === '')) return setError(NEED_EVERY_ROLE);
    setBusy('save');
    setError('');
    try {
      await saveCustomLlmEndpoint({ base_url: url, ...choice }, key);
      await onSaved();
      onOpenChange(false);
    } catch (e) {
      setError(errorMessageOf(e));
    } finally {
      setBusy(null);
    }
  };

  const clear = async () => {
    setBusy('save');
    try {
      await saveCustomLlmEndpoint(null, null);
      await onSaved();
      onOpenChange(false);
    } catch (e) {
      setError(errorMessageOf(e));
    } finally {
      setBusy(null);
    }
  };

  const field = 'w-full rounded-md border px-2 py-1 text-sm';
  return (
    <Dialog open={open} onClose={() => (busy ? undefined : onOpenChange(false))} fullWidth maxWidth="xs" aria-labelledby="llm-endpoint-title">
      <div className="flex flex-col gap-2 p-4">
        <div className="flex items-center">
          <h2 id="llm-endpoint-title" className="m-0 flex-1 text-base font-semibold">LLM Endpoint</h2>
          <IconButton size="small" aria-label="Close" onClick={() => onOpenChange(false)}>
            <CloseIcon fontSize="small" />
          </IconButton>
        </div>
        <p className="m-0 text-xs opacity-80">Configure a custom OpenAI-compatible endpoint. Selected models override defaults.</p>
        <label className="text-xs">
          Base URL
          <input className={field} placeholder="https://api.example.com/v1" value={baseUrl} onChange={(e) => editConnection(() => setBaseUrl(e.target.value))} />
        </label>
        <label className="text-xs">
          API Key
          <span className="flex gap-1">
            <input className={field} type={showKey ? 'text' : 'password'} placeholder="sk-..." value={apiKey} onChange={(e) => editConnection(() => setApiKey(e.target.value))} />
            <button type="button" className="text-xs" onClick={() => setShowKey((s) => !s)}>{showKey ? 'Hide' : 'Show'}</button>
          </span>
        </label>
        <Button variant="outlined" size="small" disabled={busy !== null || baseUrl.trim() === '' || apiKey.trim() === ''} onClick={() => void fetchModels()}>
          {busy === 'fetch' ? <><CircularProgress size={12} sx={{ mr: 1 }} />Fetching...</> : 'Fetch Models'}
        </Button>
        {models.length > 0
          ? ROLES.map(([role, label]) => (
              <label key={role} className="text-xs">
                {label}
                <select aria-label={label} className={field} value={choice[role]} onChange={(e) => setChoice((c) => ({ ...c, [role]: e.target.value }))}>
                  <option value="">-- Select --</option>
                  {models.map((m) => (
                    <option key={m.id} value={m.id}>{m.id}</option>
                  ))}
                </select>
              </label>
            ))
          : null}
        {error ? <div className="text-xs" style={{ color: 'var(--error-text)' }} role="alert">{error}</div> : null}
        <div className="flex items-center">
          {initialEndpoint ? (
            <Button size="small" color="error" disabled={busy !== null} onClick={() => void clear()}>Clear Config</Button>
          ) : null}
          <span className="flex-1" />
          <Button variant="contained" size="small" disableElevation disabled={busy !== null || models.length === 0} onClick={() => void save()}>
            {busy === 'save' ? <><CircularProgress size={12} sx={{ mr: 1 }} color="inherit" />Saving...</> : 'Save'}
          </Button>
        </div>
      </div>
    </Dialog>
  );
}
