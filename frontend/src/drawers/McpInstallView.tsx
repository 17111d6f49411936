// The MCP drawer's install view: a form for Streamable HTTP or STDIO, a pasted configuration
// that fills it, and a name suggested by the server when the URL field is left.
import { useRef, useState } from 'react';
import { fetchMcpServerName, installMcpServer } from '../app/clients/mcp';
import type { UiLanguage } from '../shared/language';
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
      setError(mcpActionError(failure, uiLanguage, 'Failed to install MCP server.'));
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
          Back
        </button>
      </div>
      <div role="group" aria-label="Transport" className="flex gap-2">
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
          <span className="flex-1">You can also paste a URL, command, or doc snippet in chat, and let the Agent choose the transport, complete the config, and validate it.</span>
          <button type="button" className="rounded border px-2 py-1" onClick={() => onAskAgent(mcpAskAgentPrompt(form))}>
            Ask Agent
          </button>
        </div>
      ) : null}
      <div className="font-semibold">Direct Setup</div>
      <div className="text-xs" style={{ color: 'var(--surface-text-muted)' }}>
        {http
          ? 'For Streamable HTTP, just fill in Server Name and URL. JSON is only for importing an existing config.'
          : 'For STDIO, fill in the command and args directly. Use JSON only if you already have an MCP config to import.'}
      </div>
      {http ? (
        <>
          <Field label="URL">
            <input className={inputClass} placeholder="https://example.com/mcp" value={form.url} onChange={(e) => set('url', e.target.value)} onBlur={() => void suggestName()} />
          </Field>
          <Field label="Server Name">
            <input className={inputClass} placeholder={fetchingName ? 'Fetching name…' : 'company_mcp'} disabled={fetchingName} value={form.name} onChange={(e) => set('name', e.target.value)} />
          </Field>
          <Field label="Bearer Token (Optional)">
            <input className={inputClass} type="password" autoComplete="off" placeholder="token" value={form.bearerToken} onChange={(e) => set('bearerToken', e.target.value)} />
          </Field>
          <Field label="Headers (`Key: Value` per line)">
            <textarea className={inputClass} rows={3} placeholder="X-Org-Id: demo" value={form.headersText} onChange={(e) => set('headersText', e.target.value)} />
          </Field>
        </>
      ) : (
        <>
          <Field label="Server Name">
            <input className={inputClass} placeholder="git_tools" value={form.name} onChange={(e) => set('name', e.target.value)} />
          </Field>
          <Field label="Command" hint="Use any executable command such as `npx`, `uvx`, or `node`.">
            <input className={inputClass} placeholder="npx" value={form.command} onChange={(e) => set('command', e.target.value)} />
          </Field>
          <Field label="Args (one per line)">
            <textarea className={inputClass} rows={3} placeholder={'-y\n@modelcontextprotocol/server-git\n--read-only'} value={form.argsText} onChange={(e) => set('argsText', e.target.value)} />
          </Field>
          <Field label="Env (`KEY=VALUE` per line)">
            <textarea className={inputClass} rows={2} placeholder="NODE_ENV=production" value={form.envText} onChange={(e) => set('envText', e.target.value)} />
          </Field>
          <Field label="Working Directory (Optional)">
            <input className={inputClass} placeholder="/path/to/project" value={form.cwd} onChange={(e) => set('cwd', e.target.value)} />
          </Field>
        </>
      )}
      <div className="flex items-center gap-2">
        <div className="flex-1">
          <div className="font-semibold">Import From JSON (Optional)</div>
          <div className="text-xs" style={{ color: 'var(--surface-text-muted)' }}>Paste an existing config JSON to autofill the form. You can skip this for normal installs.</div>
        </div>
        <button type="button" className="rounded border px-2 py-1" onClick={() => setJsonOpen((o) => !o)}>
          {jsonOpen ? 'Hide' : 'Show'}
        </button>
      </div>
      {jsonOpen ? (
        <div className="flex flex-col gap-1">
          <div className="flex items-center">
            <span className="flex-1 font-medium">JSON Config</span>
            <button type="button" className="rounded border px-2 py-1" disabled={jsonText.trim() === ''} onClick={fillFromJson}>
              Fill Form
            </button>
          </div>
          <textarea aria-label="JSON Config" className={inputClass} rows={5} placeholder={JSON_PLACEHOLDER[form.transport]} value={jsonText} onChange={(e) => setJsonText(e.target.value)} />
          <span className="text-xs" style={{ color: 'var(--surface-text-muted)' }}>Supports install payload JSON, a single server object, or an `mcpServers` wrapper.</span>
        </div>
      ) : null}
      {error ? (
        <p role="alert" className="m-0" style={{ color: 'var(--error-text)' }}>
          {error}
        </p>
      ) : null}
      <div className="flex justify-end gap-2">
        <button type="button" className="rounded border px-3 py-1" disabled={submitting} onClick={reset}>
          Reset
        </button>
        <button type="button" className="rounded border px-3 py-1 font-medium" disabled={submitting} onClick={() => void install()}>
          {submitting ? 'Installing...' : 'Install'}
        </button>
      </div>
    </div>
  );
}
