import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import type { HubSkillItem, SnapshotSkillItem } from '../../../src/app/clients/controlPlane';
import { SidebarSkillsDrawer } from '../../../src/drawers/skills/SidebarSkillsDrawer';
import { aliasInputError, buildSkillCards, firstSkillFile, skillsSubtitle, stripFrontMatter } from '../../../src/drawers/skills/skillCards';
import { snapshot } from '../../support/controlPlaneSnapshot';
import { flushPromises, installFakeBridge } from '../../support/fakeBridge';

const skill = (over: Partial<SnapshotSkillItem> = {}): SnapshotSkillItem => ({
  name: 'notes',
  alias: '',
  author: 'ana',
  source: 'user',
  status: 'active',
  description: 'Takes notes',
  can_disable: true,
  can_delete: true,
  can_export: true,
  loaded_session_count: 0,
  version: '',
  ...over,
});
const hub = (over: Partial<HubSkillItem> = {}): HubSkillItem => ({
  id: 'h-pdf',
  name: 'pdf',
  description: 'PDF tools',
  source: '',
  remote_status: 'ok',
  install_status: 'not_installed',
  can_delete: false,
  update_available: false,
  ...over,
});

const settle = () => act(async () => {
  await flushPromises(30);
});

function coreWith(items: Record<string, unknown>[], hubItems: Record<string, unknown>[] = []) {
  const core = installFakeBridge().otherwise(() => null);
  core.on('get_control_plane_snapshot', () =>
    snapshot((s) => {
      s.skills.items = items;
      s.skills.summary = { total: items.length, active_count: items.filter((i) => i.status !== 'disabled').length, disabled_count: items.filter((i) => i.status === 'disabled').length };
      s.hub_skills = { total_available: hubItems.length, installed_count: 0, items: hubItems };
    }),
  );
  return core;
}

const drawer = (props: Partial<Parameters<typeof SidebarSkillsDrawer>[0]> = {}) =>
  render(<SidebarSkillsDrawer uiLanguage="en" open onClose={() => undefined} {...props} />);

describe('skills catalogue cards', () => {
  it('an installed hub namesake is shown once, as the hub card with its alias; official cards come first', () => {
    const cards = buildSkillCards(
      [skill({ name: 'pdf', alias: ' P ', source: 'official' }), skill({ name: 'alpha' }), skill({ name: 'zeta', source: 'package' })],
      [hub({ install_status: 'installed_enabled' }), hub({ id: 'h-docx', name: 'docx' })],
      'en',
    );
    expect(cards.map((c) => [c.id, c.displayName, c.chip, c.statusText])).toEqual([
      ['hub:h-docx', 'docx', 'Official', 'Not installed'],
      ['hub:h-pdf', 'pdf (P)', 'Official', 'Enabled'],
      ['skill:alpha', 'alpha', 'User customized', 'Enabled'],
      ['skill:zeta', 'zeta', 'Imported package', 'Enabled'],
    ]);
    expect(cards[0]!.installLabel).toBe('Install');
    expect(cards[1]!.installLabel).toBeNull();
  });

  it.each<[string, Partial<SnapshotSkillItem>, string[]]>([
    ['user skill: everything', {}, ['edit_in_chat', 'edit_alias', 'export', 'share', 'delete']],
    ['official skill: no share', { source: 'builtin', can_delete: false }, ['edit_in_chat', 'edit_alias', 'export']],
    ['not exportable: no export, no share', { can_export: false }, ['edit_in_chat', 'edit_alias', 'delete']],
  ])('menu of a %s', (_n, over, menu) => expect(buildSkillCards([skill(over)], [], 'en')[0]!.menu).toEqual(menu));

  it.each<[Partial<HubSkillItem>, string, string | null, string[]]>([
    [{}, 'Not installed', 'Install', []],
    [{ install_status: 'installed_disabled', can_delete: true }, 'Disabled', null, ['edit_in_chat', 'edit_alias', 'delete']],
    [{ install_status: 'installed_enabled', update_available: true }, 'Update available', 'Update', ['edit_in_chat', 'edit_alias']],
  ])('hub card %j', (over, status, install, menu) => {
    const card = buildSkillCards([], [hub(over)], 'en')[0]!;
    expect([card.statusText, card.installLabel, card.menu]).toEqual([status, install, menu]);
  });

  it('subtitle: loading only before local cards exist; without a summary it counts local cards', () => {
    expect(skillsSubtitle(true, [], null, 'en')).toBe('Loading...');
    expect(skillsSubtitle(false, [], null, 'en')).toBe('Enabled 0/0');
    const cards = buildSkillCards([skill(), skill({ name: 'b', status: 'disabled' })], [], 'en');
    expect(skillsSubtitle(true, cards, null, 'en')).toBe('Enabled 1/2');
    expect(skillsSubtitle(false, cards, { total: 5, active_count: 3, disabled_count: 2 }, 'en')).toBe('Enabled 3/5');
  });

  it.each<[string, string | null]>([
    ['', null],
    ['  nice  ', null],
    ['x'.repeat(65), 'Alias must be at most 64 characters.'],
    ['@me', 'Alias cannot contain control characters, path separators, or start with @.'],
    ['a/b', 'Alias cannot contain control characters, path separators, or start with @.'],
    ['a\u0085b', 'Alias cannot contain control characters, path separators, or start with @.'],
  ])('alias rule for %j', (value, message) => expect(aliasInputError(value, 'en')).toBe(message));

  it('first file: top-level SKILL.md, else depth-first; a tree of folders only gives none', () => {
    const f = (p: string) => ({ name: p.split('/').pop()!, relative_path: p, kind: 'file', children: [] });
    const d = (p: string, children: ReturnType<typeof f>[] = []) => ({ name: p, relative_path: p, kind: 'directory', children });
    expect(firstSkillFile([d('a', [f('a/x.md')]), f('SKILL.md')])).toBe('SKILL.md');
    expect(firstSkillFile([d('a', [f('a/x.md')]), f('b.md')])).toBe('a/x.md');
    expect(firstSkillFile([d('a'), d('b')])).toBeNull();
  });

  it('front matter is cut from the Markdown body only when it leads', () => {
    expect(stripFrontMatter('---\nname: x\n---\n# Body')).toBe('# Body');
    expect(stripFrontMatter('# Body\n---\nx\n---\n')).toBe('# Body\n---\nx\n---\n');
  });
});

