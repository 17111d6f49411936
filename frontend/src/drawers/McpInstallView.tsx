// The MCP drawer's install view: a form for Streamable HTTP or STDIO, a pasted configuration
// that fills it, and a name suggested by the server when the URL field is left.
import { useRef, useState } from 'react';
import { fetchMcpServerName, installMcpServer } from '../app/clients/mcp';
import { pickText3, type UiLanguage } from '../shared/language';
import { mcpActionError } from './mcpCards';
import { EMPTY_MCP_FORM, mcpAskAgentPrompt, mcpFormToRequest, parseMcpConfigJson, type McpFormTransport, type McpInstallForm } from './mcpInstallForm';

export interface McpInstallViewProps {
  uiLanguage: UiLanguage;
  onBack: () => void;
  onInstalled: () => void;
  onAskAgent?: (prompt: string) => void;
}

const JSON_PLACEHOLDER: Record<McpFormTransport, string> = {
  streamable_http: JSON.stringify({ name: 'company_mcp', transport: 'streamable_http', url: 'https://example.com/mcp', headers: { 'X-Org-Id': 'demo' } }, null, 2),
  stdio: JSON.stringify({ name: 'git_tools', transport: 'stdio', command: 'npx', args: ['-y', '@modelcontextprotocol/server-git'] }, null, 2),
};

function Field({ label, hint, children }: { label: string; hint?: string; children: React.ReactNode }) {
  return (
    <label className="flex flex-col gap-1">
      <span className="font-medium">{label}</span>
      {children}
      {hint ? <span className="text-xs" style={{ color: 'var(--surface-text-muted)' }}>{hint}</span> : null}
    </label>
  );
}

const inputClass = 'rounded border px-2 py-1';

