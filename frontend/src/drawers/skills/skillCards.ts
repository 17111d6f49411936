// The skills catalogue's view model: installed and hub skills as one sorted list of cards,
// the filters, the subtitle, and the small rules of the detail view (which file opens first,
// the front matter block that the Markdown preview leaves out).
import type { HubSkillItem, SnapshotSkillItem, SnapshotSkillSummary } from '../../app/clients/controlPlane';
import type { SkillFileNode } from '../../app/clients/skills';
import { ALIAS_CHARS_MESSAGE, ALIAS_LENGTH_MESSAGE, checkAlias } from '../../app/clients/operationChecks';
import { pickText3, type UiLanguage } from '../../shared/language';

export type SkillGroup = 'official' | 'user';
export type SkillFilter = 'all' | SkillGroup;
export type CardStatus = 'not_installed' | 'installed_enabled' | 'installed_disabled';

export interface SkillCard {
  id: string;
  kind: 'local' | 'hub';
  name: string;
  hubId?: string;
  displayName: string;
  description: string;
  group: SkillGroup;
  chip: string;
  status: CardStatus;
  statusText: string;
  installLabel: string | null;
  hasDetail: boolean;
  hasToggle: boolean;
  /** The installed skill behind the card, when there is one. */
  local: SnapshotSkillItem | null;
  hub: HubSkillItem | null;
  menu: SkillMenuAction[];
}

export type SkillMenuAction = 'edit_in_chat' | 'edit_alias' | 'export' | 'share' | 'delete';

const USER_SOURCES = new Set(['user', 'package', 'workspace', 'custom', 'local']);

export function skillSourceGroup(source: string): SkillGroup {
  return USER_SOURCES.has(source.trim().toLowerCase()) ? 'user' : 'official';
}

const officialText = (language: UiLanguage) => pickText3(language, '官方', 'Official', '公式');
const userText = (language: UiLanguage) => pickText3(language, '用户自定义', 'User customized', 'ユーザー作成');

export function skillSourceChip(source: string, language: UiLanguage): string {
  const s = source.trim().toLowerCase();
  if (s === 'official' || s === 'hub') return officialText(language);
  if (s === 'package') return pickText3(language, '导入的技能包', 'Imported package', '取り込んだパッケージ');
  return skillSourceGroup(s) === 'user' ? userText(language) : officialText(language);
}

const enabledText = (language: UiLanguage) => pickText3(language, '已启用', 'Enabled', '有効');
const disabledText = (language: UiLanguage) => pickText3(language, '已停用', 'Disabled', '無効');

export function skillDisplayName(name: string, alias: string | null | undefined): string {
  const trimmed = (alias ?? '').trim();
  return trimmed ? `${name} (${trimmed})` : name;
}

function localCard(skill: SnapshotSkillItem, language: UiLanguage): SkillCard {
  const group = skillSourceGroup(skill.source);
  const enabled = skill.status !== 'disabled';
  const menu: SkillMenuAction[] = ['edit_in_chat', 'edit_alias'];
  if (skill.can_export) menu.push('export');
  if (skill.can_export && group === 'user') menu.push('share');
  if (skill.can_delete) menu.push('delete');
  return {
    id: `skill:${skill.name}`,
    kind: 'local',
    name: skill.name,
    displayName: skillDisplayName(skill.name, skill.alias),
    description: skill.description,
    group,
    chip: skillSourceChip(skill.source, language),
    status: enabled ? 'installed_enabled' : 'installed_disabled',
    statusText: enabled ? enabledText(language) : disabledText(language),
    installLabel: null,
    hasDetail: true,
    hasToggle: true,
    local: skill,
    hub: null,
    menu,
  };
}

function hubCard(hub: HubSkillItem, installed: SnapshotSkillItem | undefined, language: UiLanguage): SkillCard {
  const isInstalled = hub.install_status !== 'not_installed';
  const statusText = hub.update_available
    ? pickText3(language, '有可用更新', 'Update available', '更新があります')
    : hub.install_status === 'not_installed'
      ? pickText3(language, '未安装', 'Not installed', '未インストール')
      : hub.install_status === 'installed_enabled'
        ? enabledText(language)
        : disabledText(language);
  const menu: SkillMenuAction[] = [];
  if (isInstalled || (hub.update_available && hub.can_delete)) {
    menu.push('edit_in_chat');
    if (isInstalled) menu.push('edit_alias');
    if (hub.can_delete) menu.push('delete');
  }
  return {
    id: `hub:${hub.id}`,
    kind: 'hub',
    name: hub.name,
    hubId: hub.id,
    displayName: skillDisplayName(hub.name, isInstalled ? installed?.alias : ''),
    description: hub.description,
    group: 'official',
    chip: skillSourceChip(hub.source.trim() === '' ? 'official' : hub.source, language),
    status: hub.install_status,
    statusText,
    installLabel: !isInstalled || hub.update_available ? (hub.update_available ? pickText3(language, '更新', 'Update', '更新') : pickText3(language, '安装', 'Install', 'インストール')) : null,
    hasDetail: isInstalled,
    hasToggle: isInstalled,
    local: installed ?? null,
    hub,
    menu,
  };
}

