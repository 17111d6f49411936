// The MCP install form's rules: the form as an install request, and a pasted configuration
// (an install payload, one server object or an `mcpServers` wrapper) read field by field into
// the form, so that nothing malformed reaches the core.
import type { McpInstallRequest } from '../app/clients/mcp';

export type McpFormTransport = 'streamable_http' | 'stdio';

export interface McpInstallForm {
  transport: McpFormTransport;
  name: string;
  url: string;
  bearerToken: string;
  headersText: string;
  command: string;
  argsText: string;
  envText: string;
  cwd: string;
}

export const EMPTY_MCP_FORM: McpInstallForm = {
  transport: 'streamable_http',
  name: '',
  url: '',
  bearerToken: '',
  headersText: '',
  command: '',
  argsText: '',
  envText: '',
  cwd: '',
};

/** `Key<sep>Value` lines as a map; a line without a usable key and value fails with "Invalid line: …". */
export function parseKeyValueLines(text: string, separator: ':' | '='): Record<string, string> | undefined {
  let out: Record<string, string> | undefined;
  for (const raw of text.split(/\r?\n/)) {
    const line = raw.trim();
    if (line === '') continue;
    const at = line.indexOf(separator);
    const key = at > 0 ? line.slice(0, at).trim() : '';
    const value = at > 0 ? line.slice(at + 1).trim() : '';
    if (key === '' || value === '') throw new Error(`Invalid line: ${line}`);
    (out ??= {})[key] = value;
  }
  return out;
}

const blankToUndefined = (value: string) => (value.trim() === '' ? undefined : value.trim());

export function mcpFormToRequest(form: McpInstallForm): McpInstallRequest {
  if (form.transport === 'streamable_http') {
    return {
      name: form.name.trim(),
      transport: 'streamable_http',
      url: form.url.trim(),
      bearer_token: blankToUndefined(form.bearerToken),
      headers: parseKeyValueLines(form.headersText, ':'),
    };
  }
  return {
    name: form.name.trim(),
    transport: 'stdio',
    launcher: 'command',
    command: form.command.trim(),
    args: form.argsText.split(/\r?\n/).map((a) => a.trim()).filter((a) => a !== ''),
    env: parseKeyValueLines(form.envText, '='),
    cwd: blankToUndefined(form.cwd),
  };
}

export function mcpAskAgentPrompt(form: McpInstallForm): string {
  const lines: string[] = [];
  const name = form.name.trim();
  if (form.transport === 'streamable_http') {
    lines.push('Help me install a Streamable HTTP MCP. Please confirm what information is still missing and generate a config I can install directly.');
    if (name) lines.push(`Server name: ${name}`);
    if (form.url.trim()) lines.push(`URL: ${form.url.trim()}`);
  } else {
    lines.push('Help me install a STDIO MCP. Please confirm whether the command looks right and generate a config I can install directly.');
    if (name) lines.push(`Server name: ${name}`);
    if (form.command.trim()) lines.push(`Command: ${form.command.trim()}`);
    const args = form.argsText.split(/\r?\n/).map((a) => a.trim()).filter((a) => a !== '');
    if (args.length > 0) lines.push(`Args: ${args.join(' ')}`);
  }
  return lines.join('\n');
}

// ---- pasted configuration ----------------------------------------------------------------------

type Json = Record<string, unknown>;
const isObject = (v: unknown): v is Json => typeof v === 'object' && v !== null && !Array.isArray(v);
const fieldError = (field: string, tail: string) => new Error(`MCP config field \`${field}\` ${tail}`);

const RETIRED_FIELDS = ['runtime_binding', 'runtimeBinding', 'workspace_path', 'workspacePath', 'python_packages', 'pythonPackages', 'python_version', 'pythonVersion'];

/** Text, numbers and booleans as text; blank text is absent; anything else fails. */
function scalar(value: unknown, field: string): string | undefined {
  if (value === undefined || value === null) return undefined;
  if (typeof value === 'string') return value.trim() === '' ? undefined : value;
  if (typeof value === 'number' || typeof value === 'boolean') return String(value);
  throw fieldError(field, 'must be a string, number, or boolean.');
}

function scalarMap(value: unknown, field: string): Record<string, string> | undefined {
  if (value === undefined || value === null) return undefined;
  if (!isObject(value)) throw fieldError(field, 'must be an object.');
  const out: Record<string, string> = {};
  for (const [key, v] of Object.entries(value)) {
    if (key.trim() === '') throw fieldError(field, 'contains an empty key.');
    const text = scalar(v, `${field}.${key}`);
    if (text !== undefined) out[key] = text;
  }
  return out;
}

