import { describe, expect, it } from 'vitest';
import { checkMcpInstallRequest, installMcpServer, listMcpServers, setMcpServerEnabled } from '../../src/app/clients/mcp';
import { getMemoryOverview, saveGlobalRules, setSemanticMemoryEnabled } from '../../src/app/clients/memory';
import { aliasErrorKind, deleteSkill, listSkills, previewSkillPackage, setSkillAlias, setSkillEnabled, stageSharedSkillPackage } from '../../src/app/clients/skills';
import { installFakeBridge } from '../support/fakeBridge';

const skillItem = { name: 'my-skill', source: 'user', status: 'active', description: '', can_disable: true, can_delete: true, can_export: true, loaded_session_count: 0 };
const summary = { file_count: 1, has_manifest: true, script_count: 0, reference_count: 0, asset_count: 0, has_scripts: false, has_references: false, has_assets: false };
const server = { name: 'docs', source: 'user', transport: 'stdio', description: '', status: 'active', enabled: true, can_delete: true, tool_count: 0, tools: [] };

describe('name rule', () => {
  it.each([
    { name: '  My-Skill ', sent: 'my-skill' },
    { name: 'a1_b', sent: 'a1_b' },
    { name: 'a', error: "Invalid skill set-enabled name: use lowercase letters, numbers, '-' or '_'" },
    { name: '-lead', error: "Invalid skill set-enabled name: use lowercase letters, numbers, '-' or '_'" },
    { name: 'x'.repeat(65), error: "Invalid skill set-enabled name: use lowercase letters, numbers, '-' or '_'" },
    { name: 'has space', error: "Invalid skill set-enabled name: use lowercase letters, numbers, '-' or '_'" },
    { name: '   ', error: 'Invalid skill set-enabled name: must not be empty' },
  ])('$name', async ({ name, sent, error }) => {
    const core = installFakeBridge().answer('skill_set_enabled', skillItem);
    const result = setSkillEnabled(name, true);
    if (error) {
      await expect(result).rejects.toThrow(error);
      expect(core.calls).toEqual([]);
    } else {
      await expect(result).resolves.toMatchObject({ name: 'my-skill', alias: '', author: '' });
      expect(core.callsOf('skill_set_enabled')).toEqual([{ name: sent, enabled: true }]);
    }
  });
});

describe('alias rule', () => {
  it.each([
    { alias: '', sent: '' },
    { alias: '  Writer 写作  ', sent: 'Writer 写作' },
    { alias: '字'.repeat(64), sent: '字'.repeat(64) },
    { alias: 'x'.repeat(65), error: 'Invalid skill alias: must be at most 64 characters' },
    { alias: '@me', error: 'Invalid skill alias: must not contain control characters, path separators, or start with @' },
    { alias: 'a/b', error: 'Invalid skill alias: must not contain control characters, path separators, or start with @' },
    { alias: 'a\u0085b', error: 'Invalid skill alias: must not contain control characters, path separators, or start with @' },
  ])('$alias', async ({ alias, sent, error }) => {
    const core = installFakeBridge().answer('skill_modify', skillItem);
    const result = setSkillAlias('my-skill', alias);
    if (error) {
      await expect(result).rejects.toThrow(error);
      expect(core.calls).toEqual([]);
    } else {
      await result;
      expect(core.callsOf('skill_modify')).toEqual([{ name: 'my-skill', patch: { alias: sent } }]);
    }
  });

  it.each([
    ['SKILL_ALIAS_AMBIGUOUS: taken', 'ambiguous'],
    ['Invalid skill alias: must be at most 64 characters', 'too_long'],
    ['SKILL_MANIFEST_INVALID: bad', 'invalid_chars'],
    ['disk full', 'unknown'],
  ])('alias error kind of %s', (message, kind) => {
    expect(aliasErrorKind(new Error(message))).toBe(kind);
  });
});

describe('skill answers', () => {
  it('accepts plain-text package warnings as LEGACY_TEXT', async () => {
    installFakeBridge().answer('skill_preview_package', {
      package_path: '/p.zip', package_format: 'zip', detected_name: 'x', effective_target_name: 'x', description: '', file_summary: summary,
      warnings: ['old style warning', { kind: 'NON_CANONICAL_PACKAGE_ROOTS' }], conflicts: [], can_install: true,
    });
    const preview = await previewSkillPackage(' /p.zip ', '  ');
    expect(preview.warnings).toEqual([
      { kind: 'LEGACY_TEXT', message: 'old style warning', entries: [] },
      { kind: 'NON_CANONICAL_PACKAGE_ROOTS', message: '', entries: [] },
    ]);
  });

  it('fails on a malformed answer after the command ran', async () => {
    const core = installFakeBridge().answer('skill_delete', { ok: 'yes' });
    await expect(deleteSkill('my-skill')).rejects.toThrow(/^Invalid skill delete response: ok: /);
    expect(core.callsOf('skill_delete')).toEqual([{ name: 'my-skill' }]);
  });

  it('checks every field of a stage request', async () => {
    const core = installFakeBridge();
    await expect(stageSharedSkillPackage({ share_code: 'c', filename: ' ', content_type: 'application/zip', data_base64: 'AA==' })).rejects.toThrow(
      'Invalid shared skill package stage request.filename: must not be empty',
    );
    expect(core.calls).toEqual([]);
  });

  it('lists nothing and refuses changes outside the desktop shell', async () => {
    await expect(listSkills()).resolves.toEqual({ skills: [], summary: { total: 0, active_count: 0, disabled_count: 0 } });
    await expect(setSkillEnabled('my-skill', true)).rejects.toThrow('Skill management is only available in the desktop app.');
    await expect(listMcpServers()).resolves.toEqual({ servers: [] });
    await expect(setMcpServerEnabled('docs', true)).rejects.toThrow('MCP management is only available in the desktop app.');
    await expect(getMemoryOverview('en')).resolves.toMatchObject({ summary: { setup_state: 'disabled' }, global_rules: null });
    await expect(setSemanticMemoryEnabled(true)).rejects.toThrow('Memory management is only available in the desktop app.');
  });
});

