// The MCP server client: configured servers and their tools. Install requests are checked
// before anything is sent; answers are validated. Every call goes through the sign-in
// retry, because servers may use the signed-in user's credentials.
import { z } from '../../shared/schemaConfig';
import { desktopOnlyError, invokeCommand, isDesktopRuntime } from '../../shared/commands';
import { withAuthRetry } from './auth';
import { checkName, count } from './operationChecks';
import { readText, requireText, validate } from './scheduler';

const FEATURE = 'MCP management';
const INSTALL = 'MCP install request';
const RESERVED_HEADERS = new Set(['accept', 'content-type', 'mcp-session-id', 'mcp-protocol-version']);

export const mcpServerToolSchema = z.object({
  name: z.string(),
  original_name: z.string(),
  description: z.string(),
  status: z.string(),
  can_use: z.boolean(),
});

export const mcpServerItemSchema = z.object({
  name: z.string(),
  source: z.string(),
  transport: z.string(),
  launcher: readText,
  description: z.string(),
  status: z.string(),
  enabled: z.boolean(),
  can_delete: z.boolean(),
  pinned: z.boolean().nullish().transform((v) => v ?? false),
  tool_count: count,
  last_checked_at: readText,
  last_error: readText,
  // The sidebar's list rows carry no tools (the core lists them with `sidebar_list_mcp_tools`).
  tools: z.array(mcpServerToolSchema).nullish().transform((v) => v ?? []),
});
export type McpServerItem = z.infer<typeof mcpServerItemSchema>;

export const mcpToolItemSchema = z.object({
  name: z.string(),
  source: z.string(),
  description: z.string(),
  status: z.string(),
  can_use: z.boolean(),
  server_name: readText,
  original_name: readText,
});
export type McpToolItem = z.infer<typeof mcpToolItemSchema>;

const serversSchema = z.object({ servers: z.array(mcpServerItemSchema) });
const toolsSchema = z.object({ tools: z.array(mcpToolItemSchema) });
const deleteSchema = z.object({ ok: z.boolean() });
const suggestedNameSchema = z.object({ suggested_name: readText });

const stringMap = z.record(z.string(), z.string());
const installShape = z.discriminatedUnion('transport', [
  z.object({
    name: z.unknown(),
    transport: z.literal('streamable_http'),
    url: z.unknown(),
    bearer_token: z.string().nullish(),
    credential_provider: z.literal('lumetra_access_key').nullish(),
    headers: stringMap.nullish(),
  }),
  z.object({
    name: z.unknown(),
    transport: z.literal('stdio'),
    launcher: z.enum(['npx', 'command']).nullish(),
    package: z.unknown().optional(),
    command: z.unknown().optional(),
    args: z.array(z.string()).nullish(),
    env: stringMap.nullish(),
    cwd: z.string().nullish(),
  }),
]);

export type McpInstallRequest = z.input<typeof installShape>;

const fail = (label: string, message: string): never => {
  throw new Error(`Invalid ${label}: ${message}`);
};