export function McpInstallView({ uiLanguage, onBack, onInstalled, onAskAgent }: McpInstallViewProps) {
  const tx = (zh: string, en: string, ja: string) => pickText3(uiLanguage, zh, en, ja);
  const [form, setForm] = useState<McpInstallForm>(EMPTY_MCP_FORM);
  const [jsonOpen, setJsonOpen] = useState(false);
  const [jsonText, setJsonText] = useState('');
  const [error, setError] = useState('');
  const [submitting, setSubmitting] = useState(false);
  const [fetchingName, setFetchingName] = useState(false);
  const nameSeq = useRef(0);
  const formRef = useRef(form);
  formRef.current = form;
  const set = <K extends keyof McpInstallForm>(key: K, value: McpInstallForm[K]) => setForm((f) => ({ ...f, [key]: value }));

  const suggestName = async () => {
    const url = form.url.trim();
    if (url === '' || form.name.trim() !== '') return;
    try {
      new URL(url);
    } catch {
      return;
    }
    const seq = ++nameSeq.current;
    setFetchingName(true);
    try {
      const answer = await fetchMcpServerName(url, form.bearerToken.trim() || null);
      const suggested = answer.suggested_name;
      if (seq === nameSeq.current && suggested && formRef.current.name.trim() === '') setForm((f) => (f.name.trim() === '' ? { ...f, name: suggested } : f));
    } catch {
      // A server that cannot say its name leaves the field to the user.
    } finally {
      if (seq === nameSeq.current) setFetchingName(false);
    }
  };

  const reset = () => {
    setForm(EMPTY_MCP_FORM);
    setJsonOpen(false);
    setJsonText('');
    setError('');
  };

  const install = async () => {
    setSubmitting(true);
    setError('');
    try {
      await installMcpServer(mcpFormToRequest(form));
      reset();
      onInstalled();
    } catch (failure) {
      setError(mcpActionError(failure, uiLanguage, tx('安装 MCP 服务器失败。', 'Failed to install MCP server.', 'MCP サーバーをインストールできませんでした。')));
    } finally {
      setSubmitting(false);
    }
  };

  const fillFromJson = () => {
    try {
      setForm(parseMcpConfigJson(jsonText, form.name));
      setJsonOpen(false);
      setError('');
    } catch (failure) {
      setError(failure instanceof Error ? failure.message : String(failure));
    }
  };

  const http = form.transport === 'streamable_http';
  return (
    <div className="flex flex-col gap-3" data-testid="mcp-install">
      <div>
        <button type="button" className="rounded border px-2 py-1" onClick={onBack}>
          {tx('返回', 'Back', '戻る')}
        </button>
      </div>
      <div role="group" aria-label={tx('传输方式', 'Transport', '通信方式')} className="flex gap-2">
        {(['streamable_http', 'stdio'] as const).map((t) => (
          <button
            key={t}
            type="button"
            aria-pressed={form.transport === t}
            className="rounded border px-3 py-1"
            style={form.transport === t ? { background: 'var(--brand-base)', color: 'white' } : undefined}
            onClick={() => set('transport', t)}
          >
            {t === 'stdio' ? 'STDIO' : 'Streamable HTTP'}
          </button>
        ))}
      </div>
      {onAskAgent ? (
        <div className="flex items-center gap-2 rounded border p-2" style={{ borderColor: 'var(--surface-border)' }}>
          <span className="flex-1">{tx('也可以在对话中粘贴 URL、命令或文档片段，让助手选择传输方式、补全配置并校验。', 'You can also paste a URL, command, or doc snippet in chat, and let the Agent choose the transport, complete the config, and validate it.', 'チャットに URL、コマンド、ドキュメントの一部を貼り付けて、アシスタントに通信方式の選択、設定の補完、検証を任せることもできます。')}</span>
          <button type="button" className="rounded border px-2 py-1" onClick={() => onAskAgent(mcpAskAgentPrompt(form))}>
            {tx('询问助手', 'Ask Agent', 'アシスタントに頼む')}
          </button>
        </div>
      ) : null}
      <div className="font-semibold">{tx('直接配置', 'Direct Setup', '直接設定')}</div>
      <div className="text-xs" style={{ color: 'var(--surface-text-muted)' }}>
        {http
          ? tx('Streamable HTTP 只需填写服务器名称和 URL。JSON 仅用于导入已有配置。', 'For Streamable HTTP, just fill in Server Name and URL. JSON is only for importing an existing config.', 'Streamable HTTP ではサーバー名と URL を入力するだけです。JSON は既存の設定を取り込むときだけ使います。')
          : tx('STDIO 请直接填写命令和参数。只有已有 MCP 配置要导入时才使用 JSON。', 'For STDIO, fill in the command and args directly. Use JSON only if you already have an MCP config to import.', 'STDIO ではコマンドと引数を直接入力します。取り込む MCP の設定がある場合だけ JSON を使います。')}
      </div>
      {http ? (
        <>
          <Field label="URL">
            <input className={inputClass} placeholder="https://example.com/mcp" value={form.url} onChange={(e) => set('url', e.target.value)} onBlur={() => void suggestName()} />
          </Field>
          <Field label={tx('服务器名称', 'Server Name', 'サーバー名')}>
            <input className={inputClass} placeholder={fetchingName ? tx('正在获取名称…', 'Fetching name…', '名前を取得中…') : 'company_mcp'} disabled={fetchingName} value={form.name} onChange={(e) => set('name', e.target.value)} />
          </Field>
          <Field label={tx('Bearer Token（可选）', 'Bearer Token (Optional)', 'Bearer Token（任意）')}>
            <input className={inputClass} type="password" autoComplete="off" placeholder="token" value={form.bearerToken} onChange={(e) => set('bearerToken', e.target.value)} />
          </Field>
          <Field label={tx('请求头（每行一个 `Key: Value`）', 'Headers (`Key: Value` per line)', 'ヘッダー（1 行に 1 つ `Key: Value`）')}>
            <textarea className={inputClass} rows={3} placeholder="X-Org-Id: demo" value={form.headersText} onChange={(e) => set('headersText', e.target.value)} />
          </Field>
        </>
      ) : (
        <>
          <Field label={tx('服务器名称', 'Server Name', 'サーバー名')}>
            <input className={inputClass} placeholder="git_tools" value={form.name} onChange={(e) => set('name', e.target.value)} />
          </Field>
          <Field label={tx('命令', 'Command', 'コマンド')} hint={tx('可使用任何可执行命令，例如 `npx`、`uvx` 或 `node`。', 'Use any executable command such as `npx`, `uvx`, or `node`.', '`npx`、`uvx`、`node` など、実行できるコマンドを使えます。')}>
            <input className={inputClass} placeholder="npx" value={form.command} onChange={(e) => set('command', e.target.value)} />
          </Field>
          <Field label={tx('参数（每行一个）', 'Args (one per line)', '引数（1 行に 1 つ）')}>
            <textarea className={inputClass} rows={3} placeholder={'-y\n@modelcontextprotocol/server-git\n--read-only'} value={form.argsText} onChange={(e) => set('argsText', e.target.value)} />
          </Field>
          <Field label={tx('环境变量（每行一个 `KEY=VALUE`）', 'Env (`KEY=VALUE` per line)', '環境変数（1 行に 1 つ `KEY=VALUE`）')}>
            <textarea className={inputClass} rows={2} placeholder="NODE_ENV=production" value={form.envText} onChange={(e) => set('envText', e.target.value)} />
          </Field>
          <Field label={tx('工作目录（可选）', 'Working Directory (Optional)', '作業フォルダー（任意）')}>
            <input className={inputClass} placeholder="/path/to/project" value={form.cwd} onChange={(e) => set('cwd', e.target.value)} />
          </Field>
        </>
      )}
      <div className="flex items-center gap-2">
        <div className="flex-1">
          <div className="font-semibold">{tx('从 JSON 导入（可选）', 'Import From JSON (Optional)', 'JSON から取り込む（任意）')}</div>
          <div className="text-xs" style={{ color: 'var(--surface-text-muted)' }}>{tx('粘贴已有的 JSON 配置以自动填写表单。一般安装可跳过此步。', 'Paste an existing config JSON to autofill the form. You can skip this for normal installs.', '既存の JSON 設定を貼り付けるとフォームに自動で入力されます。通常のインストールでは不要です。')}</div>
        </div>
        <button type="button" className="rounded border px-2 py-1" onClick={() => setJsonOpen((o) => !o)}>
          {jsonOpen ? tx('隐藏', 'Hide', '隠す') : tx('显示', 'Show', '表示')}
        </button>
      </div>
      {jsonOpen ? (
        <div className="flex flex-col gap-1">
          <div className="flex items-center">
            <span className="flex-1 font-medium">{tx('JSON 配置', 'JSON Config', 'JSON 設定')}</span>
            <button type="button" className="rounded border px-2 py-1" disabled={jsonText.trim() === ''} onClick={fillFromJson}>
              {tx('填写表单', 'Fill Form', 'フォームに入力')}
            </button>
          </div>
          <textarea aria-label={tx('JSON 配置', 'JSON Config', 'JSON 設定')} className={inputClass} rows={5} placeholder={JSON_PLACEHOLDER[form.transport]} value={jsonText} onChange={(e) => setJsonText(e.target.value)} />
          <span className="text-xs" style={{ color: 'var(--surface-text-muted)' }}>{tx('支持安装用 JSON、单个服务器对象或 `mcpServers` 包装。', 'Supports install payload JSON, a single server object, or an `mcpServers` wrapper.', 'インストール用の JSON、単一のサーバーオブジェクト、`mcpServers` で包んだ形式に対応しています。')}</span>
        </div>
      ) : null}
      {error ? (
        <p role="alert" className="m-0" style={{ color: 'var(--error-text)' }}>
          {error}
        </p>
      ) : null}
      <div className="flex justify-end gap-2">
        <button type="button" className="rounded border px-3 py-1" disabled={submitting} onClick={reset}>
          {tx('重置', 'Reset', 'リセット')}
        </button>
        <button type="button" className="rounded border px-3 py-1 font-medium" disabled={submitting} onClick={() => void install()}>
          {submitting ? tx('正在安装...', 'Installing...', 'インストール中...') : tx('安装', 'Install', 'インストール')}
        </button>
      </div>
    </div>
  );
}