describe('MCP install request', () => {
  const http = (extra: Record<string, unknown>) => ({ name: 'Docs', transport: 'streamable_http', url: 'https://mcp.example.com/mcp', ...extra });
  const stdio = (extra: Record<string, unknown>) => ({ name: 'docs', transport: 'stdio', ...extra });
  it.each([
    { name: 'http with headers', input: http({ bearer_token: '  ', headers: { ' X-Team ': ' blue ' } }), checked: { name: 'docs', transport: 'streamable_http', url: 'https://mcp.example.com/mcp', headers: { 'x-team': 'blue' } } },
    { name: 'reserved header', input: http({ headers: { 'Content-Type': 'x' } }), error: 'Invalid MCP install request.headers: reserved header is not allowed (Content-Type)' },
    { name: 'empty header value', input: http({ headers: { 'X-A': ' ' } }), error: 'Invalid MCP install request.headers: header value must not be empty (X-A)' },
    { name: 'empty header name', input: http({ headers: { ' ': 'v' } }), error: 'Invalid MCP install request.headers: header name must not be empty' },
    { name: 'authorization beside a token', input: http({ bearer_token: 't', headers: { Authorization: 'Bearer x' } }), error: 'Invalid MCP install request.headers: use one of bearer_token, credential_provider, or Authorization header' },
    { name: 'token and provider', input: http({ bearer_token: 't', credential_provider: 'lumetra_access_key' }), error: 'Invalid MCP install request: use bearer_token or credential_provider, not both' },
    { name: 'relative url', input: http({ url: '/mcp' }), error: /^Invalid MCP install request\.url: .+/ },
    { name: 'blank url', input: http({ url: ' ' }), error: 'Invalid MCP install request.url: must not be empty' },
    { name: 'unknown transport', input: { name: 'docs', transport: 'sse', url: 'x' }, error: /^Invalid MCP install request: transport: / },
    { name: 'npx without package', input: stdio({ launcher: 'npx', package: '  ' }), error: 'Invalid MCP install request.package: must not be empty' },
    { name: 'command by default', input: stdio({ command: ' run ', args: [' a ', ' '], env: { ' KEY ': ' v ' }, cwd: ' ' }), checked: { name: 'docs', transport: 'stdio', launcher: 'command', command: 'run', args: ['a'], env: { KEY: ' v ' } } },
    { name: 'empty env key', input: stdio({ command: 'run', env: { ' ': 'v' } }), error: 'Invalid MCP install request.env: env key must not be empty' },
    { name: 'bad name', input: stdio({ name: 'd', command: 'run' }), error: "Invalid MCP install request.name: use lowercase letters, numbers, '-' or '_'" },
  ])('$name', ({ input, checked, error }) => {
    if (error) expect(() => checkMcpInstallRequest(input)).toThrow(error);
    else expect(checkMcpInstallRequest(input)).toEqual(checked);
  });

  it('sends the checked request and validates the server answer', async () => {
    const core = installFakeBridge().answer('sidebar_install_mcp_server', server);
    await expect(installMcpServer({ name: 'docs', transport: 'stdio', launcher: 'npx', package: '@x/docs' })).resolves.toMatchObject({ name: 'docs', pinned: false });
    expect(core.callsOf('sidebar_install_mcp_server')).toEqual([{ request: { name: 'docs', transport: 'stdio', launcher: 'npx', package: '@x/docs' } }]);
  });
});

describe('memory client', () => {
  const overview = { summary: { rules_ready: true, memory_enabled: false, setup_state: 'disabled', entry_count: 0 }, global_rules: null, semantic_memory: null };
  it.each([
    { language: 'EN', sent: 'en' },
    { language: ' ja ', sent: 'ja' },
    { language: undefined, sent: undefined },
    { language: 'fr', error: 'Invalid memory overview uiLanguage: expected one of zh, en, ja' },
  ])('overview language $language', async ({ language, sent, error }) => {
    const core = installFakeBridge().answer('sidebar_get_memory_overview', overview);
    const result = getMemoryOverview(language);
    if (error) {
      await expect(result).rejects.toThrow(error);
      expect(core.calls).toEqual([]);
    } else {
      await result;
      expect(core.callsOf('sidebar_get_memory_overview')).toEqual([{ uiLanguage: sent }]);
    }
  });

  it('checks the save request and the enabled flag before sending', async () => {
    const core = installFakeBridge();
    await expect(saveGlobalRules(42 as unknown as string, 'en')).rejects.toThrow(/^Invalid global rules save request: content: /);
    await expect(saveGlobalRules('rules', 'xx')).rejects.toThrow('Invalid global rules save request.uiLanguage: expected one of zh, en, ja');
    await expect(setSemanticMemoryEnabled('yes' as unknown as boolean)).rejects.toThrow(/^Invalid semantic memory enabled: <root>: /);
    expect(core.calls).toEqual([]);
  });
});