/** The install request as the core receives it, or an error naming the first problem. */
export function checkMcpInstallRequest(input: unknown): Record<string, unknown> {
  const raw = validate(installShape, input, INSTALL);
  const name = checkName(raw.name, `${INSTALL}.name`);
  if (raw.transport === 'streamable_http') {
    const url = requireText(raw.url, `${INSTALL}.url`);
    try {
      new URL(url);
    } catch (error) {
      fail(`${INSTALL}.url`, error instanceof Error ? error.message : String(error));
    }
    const bearer = raw.bearer_token && raw.bearer_token.trim() !== '' ? raw.bearer_token.trim() : undefined;
    const provider = raw.credential_provider ?? undefined;
    if (bearer && provider) fail(INSTALL, 'use bearer_token or credential_provider, not both');
    let headers: Record<string, string> | undefined;
    for (const [given, rawValue] of Object.entries(raw.headers ?? {})) {
      const key = given.trim().toLowerCase();
      const value = rawValue.trim();
      if (key === '') fail(`${INSTALL}.headers`, 'header name must not be empty');
      if (value === '') fail(`${INSTALL}.headers`, `header value must not be empty (${given})`);
      if (RESERVED_HEADERS.has(key)) fail(`${INSTALL}.headers`, `reserved header is not allowed (${given})`);
      if (key === 'authorization' && (bearer || provider)) {
        fail(`${INSTALL}.headers`, 'use one of bearer_token, credential_provider, or Authorization header');
      }
      (headers ??= {})[key] = value;
    }
    return { name, transport: raw.transport, url, bearer_token: bearer, credential_provider: provider, headers };
  }
  const launcher = raw.launcher ?? 'command';
  const args = (raw.args ?? []).map((a) => a.trim()).filter((a) => a !== '');
  let env: Record<string, string> | undefined;
  for (const [given, value] of Object.entries(raw.env ?? {})) {
    const key = given.trim();
    if (key === '') fail(`${INSTALL}.env`, 'env key must not be empty');
    (env ??= {})[key] = value;
  }
  const cwd = raw.cwd && raw.cwd.trim() !== '' ? raw.cwd.trim() : undefined;
  const common = { args: args.length > 0 ? args : undefined, env, cwd };
  if (launcher === 'npx') {
    return { name, transport: 'stdio', launcher, package: requireText(raw.package, `${INSTALL}.package`), ...common };
  }
  return { name, transport: 'stdio', launcher, command: requireText(raw.command, `${INSTALL}.command`), ...common };
}

function requireDesktop(): void {
  if (!isDesktopRuntime()) throw desktopOnlyError(FEATURE);
}

async function call<T>(schema: z.ZodType<T>, label: string, command: string, args?: Record<string, unknown>): Promise<T> {
  const answer = await withAuthRetry(() => invokeCommand(command, args));
  return validate(schema, answer, label);
}

async function listServers(command: string): Promise<{ servers: McpServerItem[] }> {
  if (!isDesktopRuntime()) return { servers: [] };
  return call(serversSchema, 'MCP servers response', command);
}

export const listMcpServers = () => listServers('sidebar_list_mcp_servers');
export const refreshMcpServers = () => listServers('sidebar_refresh_mcp_servers');
export const refreshCredentialProviderMcpServers = () => listServers('sidebar_refresh_credential_provider_mcp_servers');

export async function listMcpTools(): Promise<{ tools: McpToolItem[] }> {
  if (!isDesktopRuntime()) return { tools: [] };
  return call(toolsSchema, 'MCP tools response', 'sidebar_list_mcp_tools');
}

export async function installMcpServer(input: McpInstallRequest): Promise<McpServerItem> {
  const request = checkMcpInstallRequest(input);
  requireDesktop();
  return call(mcpServerItemSchema, 'MCP server item', 'sidebar_install_mcp_server', { request });
}

// Configured servers are named as the core lists them (the name rule applies to new servers only).
export async function setMcpServerEnabled(name: string, enabled: boolean): Promise<McpServerItem> {
  requireDesktop();
  return call(mcpServerItemSchema, 'MCP server item', 'sidebar_set_mcp_server_enabled', { name, enabled });
}

export async function deleteMcpServer(name: string): Promise<{ ok: boolean }> {
  requireDesktop();
  return call(deleteSchema, 'MCP delete response', 'sidebar_delete_mcp_server', { name });
}

export async function fetchMcpServerName(url: string, bearerToken?: string | null): Promise<{ suggested_name?: string | null }> {
  if (!isDesktopRuntime()) return { suggested_name: null };
  const token = bearerToken && bearerToken.trim() !== '' ? bearerToken.trim() : null;
  return call(suggestedNameSchema, 'MCP fetch server name response', 'sidebar_fetch_mcp_server_name', { url, bearerToken: token });
}
