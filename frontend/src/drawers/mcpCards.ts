// What the MCP servers drawer shows of each server: its group, transport, meta line,
// description, status, last check and last error, and the two sections of cards.
import { errorMessageOf, mcpGatewayErrorText } from '../shared/errors';
import type { UiLanguage } from '../shared/language';
import type { McpServerItem } from '../app/clients/mcp';

export type McpGroup = 'official' | 'user';

const USER_SOURCES = new Set(['user', 'workspace', 'custom', 'local']);

export const mcpGroup = (server: Pick<McpServerItem, 'source'>): McpGroup => (USER_SOURCES.has(server.source.trim().toLowerCase()) ? 'user' : 'official');

export const MCP_GROUP_LABELS: Record<McpGroup, string> = { official: 'Official', user: 'User' };

function bareTransportText(transport: string): string {
  if (transport === 'streamable_http') return 'Streamable HTTP';
  if (transport === 'stdio') return 'STDIO';
  return transport;
}

export function mcpTransportText(server: Pick<McpServerItem, 'transport' | 'launcher'>): string {
  const bare = bareTransportText(server.transport);
  if (server.transport !== 'stdio') return bare;
  if (server.launcher === 'npx') return `${bare} · NPX`;
  if (server.launcher === 'command') return `${bare} · Command`;
  return bare;
}

export const mcpMetaText = (server: Pick<McpServerItem, 'source' | 'tool_count'>): string =>
  `${MCP_GROUP_LABELS[mcpGroup(server)]} · ${server.tool_count} tools`;

export function mcpStatusText(status: string): string {
  if (status === 'active') return 'Status: enabled';
  if (status === 'disabled') return 'Status: disabled';
  if (status === 'partial') return 'Status: partially enabled';
  return `Status: ${status}`;
}

/** "Last checked: " and the time without fractional seconds or zone; null when never checked. */
export function mcpLastChecked(lastCheckedAt: string | null | undefined): string | null {
  const value = (lastCheckedAt ?? '').trim();
  if (value === '') return null;
  return `Last checked: ${value.replace(/(\d{2}:\d{2}:\d{2})(?:\.\d+)?(?:Z|[+-]\d{2}:?\d{2})?$/, '$1')}`;
}

const blankDescription = (text: string | null | undefined) => {
  const t = (text ?? '').trim();
  return t === '' || t === '-' || t === '—' ? '' : t;
};

/** The first non-empty line without its heading marks. */
const firstLine = (text: string) => (text.split(/\r?\n/).find((l) => l.trim() !== '') ?? '').trim().replace(/^#+\s*/, '');

const withFeature = (text: string) => (text === '-' || text.startsWith('Feature: ') ? text : `Feature: ${text}`);

export interface McpDescription {
  text: string;
  title: string;
}

export function mcpDescription(server: Pick<McpServerItem, 'description' | 'transport' | 'launcher' | 'tools'>, language: UiLanguage): McpDescription {
  const own = blankDescription(server.description);
  const lower = own.toLowerCase();
  const bare = bareTransportText(server.transport).toLowerCase();
  const raw = server.transport.toLowerCase();
  const generic = [`${raw} transport`, `${raw} server`, `${bare} transport`, `${bare} server`].includes(lower);
  if (own !== '' && !generic) return { text: withFeature(firstLine(own)), title: withFeature(own) };
  const texts: string[] = [];
  for (const tool of server.tools) {
    const t = blankDescription(tool.description) || tool.name.trim();
    if (t !== '' && !texts.includes(t)) texts.push(t);
    if (texts.length === 2) break;
  }
  if (texts.length === 0) return { text: '-', title: '-' };
  const joiner = language === 'en' ? ', ' : '、';
  return { text: withFeature(texts.map(firstLine).join(joiner)), title: withFeature(texts.join('\n\n')) };
}

/** The line shown for a server's last error or a failed action's error. */
export function mcpErrorText(error: unknown, language: UiLanguage): string {
  const text = errorMessageOf(error).trim();
  const gateway = mcpGatewayErrorText(text, language);
  if (gateway !== undefined) return gateway;
  if (text.includes('MCP_AUTH_REQUIRED')) return 'Sign in to your Lumetra account or configure a Lumetra API Key to use this MCP.';
  if (/initialize response missing result/i.test(text)) {
    return 'MCP initialization failed: the server response is missing result. Check compatibility, URL, or transport.';
  }
  return text;
}

/** A failed action's line: the mapped text, the raw text in English, else the fallback. */
export function mcpActionError(error: unknown, language: UiLanguage, fallback: string): string {
  const raw = errorMessageOf(error).trim();
  if (raw === '') return fallback;
  const mapped = mcpErrorText(error, language);
  return mapped !== raw || language === 'en' ? mapped : fallback;
}

export interface McpSection {
  group: McpGroup;
  title: string;
  servers: McpServerItem[];
}

/** "Official" (pinned first, each part in the core's order), then "User"; empty sections left out. */
export function mcpSections(servers: readonly McpServerItem[]): McpSection[] {
  const official = servers.filter((s) => mcpGroup(s) === 'official');
  const sections: McpSection[] = [
    { group: 'official', title: MCP_GROUP_LABELS.official, servers: [...official.filter((s) => s.pinned), ...official.filter((s) => !s.pinned)] },
    { group: 'user', title: MCP_GROUP_LABELS.user, servers: servers.filter((s) => mcpGroup(s) === 'user') },
  ];
  return sections.filter((s) => s.servers.length > 0);
}
