// The dialog that configures a custom OpenAI-compatible endpoint: base URL and key, the
// endpoint's model list, and one model for each role.
import { useEffect, useState } from 'react';
import CloseIcon from '@mui/icons-material/Close';
import Button from '@mui/material/Button';
import CircularProgress from '@mui/material/CircularProgress';
import Dialog from '@mui/material/Dialog';
import IconButton from '@mui/material/IconButton';
import { errorMessageOf } from '../../shared/errors';
import { pickText3, type UiLanguage } from '../../shared/language';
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
const ROLES: [Role, [zh: string, en: string, ja: string]][] = [
  ['chat_model', ['对话模型', 'Chat Model', 'チャットモデル']],
  ['multimodal_model', ['多模态模型', 'Multimodal Model', 'マルチモーダルモデル']],
  ['embedding_model', ['向量模型', 'Embedding Model', '埋め込みモデル']],
];

type Choice = Record<Role, string>;

/** What Save still needs, as one line; null when URL, key and every role are set. */
export function missingForSave(language: UiLanguage, baseUrl: string, apiKey: string, choice: Choice): string | null {
  const missing: string[] = [];
  if (baseUrl.trim() === '') missing.push(pickText3(language, '基础 URL', 'the base URL', 'ベース URL'));
  if (apiKey.trim() === '') missing.push(pickText3(language, 'API Key', 'the API key', 'API キー'));
  for (const [role, names] of ROLES) if (choice[role] === '') missing.push(pickText3(language, ...names));
  if (missing.length === 0) return null;
  return pickText3(language, `保存前还需要：${missing.join('、')}。`, `To save, set ${missing.join(', ')}.`, `保存するには次を設定してください：${missing.join('、')}。`);
}

/** The choices a freshly fetched list still offers; the others are cleared. */
export function choicesKeptBy(list: readonly { id: string }[], choice: Choice): Choice {
  const ids = new Set(list.map((m) => m.id));
  const keep = (id: string) => (ids.has(id) ? id : '');
  return { chat_model: keep(choice.chat_model), multimodal_model: keep(choice.multimodal_model), embedding_model: keep(choice.embedding_model) };
}

/** The model list a saved endpoint starts with: its named models, each once. */
export function initialModelList(endpoint: CustomLlmEndpoint | null): { id: string; owned_by: string | null }[] {
  const names = endpoint ? [endpoint.chat_model, endpoint.multimodal_model, endpoint.embedding_model].filter((n) => typeof n === 'string' && n !== '') : [];
  return [...new Set(names)].map((id) => ({ id, owned_by: null }));
}

export function CustomLlmEndpointDialog({ open, onOpenChange, initialEndpoint, initialApiKey, onSaved, uiLanguage }: CustomLlmEndpointDialogProps) {
  const t = (zh: string, en: string, ja: string) => pickText3(uiLanguage, zh, en, ja);
  const [baseUrl, setBaseUrl] = useState('');
  const [apiKey, setApiKey] = useState('');
  const [showKey, setShowKey] = useState(false);
  const [models, setModels] = useState<{ id: string; owned_by: string | null }[]>([]);
  const [choice, setChoice] = useState<Choice>({ chat_model: '', multimodal_model: '', embedding_model: '' });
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

  // The list and the choices stay through an edit of the key or the URL: a key change
  // names the same models, and the next fetch keeps the choices its list still holds.
  const editConnection = (apply: () => void) => {
    apply();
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
      else {
        setModels(list);
        setChoice((c) => choicesKeptBy(list, c));
      }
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
  const missing = missingForSave(uiLanguage, baseUrl, apiKey, choice);
  return (
    <Dialog open={open} onClose={() => (busy ? undefined : onOpenChange(false))} fullWidth maxWidth="xs" aria-labelledby="llm-endpoint-title">
      <div className="flex flex-col gap-2 p-4">
        <div className="flex items-center">
          <h2 id="llm-endpoint-title" className="m-0 flex-1 text-base font-semibold">{t('LLM 端点', 'LLM Endpoint', 'LLM エンドポイント')}</h2>
          <IconButton size="small" aria-label={t('关闭', 'Close', '閉じる')} onClick={() => onOpenChange(false)}>
            <CloseIcon fontSize="small" />
          </IconButton>
        </div>
        <p className="m-0 text-xs opacity-80">
          {t('配置自定义的 OpenAI 兼容端点。所选模型会替代默认模型。', 'Configure a custom OpenAI-compatible endpoint. Selected models override defaults.', 'カスタムの OpenAI 互換エンドポイントを設定します。選んだモデルが既定のモデルに代わります。')}
        </p>
        <label className="text-xs">
          {t('基础 URL', 'Base URL', 'ベース URL')}
          <input className={field} placeholder="https://api.example.com/v1" value={baseUrl} onChange={(e) => editConnection(() => setBaseUrl(e.target.value))} />
        </label>
        <label className="text-xs">
          {t('API Key', 'API Key', 'API キー')}
          <span className="flex gap-1">
            <input className={field} type={showKey ? 'text' : 'password'} placeholder="sk-..." value={apiKey} onChange={(e) => editConnection(() => setApiKey(e.target.value))} />
            <button type="button" className="text-xs" onClick={() => setShowKey((s) => !s)}>{showKey ? t('隐藏', 'Hide', '隠す') : t('显示', 'Show', '表示')}</button>
          </span>
        </label>
        <Button variant="outlined" size="small" disabled={busy !== null || baseUrl.trim() === '' || apiKey.trim() === ''} onClick={() => void fetchModels()}>
          {busy === 'fetch' ? <><CircularProgress size={12} sx={{ mr: 1 }} />{t('正在获取...', 'Fetching...', '取得中...')}</> : t('获取模型', 'Fetch Models', 'モデルを取得')}
        </Button>
        {models.length > 0
          ? ROLES.map(([role, names]) => (
              <label key={role} className="text-xs">
                {t(...names)}
                <select aria-label={t(...names)} className={field} value={choice[role]} onChange={(e) => setChoice((c) => ({ ...c, [role]: e.target.value }))}>
                  <option value="">{t('-- 请选择 --', '-- Select --', '-- 選択 --')}</option>
                  {models.map((m) => (
                    <option key={m.id} value={m.id}>{m.id}</option>
                  ))}
                </select>
              </label>
            ))
          : null}
        {error ? <div className="text-xs" style={{ color: 'var(--error-text)' }} role="alert">{error}</div> : null}
        {!error && missing ? (
          <div className="text-xs opacity-80" data-testid="endpoint-missing">
            {missing}
          </div>
        ) : null}
        <div className="flex items-center">
          {initialEndpoint ? (
            <Button size="small" color="error" disabled={busy !== null} onClick={() => void clear()}>{t('清除配置', 'Clear Config', '設定をクリア')}</Button>
          ) : null}
          <span className="flex-1" />
          <Button variant="contained" size="small" disableElevation disabled={busy !== null || missing !== null} onClick={() => void save()}>
            {busy === 'save' ? <><CircularProgress size={12} sx={{ mr: 1 }} color="inherit" />{t('正在保存...', 'Saving...', '保存中...')}</> : t('保存', 'Save', '保存')}
          </Button>
        </div>
      </div>
    </Dialog>
  );
}