function scalarList(value: unknown, field: string): string[] {
  if (value === undefined || value === null) return [];
  if (!Array.isArray(value)) throw fieldError(field, 'must be an array.');
  return value.flatMap((v, i) => {
    const text = scalar(v, `${field}[${i}]`);
    return text === undefined ? [] : [text];
  });
}

const pick = (config: Json, ...keys: string[]) => keys.map((k) => config[k]).find((v) => v !== undefined);

/** The form filled from a pasted configuration; fails with the message the form shows. */
export function parseMcpConfigJson(text: string, formName: string): McpInstallForm {
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch (error) {
    throw new Error(`Invalid MCP config JSON: ${error instanceof Error ? error.message : String(error)}`);
  }
  if (!isObject(parsed)) throw new Error('MCP config JSON must be an object.');
  const typedName = formName.trim();
  let config: Json = parsed;
  let wrapperKey: string | undefined;
  if (isObject(parsed.mcpServers)) {
    const entries = Object.entries(parsed.mcpServers).filter((e): e is [string, Json] => isObject(e[1]));
    if (entries.length === 0) throw new Error('`mcpServers` must contain at least one server object.');
    const multiple = () => new Error(`MCP config contains multiple servers. Set Server Name to one of: ${entries.map(([k]) => k).join(', ')}`);
    let chosen: [string, Json] | undefined;
    if (typedName) chosen = entries.find(([k]) => k === typedName);
    else if (entries.length === 1) chosen = entries[0];
    if (!chosen) throw multiple();
    [wrapperKey, config] = chosen;
  }
  const name = typedName || scalar(config.name, 'name')?.trim() || wrapperKey;
  if (!name) throw new Error('MCP server name is required. Fill the Server Name field or include `name` in JSON.');
  for (const field of RETIRED_FIELDS) {
    if (field in config) throw fieldError(field, 'is no longer supported. Halvet no longer manages Python runtimes for MCP servers.');
  }
  const kind = (scalar(pick(config, 'transport', 'type'), 'transport') ?? '').toLowerCase();
  const url = scalar(config.url, 'url');
  const command = scalar(config.command, 'command');
  const launcher = (scalar(config.launcher, 'launcher') ?? '').toLowerCase();
  const pkg = scalar(config.package, 'package');
  const isHttp = !!url || ['streamable_http', 'streamable-http', 'http'].includes(kind);
  const isStdio = !!command || (launcher === 'npx' && !!pkg) || kind === 'stdio';
  if (isHttp && isStdio) throw new Error('MCP config transport is ambiguous. Provide either HTTP fields or STDIO fields.');
  if (!isHttp && !isStdio) throw new Error('Unable to detect MCP transport. Provide `url`, `command`, or `transport`.');
  const lines = (map: Record<string, string> | undefined, sep: string) => Object.entries(map ?? {}).map(([k, v]) => `${k}${sep}${v}`).join('\n');
  if (isHttp) {
    if (!url) throw fieldError('url', 'is required.');
    const provider = scalar(pick(config, 'credential_provider', 'credentialProvider'), 'credential_provider');
    if (provider !== undefined && provider !== 'lumetra_access_key') throw fieldError('credential_provider', `must be \`lumetra_access_key\`.`);
    return {
      ...EMPTY_MCP_FORM,
      transport: 'streamable_http',
      name,
      url,
      bearerToken: scalar(pick(config, 'bearer_token', 'bearerToken'), 'bearer_token') ?? '',
      headersText: lines(scalarMap(config.headers, 'headers'), ': '),
    };
  }
  const args = scalarList(config.args, 'args');
  let finalCommand: string;
  let finalArgs: string[];
  if (launcher === 'npx' && pkg) {
    finalCommand = 'npx';
    finalArgs = ['-y', pkg, ...args];
  } else {
    if (!command) throw fieldError('command', 'is required.');
    finalCommand = command;
    finalArgs = args;
  }
  return {
    ...EMPTY_MCP_FORM,
    transport: 'stdio',
    name,
    command: finalCommand,
    argsText: finalArgs.join('\n'),
    envText: lines(scalarMap(config.env, 'env'), '='),
    cwd: scalar(config.cwd, 'cwd') ?? '',
  };
}
