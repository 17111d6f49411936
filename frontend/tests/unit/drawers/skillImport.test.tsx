import { createServer, type IncomingMessage, type Server, type ServerResponse } from 'node:http';
import type { AddressInfo } from 'node:net';
import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { resetAuthClient, storeApiKey } from '../../../src/app/clients/auth';
import { resetRegionState, setCurrentRegion } from '../../../src/app/clients/region';
import { resetTelemetry } from '../../../src/app/clients/telemetry';
import { SidebarSkillsDrawer } from '../../../src/drawers/skills/SidebarSkillsDrawer';
import { importErrorText } from '../../../src/drawers/skills/import/importText';
import { downloadMarketplacePackage } from '../../../src/drawers/skills/import/openPlatform';
import { snapshot } from '../../support/controlPlaneSnapshot';
import { flushPromises, installFakeBridge, type FakeCore } from '../../support/fakeBridge';
import { until } from '../../support/until';

// ---- a loopback sharing service and open platform ----------------------------------------------------

let server: Server;
let base = '';
let handle: (req: IncomingMessage, res: ServerResponse) => void = (_q, res) => res.end();
const requests: { method: string; url: string; passcode?: string }[] = [];

beforeAll(async () => {
  server = createServer((req, res) => {
    req.resume();
    req.on('end', () => {
      requests.push({ method: req.method ?? '', url: req.url ?? '', passcode: req.headers['x-share-passcode'] as string | undefined });
      handle(req, res);
    });
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  base = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
});
afterAll(() => new Promise<void>((resolve) => server.close(() => resolve())));

const sendJson = (res: ServerResponse, body: unknown, status = 200) => {
  res.writeHead(status, { 'Content-Type': 'application/json' });
  res.end(JSON.stringify(body));
};
const sendBytes = (res: ServerResponse, headers: Record<string, string> = {}) => {
  res.writeHead(200, { 'Content-Type': 'application/zip', ...headers });
  res.end(Buffer.from([80, 75, 3, 4]));
};

const shareMeta = (over: Record<string, unknown> = {}) => ({
  status: true,
  error_code: 0,
  data: {
    share_code: 'abc123', share_type: 'skill', share_title: 'PDF helper', original_filename: 'pdf-helper.skill', description: 'Reads PDFs',
    content_type: 'application/zip', passcode_required: false, file_size: 2048, ...over,
  },
});

// ---- the scripted core ---------------------------------------------------------------------------------

const summary = { file_count: 3, has_manifest: true, script_count: 1, reference_count: 1, asset_count: 0, has_scripts: true, has_references: true, has_assets: false };
const preview = (over: Record<string, unknown> = {}) => ({
  package_path: '/staged/pdf-helper.skill', package_format: 'skill', detected_name: 'pdf-helper', effective_target_name: 'pdf-helper',
  author: 'ana', description: 'Reads PDFs', file_summary: summary, warnings: [], conflicts: [], can_install: true, ...over,
});
const installed = (sync: Record<string, unknown> | null = null) => ({
  preview: preview(), skill: 'pdf-helper', source: 'user', status: 'active', path: '/skills/pdf-helper', replaced_existing: false, runtime_sync: sync,
});

function scriptedCore(): FakeCore {
  const core = installFakeBridge().otherwise(() => null);
  core.on('get_control_plane_snapshot', () => snapshot((s) => (s.skills.items = [])));
  core.on('get_env_config', () => ({ env: 'us', open_domain: 'https://open.example', open_service_domain: base, connect_domain: base, trellis_domain: base, remote_config_url: `${base}/c.json` }));
  core.on('stage_shared_skill_package', (args) => {
    const request = args.request as { filename: string };
    return { name: request.filename, path: `/staged/${request.filename}`, size: 4 };
  });
  core.on('skill_preview_package', () => preview());
  core.on('skill_install_package', () => installed());
  return core;
}

beforeEach(() => {
  requests.length = 0;
  handle = (_q, res) => res.end();
  resetAuthClient();
  resetRegionState();
  resetTelemetry();
  setCurrentRegion('us');
  storeApiKey('share-key');
});

const settle = () => act(async () => void (await flushPromises(30)));

const drawer = (props: Partial<Parameters<typeof SidebarSkillsDrawer>[0]> = {}) =>
  render(<SidebarSkillsDrawer uiLanguage="en" open onClose={() => undefined} {...props} />);

async function pasteLink(text: string) {
  fireEvent.click(screen.getByRole('button', { name: 'Install via link' }));
  fireEvent.change(screen.getByPlaceholderText('Paste a skill share link, share code, or Open Platform skill page link.'), { target: { value: text } });
  fireEvent.click(screen.getByRole('button', { name: 'Continue' }));
  await settle();
}
const dialog = () => screen.getByTestId('skill-install-dialog');

// ---- cases -----------------------------------------------------------------------------------------------

describe('link dialog', () => {
  it('names the guide from the open domain and keeps the dialog open with the parser text', async () => {
    scriptedCore();
    drawer();
    await settle();
    fireEvent.click(screen.getByRole('button', { name: 'Install via link' }));
    await until(() => screen.queryByRole('button', { name: 'https://open.example/marketplace/agent-skills' }) !== null);
    expect(screen.getByRole('button', { name: 'Continue' }).hasAttribute('disabled')).toBe(true);
    const field = screen.getByPlaceholderText('Paste a skill share link, share code, or Open Platform skill page link.');
    fireEvent.keyDown(field, { key: 'Enter' });
    expect(screen.getByRole('alert').textContent).toBe('Enter a share link, share code, install link, or Open Platform skill page link.');
    fireEvent.change(field, { target: { value: 'halvet-desktop://skill/install' } });
    fireEvent.click(screen.getByRole('button', { name: 'Continue' }));
    expect(screen.getByRole('alert').textContent).toBe('The install link is missing id or share_code.');
    fireEvent.change(field, { target: { value: 'https://open.example/marketplace/agent-skills/a/b' } });
    expect(screen.queryByRole('alert')).toBeNull();
    fireEvent.keyDown(field, { key: 'Enter' });
    expect(screen.getByRole('alert').textContent).toContain('for example https://open.example/marketplace/agent-skills/<slug>.');
    expect(screen.queryByTestId('skill-install-dialog')).toBeNull();
  });
});

describe('share import', () => {
  it('an HTML share stops at metadata and downloads nothing', async () => {
    const core = scriptedCore();
    handle = (_q, res) => sendJson(res, shareMeta({ share_type: 'html' }));
    drawer();
    await settle();
    await pasteLink('abc123');
    await until(() => screen.queryByTestId('import-error') !== null);
    expect(screen.getByTestId('import-error').textContent).toBe('This share is not a skill package and cannot be installed.');
    expect(requests.map((r) => r.url)).toEqual(['/hub/file-shares/abc123']);
    expect(core.callsOf('stage_shared_skill_package')).toEqual([]);
  });

  it('a passcode share waits for six letters or digits; a rejected one shows the service text under the field; the right one installs', async () => {
    const core = scriptedCore();
    handle = (req, res) => {
      if (!req.url!.endsWith('/content')) return sendJson(res, shareMeta({ passcode_required: true }));
      if (req.headers['x-share-passcode'] !== 'Ok1234') return sendJson(res, { status: false, error_code: 6030101007, error_msg: 'Wrong passcode' }, 403);
      sendBytes(res);
    };
    const onChanged = vi.fn();
    drawer({ onChanged });
    await settle();
    await pasteLink('abc123');
    await until(() => screen.queryByPlaceholderText('Enter passcode') !== null);
    expect(within(dialog()).getByText('Share code: abc123')).toBeTruthy();
    expect(within(dialog()).getByText('Size: 2.0 KB')).toBeTruthy();
    const field = screen.getByPlaceholderText('Enter passcode');
    const install = () => within(dialog()).getByRole('button', { name: 'Install' });
    fireEvent.change(field, { target: { value: 'Ab12' } });
    expect(screen.getByTestId('passcode-error').textContent).toBe('Passcode must be 6 letters or digits.');
    expect(install().hasAttribute('disabled')).toBe(true);
    expect(requests.filter((r) => r.url.endsWith('/content'))).toEqual([]);
    fireEvent.change(field, { target: { value: 'Bad999xyz' } });
    expect((field as HTMLInputElement).value).toBe('Bad999');
    fireEvent.click(install());
    await until(() => screen.queryByText('Wrong passcode') !== null);
    expect(screen.getByTestId('passcode-error').textContent).toBe('Wrong passcode');
    expect(screen.queryByTestId('import-error')).toBeNull();
    fireEvent.change(field, { target: { value: 'Ok1234' } });
    fireEvent.click(install());
    await until(() => screen.queryByText('Preview result') !== null);
    expect(core.callsOf('stage_shared_skill_package').map((a) => (a.request as { filename: string; data_base64: string }))).toEqual([
      { share_code: 'abc123', filename: 'pdf-helper.skill', content_type: 'application/zip', data_base64: 'UEsDBA==' },
    ]);
    expect(within(screen.getByTestId('import-counts')).getByText('Files').nextSibling?.textContent).toBe('3');
    fireEvent.click(within(dialog()).getByRole('button', { name: 'Install' }));
    await until(() => screen.queryByTestId('skills-notice') !== null);
    expect(core.callsOf('skill_install_package')).toEqual([{ request: { package_path: '/staged/pdf-helper.skill', target_name: 'pdf-helper', replace_existing: false } }]);
    expect(screen.getByTestId('skills-notice').textContent).toBe('Skill pdf-helper was installed.');
    expect(onChanged).toHaveBeenCalledTimes(1);
    await until(() => screen.queryByTestId('skill-install-dialog') === null);
  });

  it('hiding the drawer during the download closes the dialog and stages nothing that arrives later', async () => {
    const core = scriptedCore();
    const held: ServerResponse[] = [];
    handle = (req, res) => (req.url!.endsWith('/content') ? held.push(res) : sendJson(res, shareMeta()));
    const view = drawer();
    await settle();
    await pasteLink('abc123');
    await until(() => held.length === 1);
    expect(within(dialog()).getByText('Loading shared skill...')).toBeTruthy();
    // Neither Cancel nor the backdrop closes a busy dialog.
    expect(within(dialog()).getByRole('button', { name: 'Cancel' }).hasAttribute('disabled')).toBe(true);
    view.rerender(<SidebarSkillsDrawer uiLanguage="en" open={false} onClose={() => undefined} />);
    await until(() => screen.queryByTestId('skill-install-dialog') === null);
    sendBytes(held[0]!);
    await act(async () => {
      await new Promise((resolve) => setTimeout(resolve, 100));
      await flushPromises(20);
    });
    expect(core.callsOf('stage_shared_skill_package')).toEqual([]);
    expect(core.callsOf('skill_preview_package')).toEqual([]);
  });

  it('one deep-link request id starts one import and is reported consumed', async () => {
    scriptedCore();
    handle = (_q, res) => sendJson(res, shareMeta({ passcode_required: true }));
    const consumed = vi.fn();
    const request = { requestId: 4, shareCode: 'abc123' };
    const view = drawer({ initialImportRequest: request, onInitialImportRequestConsumed: consumed });
    await until(() => screen.queryByPlaceholderText('Enter passcode') !== null);
    view.rerender(<SidebarSkillsDrawer uiLanguage="en" open onClose={() => undefined} initialImportRequest={{ ...request }} onInitialImportRequestConsumed={consumed} />);
    await settle();
    expect(requests.map((r) => r.url)).toEqual(['/hub/file-shares/abc123']);
    expect(consumed.mock.calls).toEqual([[4]]);
  });
});

describe('preview, repair and install', () => {
  async function pickedPackage(core: FakeCore) {
    core.answer('pick_skill_package', { name: 'notes.zip', path: '/home/ana/notes.zip', size: 10 });
    drawer({ onStartSkillFlow: flow });
    await settle();
    fireEvent.click(screen.getByRole('button', { name: 'Install via zip' }));
    await until(() => screen.queryByText('Previewing skill package...') === null && screen.queryByTestId('skill-install-dialog') !== null);
  }
  const flow = vi.fn();

  it('a user skill of the same name installs with replace_existing true', async () => {
    const core = scriptedCore();
    core.on('skill_preview_package', () => preview({ conflicts: [{ kind: 'USER_SKILL_EXISTS', message: 'exists', blocking: false }] }));
    await pickedPackage(core);
    expect(within(dialog()).getByText('User skill "pdf-helper" already exists and can be replaced during install.')).toBeTruthy();
    fireEvent.click(within(dialog()).getByRole('button', { name: 'Replace and install' }));
    await settle();
    expect(core.callsOf('skill_install_package')).toEqual([{ request: { package_path: '/home/ana/notes.zip', target_name: 'pdf-helper', replace_existing: true } }]);
  });

  it('a reserved official name blocks installing until a new name is rechecked', async () => {
    const core = scriptedCore();
    core.on('skill_preview_package', (args) =>
      args.targetName === 'my-pdf'
        ? preview({ effective_target_name: 'my-pdf' })
        : preview({ effective_target_name: 'pdf', conflicts: [{ kind: 'OFFICIAL_NAME_RESERVED', message: 'reserved', blocking: true }] }),
    );
    await pickedPackage(core);
    expect(within(dialog()).getByRole('button', { name: 'Install' }).hasAttribute('disabled')).toBe(true);
    expect(within(dialog()).getByRole('button', { name: 'Repair in chat' })).toBeTruthy();
    const name = within(dialog()).getByPlaceholderText('Enter a new skill name');
    fireEvent.change(name, { target: { value: '  ' } });
    expect(within(dialog()).getByRole('button', { name: 'Recheck' }).hasAttribute('disabled')).toBe(true);
    fireEvent.change(name, { target: { value: 'my-pdf' } });
    fireEvent.click(within(dialog()).getByRole('button', { name: 'Recheck' }));
    await settle();
    expect(core.callsOf('skill_preview_package').at(-1)).toEqual({ packagePath: '/home/ana/notes.zip', targetName: 'my-pdf' });
    expect(within(dialog()).getByRole('button', { name: 'Install' }).hasAttribute('disabled')).toBe(false);
  });

  it('a preview failure with a package issue offers the automatic repair, whose package is then installed', async () => {
    const core = scriptedCore();
    core.fail('skill_preview_package', 'SKILL_PACKAGE_INVALID: {"kind":"missing_skill_md","failing_path":"notes/","hint":"SKILL.md is not at the root."}');
    core.answer('skill_repair_package', {
      original_package_path: '/home/ana/notes.zip', repaired_package_path: '/repaired/notes.zip', preview: preview({ effective_target_name: 'notes' }),
      changes: [{ kind: 'move', from_path: 'notes/SKILL.md', to_path: 'SKILL.md', summary: 'Moved SKILL.md to the root', behavior_risk: 'none' }],
      impact_summary: 'One file moved.', auto_repair_applied: true, needs_chat_fallback: false,
    });
    await pickedPackage(core);
    expect(screen.getByTestId('import-error').textContent).toBe('SKILL.md is not at the root.');
    fireEvent.click(within(dialog()).getByRole('button', { name: 'Repair in chat' }));
    expect(flow).toHaveBeenLastCalledWith({
      mode: 'repair_package', packageRef: '@package', packagePath: '/home/ana/notes.zip', originalPackagePath: '/home/ana/notes.zip', packageName: 'notes.zip',
      errorMessage: 'SKILL.md is not at the root.', packageIssue: { kind: 'missing_skill_md', failing_path: 'notes/', hint: 'SKILL.md is not at the root.' },
    });
    fireEvent.click(within(dialog()).getByRole('button', { name: 'Auto-fix and recheck' }));
    await settle();
    expect(core.callsOf('skill_repair_package')).toEqual([{ request: { package_path: '/home/ana/notes.zip' } }]);
    expect(within(dialog()).getByText('Repaired package: /repaired/notes.zip')).toBeTruthy();
    expect(screen.queryByTestId('import-error')).toBeNull();
    fireEvent.click(within(dialog()).getByRole('button', { name: 'Install' }));
    await settle();
    expect(core.callsOf('skill_install_package')).toEqual([{ request: { package_path: '/repaired/notes.zip', target_name: 'notes', replace_existing: false } }]);
  });

  it.each<[string, Record<string, unknown> | null, string]>([
    ['deferred', { status: 'deferred' }, 'Skill pdf-helper was installed. Its runtime will be prepared the first time it runs in chat.'],
    ['failed', { status: 'failed', error: 'uv not found' }, 'Skill pdf-helper was installed, but runtime sync failed. uv not found'],
    ['failed without text', { status: 'failed' }, 'Skill pdf-helper was installed, but runtime sync failed.'],
  ])('a %s runtime sync gives its notice', async (_n, sync, text) => {
    const core = scriptedCore();
    core.answer('skill_install_package', installed(sync));
    await pickedPackage(core);
    fireEvent.click(within(dialog()).getByRole('button', { name: 'Install' }));
    await settle();
    expect(screen.getByTestId('skills-notice').textContent).toBe(text);
  });

  it('a refused install keeps the dialog open with the mapped text', async () => {
    const core = scriptedCore();
    core.fail('skill_install_package', 'SHARED_RESOURCE_SKILL_PACKAGE_PATH_FORBIDDEN: ../x');
    await pickedPackage(core);
    fireEvent.click(within(dialog()).getByRole('button', { name: 'Install' }));
    await settle();
    expect(screen.getByTestId('import-error').textContent).toBe('The skill package contains unsafe paths and cannot be installed.');
    expect(within(dialog()).getByRole('button', { name: 'Install' }).hasAttribute('disabled')).toBe(false);
  });

  it('a failed pick shows its error in the inline panel; Clear removes it; a cancelled pick does nothing', async () => {
    const core = scriptedCore();
    core.fail('pick_skill_package', 'dialog unavailable');
    drawer();
    await settle();
    fireEvent.click(screen.getByRole('button', { name: 'Install via zip' }));
    await settle();
    const panel = screen.getByTestId('import-inline');
    expect(within(panel).getByRole('alert').textContent).toBe('dialog unavailable');
    fireEvent.click(within(panel).getByRole('button', { name: 'Clear' }));
    expect(screen.queryByTestId('import-inline')).toBeNull();
    core.answer('pick_skill_package', null);
    fireEvent.click(screen.getByRole('button', { name: 'Install via zip' }));
    await settle();
    expect(screen.queryByTestId('import-inline')).toBeNull();
    expect(core.callsOf('skill_preview_package')).toEqual([]);
  });
});

describe('open platform', () => {
  const detail = { status: true, error_code: 0, data: { id: 42, name: 'chart-maker', title: 'Chart maker', description: 'Draws charts', current_version: '1.2.0' } };

  it('a skill page link stages the package under the name its answer gives', async () => {
    const core = scriptedCore();
    handle = (req, res) =>
      req.url === '/manager/skills/chart-maker'
        ? sendJson(res, detail)
        : sendBytes(res, { 'Content-Disposition': `attachment; filename="ignored.zip"; filename*=UTF-8''chart%20maker%2Fv1` });
    drawer();
    await settle();
    await pasteLink('https://open.example/marketplace/agent-skills/chart-maker');
    await until(() => screen.queryByText('Preview result') !== null);
    expect(requests.map((r) => r.url)).toEqual(['/manager/skills/chart-maker', '/manager/skills/download/42']);
    expect(core.callsOf('stage_shared_skill_package').map((a) => (a.request as { share_code: string; filename: string }).filename)).toEqual(['chart maker-v1.zip']);
    expect((core.callsOf('stage_shared_skill_package')[0]!.request as { share_code: string }).share_code).toBe('marketplace-42');
    expect(within(dialog()).getByText('Version: 1.2.0')).toBeTruthy();
    expect(within(dialog()).getByText('Marketplace: chart-maker')).toBeTruthy();
  });

  it.each<[string, (res: ServerResponse) => void, string]>([
    ['a missing skill', (res) => sendJson(res, { status: false, error_msg: 'not found' }, 404), 'The Open Platform skill does not exist or is no longer available.'],
    ['a malformed answer', (res) => sendJson(res, { status: true, data: { id: -1, name: 'x' } }), 'The Open Platform skill details are unavailable, so it cannot be installed right now.'],
    ['a refused answer', (res) => sendJson(res, { status: false, error_msg: 'gone' }), 'The Open Platform skill link is invalid or expired.'],
    ['a broken service', (res) => res.writeHead(502).end('bad gateway'), 'The Open Platform skill details are unavailable, so it cannot be installed right now.'],
  ])('%s shows its text', async (_n, answer, text) => {
    scriptedCore();
    handle = (_req, res) => answer(res);
    drawer();
    await settle();
    await pasteLink('https://open.example/marketplace/agent-skills/chart-maker');
    await until(() => screen.queryByTestId('import-error') !== null);
    expect(screen.getByTestId('import-error').textContent).toBe(text);
  });

  it.each<[string, (res: ServerResponse) => void, string]>([
    ['a JSON refusal gives its message', (res) => sendJson(res, { message: ' quota reached ' }, 429), 'quota reached'],
    ['an HTML page gives the status', (res) => res.writeHead(500, { 'Content-Type': 'text/html' }).end('{"error_msg":"hidden"}'), 'Failed to download marketplace skill package: 500'],
  ])('a failed download: %s', async (_n, answer, text) => {
    scriptedCore();
    handle = (_req, res) => answer(res);
    await expect(downloadMarketplacePackage({ id: 7, name: 'x' })).rejects.toThrow(text);
  });

  it('a download failure shows the download text; a missing name falls back to the skill name', async () => {
    scriptedCore();
    handle = (_req, res) => res.writeHead(503).end();
    const refused = await downloadMarketplacePackage({ id: 7, name: 'x' }).catch((e: unknown) => e);
    expect(importErrorText(refused, 'Failed to load the marketplace skill.', 'en', 'open_platform').message).toBe('Failed to download the Open Platform skill package. Try again later.');
    handle = (_req, res) => sendBytes(res);
    await expect(downloadMarketplacePackage({ id: 7, name: 'chart' })).resolves.toMatchObject({ fileName: 'chart.zip', contentType: 'application/zip' });
  });
});
