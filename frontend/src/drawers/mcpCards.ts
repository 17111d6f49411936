// What the MCP servers drawer shows of each server: its group, transport, meta line,
// description, status, last check and last error, and the two sections of cards.
import { errorMessageOf, mcpGatewayErrorText } from '../shared/errors';
import { pickText3, type UiLanguage } from '../shared/language';
import type { McpServerItem } from '../app/clients/mcp';

export type McpGroup = 'official' | 'user';

const USER_SOURCES = new Set(['user', 'workspace', 'custom', 'local']);

export const mcpGroup = (server: Pick<McpServerItem, 'source'>): McpGroup => (USER_SOURCES.has(server.source.trim().toLowerCase()) ? 'user' : 'official');

export const MCP_GROUP_LABELS: Record<McpGroup, readonly [zh: string, en: string, ja: string]> = { official: ['官方', 'Official', '公式'], user: ['用户', 'User', 'ユーザー'] };
const groupLabel = (group: McpGroup, language: UiLanguage) => pickText3(language, ...MCP_GROUP_LABELS[group]);

function bareTransportText(transport: string): string {
  if (transport === 'streamable_http') return 'Streamable HTTP';
  if (transport === 'stdio') return 'STDIO';
  return transport;
}

export function mcpTransportText(server: Pick<McpServerItem, 'transport' | 'launcher'>, language: UiLanguage = 'en'): string {
  const bare = bareTransportText(server.transport);
  if (server.transport !== 'stdio') return bare;
  if (server.launcher === 'npx') return `${bare} · NPX`;
  if (server.launcher === 'command') return `${bare} · ${pickText3(language, '命令', 'Command', 'コマンド')}`;
  return bare;
}

export const mcpMetaText = (server: Pick<McpServerItem, 'source' | 'tool_count'>, language: UiLanguage = 'en'): string =>
  `${groupLabel(mcpGroup(server), language)} · ${pickText3(language, `${server.tool_count} 个工具`, `${server.tool_count} ${server.tool_count === 1 ? 'tool' : 'tools'}`, `ツール ${server.tool_count} 個`)}`;

export function mcpStatusText(status: string, language: UiLanguage = 'en'): string {
  const t = (zh: string, en: string, ja: string) => pickText3(language, zh, en, ja);
  const shown = status === 'active' ? t('已启用', 'enabled', '有効') : status === 'disabled' ? t('已停用', 'disabled', '無効') : status === 'partial' ? t('部分启用', 'partially enabled', '一部有効') : status;
  return `${t('状态', 'Status', '状態')}: ${shown}`;
}

/** "Last checked: " and the time without fractional seconds or zone; null when never checked. */
export function mcpLastChecked(lastCheckedAt: string | null | undefined, language: UiLanguage = 'en'): string | null {
  const value = (lastCheckedAt ?? '').trim();
  if (value === '') return null;
  return `${pickText3(language, '上次检查', 'Last checked', '最終確認')}: ${value.replace(/(\d{2}:\d{2}:\d{2})(?:\.\d+)?(?:Z|[+-]\d{2}:?\d{2})?$/, '$1')}`;
}

const blankDescription = (text: string | null | undefined) => {
  const t = (text ?? '').trim();
  return t === '' || t === '-' || t === '—' ? '' : t;
};

/** The first non-empty line without its heading marks. */
const firstLine = (text: string) => (text.split(/\r?\n/).find((l) => l.trim() !== '') ?? '').trim().replace(/^#+\s*/, '');

const FEATURE: Record<UiLanguage, string> = { zh: '功能：', en: 'Feature: ', ja: '機能：' };
const withFeature = (text: string, language: UiLanguage) => (text === '-' || text.startsWith(FEATURE[language]) ? text : `${FEATURE[language]}${text}`);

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
  if (own !== '' && !generic) return { text: withFeature(firstLine(own), language), title: withFeature(own, language) };
  const texts: string[] = [];
  for (const tool of server.tools) {
    const t = blankDescription(tool.description) || tool.name.trim();
    if (t !== '' && !texts.includes(t)) texts.push(t);
    if (texts.length === 2) break;
  }
  if (texts.length === 0) return { text: '-', title: '-' };
  const joiner = language === 'en' ? ', ' : '、';
  return { text: withFeature(texts.map(firstLine).join(joiner), language), title: withFeature(texts.join('\n\n'), language) };
}

/** The line shown for a server's last error or a failed action's error. */
export function mcpErrorText(error: unknown, language: UiLanguage): string {
  const text = errorMessageOf(error).trim();
  const gateway = mcpGatewayErrorText(text, language);
  if (gateway !== undefined) return gateway;
  if (text.includes('MCP_AUTH_REQUIRED')) return pickText3(language, '请登录 Lumetra 账号或配置 Lumetra API Key 后使用此 MCP。', 'Sign in to your Lumetra account or configure a Lumetra API Key to use this MCP.', 'この MCP を使うには Lumetra アカウントにサインインするか、Lumetra API Key を設定してください。');
  if (/initialize response missing result/i.test(text)) {
    return pickText3(language, 'MCP 初始化失败：服务器响应缺少 result。请检查兼容性、URL 或传输方式。', 'MCP initialization failed: the server response is missing result. Check compatibility, URL, or transport.', 'MCP の初期化に失敗しました：サーバーの応答に result がありません。互換性、URL、通信方式を確認してください。');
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
export function mcpSections(servers: readonly McpServerItem[], language: UiLanguage = 'en'): McpSection[] {
  const official = servers.filter((s) => mcpGroup(s) === 'official');
  const sections: McpSection[] = [
    { group: 'official', title: groupLabel('official', language), servers: [...official.filter((s) => s.pinned), ...official.filter((s) => !s.pinned)] },
    { group: 'user', title: groupLabel('user', language), servers: servers.filter((s) => mcpGroup(s) === 'user') },
  ];
  return sections.filter((s) => s.servers.length > 0);
}