describe('skills drawer against a scripted core', () => {
  it('a failed first load shows the error and 0/0; the summary goes to the host', async () => {
    const core = installFakeBridge();
    core.fail('get_control_plane_snapshot', 'COMMAND_NOT_AVAILABLE: get_control_plane_snapshot');
    const onSummary = vi.fn();
    drawer({ onSummaryChanged: onSummary });
    await settle();
    expect(screen.getByRole('alert').textContent).toBe('Failed to load skills.');
    expect(screen.getByText('Enabled 0/0')).toBeTruthy();
    expect(screen.getByText('No skills')).toBeTruthy();
    expect(onSummary).toHaveBeenLastCalledWith(null);
  });

  it('an event without hub skills keeps the hub cards; one that does not parse is ignored', async () => {
    const core = coreWith([skill()], [hub()]);
    drawer();
    await settle();
    expect(screen.getByText('pdf')).toBeTruthy();
    act(() => core.emit('control-plane-updated', snapshot((s) => (s.skills.items = [skill({ name: 'other' })]))));
    expect(screen.getByText('pdf')).toBeTruthy();
    expect(screen.getByText('other')).toBeTruthy();
    expect(screen.queryByText('notes')).toBeNull();
    act(() => core.emit('control-plane-updated', { skills: 'broken' }));
    expect(screen.getByText('other')).toBeTruthy();
  });

  it('toggling sends the opposite state, adjusts the summary and tells the host; a refusal shows the notice', async () => {
    const core = coreWith([skill()]);
    core.on('skill_set_enabled', (args) => skill({ status: args.enabled ? 'active' : 'disabled' }));
    const onChanged = vi.fn();
    const onSummary = vi.fn();
    drawer({ onChanged, onSummaryChanged: onSummary });
    await settle();
    fireEvent.click(screen.getByRole('button', { name: 'Toggle notes' }));
    await settle();
    expect(core.callsOf('skill_set_enabled')).toEqual([{ name: 'notes', enabled: false }]);
    expect(screen.getByTestId('skills-notice').textContent).toBe('Skill notes is now disabled.');
    expect(onSummary).toHaveBeenLastCalledWith({ total: 1, active_count: 0, disabled_count: 1 });
    expect(onChanged).toHaveBeenCalledTimes(1);
    core.fail('skill_set_enabled', 'boom');
    fireEvent.click(screen.getByRole('button', { name: 'Toggle notes' }));
    await settle();
    expect(screen.getByTestId('skills-notice').textContent).toBe('Failed to update skill notes. Try again later.');
    expect(screen.getByRole('button', { name: 'Toggle notes' }).hasAttribute('disabled')).toBe(false);
  });

  it('the list view shows a table row per card with the same controls', async () => {
    const core = coreWith([skill()], [hub()]);
    core.on('skill_set_enabled', (args) => skill({ status: args.enabled ? 'active' : 'disabled' }));
    drawer();
    await settle();
    fireEvent.click(screen.getByRole('button', { name: 'List view' }));
    const table = screen.getByTestId('skills-table');
    expect(within(table).getAllByRole('columnheader').map((h) => h.textContent)).toEqual(['Skill', 'Type', 'Manage']);
    expect(within(table).getAllByRole('row').slice(1).map((r) => r.getAttribute('aria-label'))).toEqual(['pdf', 'notes']);
    expect(within(screen.getByLabelText('pdf')).getByRole('button', { name: 'Install' })).toBeTruthy();
    fireEvent.click(within(table).getByRole('button', { name: 'Toggle notes' }));
    await settle();
    expect(core.callsOf('skill_set_enabled')).toEqual([{ name: 'notes', enabled: false }]);
    fireEvent.click(screen.getByRole('button', { name: 'Grid view' }));
    expect(screen.queryByTestId('skills-table')).toBeNull();
    expect(screen.getByLabelText('notes').tagName).toBe('LI');
  });

  it('an enabled skill that may not be disabled has a disabled switch that calls nothing', async () => {
    const core = coreWith([skill({ can_disable: false, source: 'builtin' })]);
    drawer();
    await settle();
    const toggle = screen.getByRole('button', { name: 'Toggle notes' });
    expect(toggle.hasAttribute('disabled')).toBe(true);
    fireEvent.click(toggle);
    await settle();
    expect(core.callsOf('skill_set_enabled')).toEqual([]);
  });

  it('installing a hub skill reloads with a forced hub refresh and the card reads Enabled', async () => {
    let installed = false;
    const core = installFakeBridge().otherwise(() => null);
    core.on('get_control_plane_snapshot', () =>
      snapshot((s) => {
        s.skills.items = [];
        s.hub_skills = { total_available: 1, installed_count: 0, items: [hub({ install_status: installed ? 'installed_enabled' : 'not_installed' })] };
      }),
    );
    core.on('install_hub_skill', () => ((installed = true), null));
    drawer();
    await settle();
    fireEvent.click(screen.getByRole('button', { name: 'Install' }));
    await settle();
    expect(core.callsOf('install_hub_skill')).toEqual([{ skillId: 'h-pdf' }]);
    expect(core.callsOf('get_control_plane_snapshot').at(-1)).toEqual({ forceRefreshHubSkills: true });
    expect(within(screen.getByLabelText('pdf')).getByTestId('skill-status').textContent).toBe('Enabled');
    expect(screen.getByTestId('skills-notice').textContent).toBe('Skill pdf was installed.');
  });

  it('an empty alias clears it; an ambiguous one shows the service text under the field', async () => {
    const core = coreWith([skill({ alias: 'old' })]);
    core.on('skill_modify', (args) => {
      const alias = (args.patch as { alias: string }).alias;
      if (alias === 'taken') throw 'SKILL_ALIAS_AMBIGUOUS: taken';
      return skill({ alias });
    });
    drawer();
    await settle();
    const openAlias = () => {
      fireEvent.click(screen.getByRole('button', { name: 'Skill actions' }));
      fireEvent.click(screen.getByRole('menuitem', { name: 'Edit alias' }));
    };
    openAlias();
    const field = screen.getByPlaceholderText('Optional');
    fireEvent.change(field, { target: { value: 'taken' } });
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    await settle();
    expect(screen.getByRole('alert').textContent).toBe('This alias is already used by another skill. Try a different one.');
    fireEvent.change(field, { target: { value: '   ' } });
    expect(screen.queryByRole('alert')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    await settle();
    expect(core.callsOf('skill_modify').at(-1)).toEqual({ name: 'notes', patch: { alias: '' } });
    expect(screen.getByTestId('skills-notice').textContent).toBe('Alias for skill notes has been cleared.');
    expect(screen.getByText('notes')).toBeTruthy();
  });

  it('the detail reads SKILL.md with its front matter card; deleting its skill returns to the catalogue', async () => {
    let items = [skill()];
    const core = installFakeBridge().otherwise(() => null);
    core.on('get_control_plane_snapshot', () => snapshot((s) => (s.skills.items = items)));
    core.answer('skill_files', {
      skill: 'notes', source: 'user', status: 'active',
      files: [{ name: 'refs', relative_path: 'refs', kind: 'directory', children: [{ name: 'a.txt', relative_path: 'refs/a.txt', kind: 'file', children: [] }] }, { name: 'SKILL.md', relative_path: 'SKILL.md', kind: 'file', children: [] }],
    });
    core.on('skill_read', (args) => ({
      skill: 'notes', relative_path: args.relativePath, file_ref: 'r', preview_kind: args.relativePath === 'SKILL.md' ? 'markdown' : 'text',
      content: args.relativePath === 'SKILL.md' ? '---\nname: notes\n---\n# Heading' : 'plain', // The core leaves front matter out for a file without it.
      ...(args.relativePath === 'SKILL.md' ? { frontmatter: { name: 'notes', description: 'Takes notes', extras: [{ key: 'version', value: '2' }] } } : {}),
      size_bytes: 5, mime_hint: 'text/plain', can_open_in_system_app: false,
    }));
    core.on('skill_delete', () => ((items = []), { ok: true }));
    drawer();
    await settle();
    fireEvent.click(screen.getByText('notes'));
    await settle();
    const detail = screen.getByTestId('skill-detail');
    expect(core.callsOf('skill_read')).toEqual([{ name: 'notes', relativePath: 'SKILL.md' }]);
    const card = within(detail).getByTestId('frontmatter-card');
    expect(within(card).getByText('name: notes')).toBeTruthy();
    expect(within(card).getByText('version')).toBeTruthy();
    expect(within(detail).getByRole('heading', { name: 'Heading' })).toBeTruthy();
    fireEvent.click(within(detail).getByRole('button', { name: 'a.txt' }));
    await settle();
    expect(within(detail).getByText('plain')).toBeTruthy();
    fireEvent.click(within(detail).getByRole('button', { name: 'Skill actions' }));
    fireEvent.click(within(detail).getByRole('menuitem', { name: 'Delete' }));
    fireEvent.click(screen.getByRole('button', { name: 'Delete' }));
    await settle();
    expect(core.callsOf('skill_delete')).toEqual([{ name: 'notes' }]);
    expect(screen.queryByTestId('skill-detail')).toBeNull();
    expect(screen.getByText('No skills')).toBeTruthy();
    expect(screen.getByTestId('skills-notice').textContent).toBe('Skill notes was deleted.');
  });

  it('a tree of folders only reads nothing; a refused delete keeps the dialog open with the text', async () => {
    const core = coreWith([skill()]);
    core.answer('skill_files', { skill: 'notes', source: 'user', status: 'active', files: [{ name: 'refs', relative_path: 'refs', kind: 'directory', children: [] }] });
    core.fail('skill_delete', 'SKILL_DELETE_FAILED: busy');
    drawer();
    await settle();
    fireEvent.click(screen.getByText('notes'));
    await settle();
    expect(core.callsOf('skill_read')).toEqual([]);
    expect(screen.getByText('No readable files')).toBeTruthy();
    expect(screen.getByText('Select a file from the left panel to preview.')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Back' }));
    fireEvent.click(screen.getByRole('button', { name: 'Skill actions' }));
    fireEvent.click(screen.getByRole('menuitem', { name: 'Delete' }));
    fireEvent.click(screen.getByRole('button', { name: 'Delete' }));
    await settle();
    expect(screen.getByText('SKILL_DELETE_FAILED: busy')).toBeTruthy();
    expect(screen.getByText('Delete Skill')).toBeTruthy();
  });

  it('export shows the folder action, which reveals the package path; a failed export is reported', async () => {
    const core = coreWith([skill()]);
    core.answer('skill_export', {
      skill: 'notes', source: 'user', status: 'active', package_path: '/out/notes.skill', package_format: 'skill',
      file_summary: { file_count: 1, has_manifest: true, script_count: 0, reference_count: 0, asset_count: 0, has_scripts: false, has_references: false, has_assets: false },
    });
    drawer();
    await settle();
    fireEvent.click(screen.getByRole('button', { name: 'Skill actions' }));
    fireEvent.click(screen.getByRole('menuitem', { name: 'Export' }));
    fireEvent.click(screen.getByRole('button', { name: 'Export' }));
    await settle();
    expect(screen.getByTestId('skills-notice').textContent).toContain('Skill notes was exported.');
    fireEvent.click(screen.getByText('Open folder'));
    await settle();
    expect(core.callsOf('reveal_path_in_file_manager')).toEqual([{ path: '/out/notes.skill' }]);
    core.fail('skill_export', 'SKILL_EXPORT_FAILED: disk full');
    // The closed dialog's exit transition keeps the page aria-hidden in jsdom.
    fireEvent.click(screen.getByRole('button', { name: 'Skill actions', hidden: true }));
    fireEvent.click(screen.getByRole('menuitem', { name: 'Export', hidden: true }));
    fireEvent.click(screen.getByRole('button', { name: 'Export', hidden: true }));
    await settle();
    expect(screen.getByTestId('skills-notice').textContent).toBe('Failed to export skill notes. Try again later.');
  });
});