/** Hub cards, then the installed skills without a hub namesake; official before user, then by name. */
export function buildSkillCards(installed: readonly SnapshotSkillItem[], hubSkills: readonly HubSkillItem[], language: UiLanguage): SkillCard[] {
  const hubNames = new Set(hubSkills.map((h) => h.name));
  const byName = new Map(installed.map((s) => [s.name, s]));
  const cards = [
    ...hubSkills.map((h) => hubCard(h, byName.get(h.name), language)),
    ...installed.filter((s) => !hubNames.has(s.name)).map((s) => localCard(s, language)),
  ];
  return cards.sort((a, b) => (a.group === b.group ? a.name.localeCompare(b.name) : a.group === 'official' ? -1 : 1));
}

export function filterSkillCards(cards: readonly SkillCard[], filter: SkillFilter): SkillCard[] {
  return filter === 'all' ? [...cards] : cards.filter((c) => c.group === filter);
}

export function skillFilterLabels(cards: readonly SkillCard[], language: UiLanguage): Record<SkillFilter, string> {
  const n = (f: SkillFilter) => filterSkillCards(cards, f).length;
  return { all: `${pickText3(language, '全部', 'All', 'すべて')} (${n('all')})`, official: `${officialText(language)} (${n('official')})`, user: `${userText(language)} (${n('user')})` };
}

/** "Loading..." before anything is known, else "Enabled a/b" from the summary or the local cards. */
export function skillsSubtitle(loading: boolean, cards: readonly SkillCard[], summary: SnapshotSkillSummary | null, language: UiLanguage): string {
  const local = cards.filter((c) => c.kind === 'local');
  if (loading && local.length === 0) return pickText3(language, '加载中...', 'Loading...', '読み込み中...');
  const total = summary ? summary.total : local.length;
  const active = summary ? summary.active_count : local.filter((c) => c.status !== 'installed_disabled').length;
  return `${enabledText(language)} ${active}/${total}`;
}

/** Whether the switch of an installed skill can be used: a disabled skill can always be enabled. */
export function canToggleInstalled(skill: SnapshotSkillItem): boolean {
  return skill.status === 'disabled' || skill.can_disable;
}

/** The alias editor's message for what is typed, or null when it may be saved. */
export const aliasTooLongText = (language: UiLanguage) => pickText3(language, '别名最多 64 个字符。', 'Alias must be at most 64 characters.', 'エイリアスは 64 文字以内にしてください。');
export const aliasBadCharsText = (language: UiLanguage) =>
  pickText3(language, '别名不能包含控制字符或路径分隔符，也不能以 @ 开头。', 'Alias cannot contain control characters, path separators, or start with @.', 'エイリアスには制御文字やパス区切りを使えず、@ で始めることもできません。');

export function aliasInputError(value: string, language: UiLanguage): string | null {
  try {
    checkAlias(value);
    return null;
  } catch (error) {
    const message = error instanceof Error ? error.message : String(error);
    if (message.includes(ALIAS_LENGTH_MESSAGE)) return aliasTooLongText(language);
    if (message.includes(ALIAS_CHARS_MESSAGE)) return aliasBadCharsText(language);
    return message;
  }
}

/** SKILL.md at the top level, else the first file of a depth-first walk; null when there is no file. */
export function firstSkillFile(nodes: readonly SkillFileNode[]): string | null {
  const top = nodes.find((n) => n.kind !== 'directory' && n.relative_path === 'SKILL.md');
  if (top) return top.relative_path;
  for (const node of nodes) {
    if (node.kind !== 'directory') return node.relative_path;
    const inner = firstSkillFile(node.children);
    if (inner) return inner;
  }
  return null;
}

/** The Markdown body without a leading block between two lines of three hyphens. */
export function stripFrontMatter(content: string): string {
  const match = /^---\r?\n[\s\S]*?\r?\n---[ \t]*(?:\r?\n|$)/.exec(content);
  return match ? content.slice(match[0].length) : content;
}

export function hasFrontMatterCard(fm: { name?: string; description?: string; extras: unknown[] } | null | undefined): boolean {
  return !!fm && (!!fm.name?.trim() || !!fm.description?.trim() || fm.extras.length > 0);
}
