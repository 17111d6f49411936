import { createServer, type IncomingMessage, type Server, type ServerResponse } from 'node:http';
import type { AddressInfo } from 'node:net';
import { act, fireEvent, render, screen } from '@testing-library/react';
import { Blob as NodeBlob } from 'node:buffer';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { resetAuthClient, storeApiKey, storeUserInfo } from '../../../src/app/clients/auth';
import { resetRegionState, setCurrentRegion } from '../../../src/app/clients/region';
import { ApiError } from '../../../src/app/clients/serviceApi';
import { resetTelemetry, startTelemetry } from '../../../src/app/clients/telemetry';
import { formatExpiryDate, qrCodePath, ShareDialog, shareErrorText, validityText } from '../../../src/app/share/ShareDialog';
import {
  createShare,
  defaultShareTitle,
  downloadShareContent,
  fileNameOfPath,
  formatShareDetails,
  isValidSharePasscode,
  listShares,
  requireSharePasscode,
  updateShare,
  SHARE_PASSCODE_ERROR_CODE,
  validateShareRequest,
} from '../../../src/app/share/shareClient';
import { deferred, flushPromises, installFakeBridge, installFakeBridgeOverWire, type FakeCore } from '../../support/fakeBridge';

interface Seen {
  method: string;
  url: string;
  headers: IncomingMessage['headers'];
  body: Buffer;
}

let server: Server;
let base = '';
let seen: Seen[] = [];
let reply: (req: IncomingMessage, res: ServerResponse) => void = (_req, res) => res.end();

beforeAll(async () => {
  server = createServer((req, res) => {
    const chunks: Buffer[] = [];
    req.on('data', (c: Buffer) => chunks.push(c));
    req.on('end', () => {
      seen.push({ method: req.method ?? '', url: req.url ?? '', headers: req.headers, body: Buffer.concat(chunks) });
      reply(req, res);
    });
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  base = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
});
afterAll(() => new Promise<void>((resolve) => server.close(() => resolve())));

/** Waits, on real time and without moving a faked clock, until `check` holds (at most 10 s). */
async function untilTrue(check: () => boolean): Promise<void> {
  const end = performance.now() + 10_000;
  while (!check()) {
    if (performance.now() > end) throw new Error('condition not met within 10 s');
    await new Promise((resolve) => setImmediate(resolve));
  }
}

/** A loopback port nothing listens on: bound, read and released. */
async function closedPort(): Promise<number> {
  const probe = createServer();
  await new Promise<void>((resolve) => probe.listen(0, '127.0.0.1', resolve));
  const { port } = probe.address() as AddressInfo;
  await new Promise<void>((resolve) => probe.close(() => resolve()));
  return port;
}

const json = (body: unknown, status = 200) => (_req: IncomingMessage, res: ServerResponse) => {
  res.writeHead(status, { 'Content-Type': 'application/json' });
  res.end(JSON.stringify(body));
};

const PAGE = '<html><body>Report</body></html>';

/** The program's answer to a command that this build does not offer yet. */
const notAvailable = (command: string) => `COMMAND_NOT_AVAILABLE: ${command} is not available yet`;

function core(install: () => FakeCore = installFakeBridge): FakeCore {
  const c = install()
    .answer('get_telemetry_device_id', 'device-7')
    .on('get_env_config', () => ({ env: 'us', open_domain: base, connect_domain: base, trellis_domain: base, remote_config_url: `${base}/c.json` }))
    .answer('sync_lumetra_api_key', null)
    .answer('prepare_shared_resource_upload_file', { filename: 'report.html', content_type: 'text/html', file_size: PAGE.length, data_base64: btoa(PAGE) });
  setCurrentRegion('us');
  storeApiKey('share-key');
  return c;
}

// jsdom's FormData and Blob cannot travel through Node's fetch in this test set-up; the
// page's own (the web view's) can. The runtime's classes stand in for them here.
beforeEach(async () => {
  seen = [];
  resetAuthClient();
  resetRegionState();
  resetTelemetry();
  const nodeForm = await new Response('a=1', { headers: { 'content-type': 'application/x-www-form-urlencoded' } }).formData();
  vi.stubGlobal('FormData', nodeForm.constructor);
  vi.stubGlobal('Blob', NodeBlob);
});
afterEach(() => vi.unstubAllGlobals());

describe('sharing checks', () => {
  it.each([
    ['Ab12Cd', true],
    ['abc12', false],
    ['abc1234', false],
    ['abc 12', false],
    ['abcdé1', false],
    ['', false],
  ])('passcode %j valid: %s', (code, valid) => expect(isValidSharePasscode(code)).toBe(valid));

  it('an empty passcode means none; an invalid one names the rule', () => {
    expect(requireSharePasscode('')).toBeUndefined();
    expect(requireSharePasscode(undefined)).toBeUndefined();
    expect(() => requireSharePasscode('abc12')).toThrow('Invalid shared resource passcode: must be exactly 6 letters or digits (A-Z, a-z, 0-9) with no spaces');
  });

  it('.htm is shared as a web page, .pdf and a missing session are refused, a skill needs a package', () => {
    expect(validateShareRequest({ share_type: 'html', session_id: 's1', file_path: ' /w/Report.HTM?x=1 ' }).file_path).toBe('/w/Report.HTM?x=1');
    expect(() => validateShareRequest({ share_type: 'html', session_id: 's1', file_path: '/w/a.pdf' })).toThrow('only HTML files can be shared');
    expect(() => validateShareRequest({ share_type: 'html', file_path: '/w/a.html' })).toThrow('Invalid shared resource generate request.session_id: must not be empty');
    expect(() => validateShareRequest({ share_type: 'skill', file_path: '/w/a.html' })).toThrow('only .skill or .zip packages can be shared');
    expect(validateShareRequest({ share_type: 'other', session_id: 's', file_path: 'a.html', generate_passcode: false, passcode: 'bad' }).passcode).toBeUndefined();
  });

  it('file names and default titles', () => {
    expect([fileNameOfPath('/a/b/report.html//'), fileNameOfPath('C:\\x\\y.htm'), fileNameOfPath(''), fileNameOfPath('plain')]).toEqual(['report.html', 'y.htm', 'index.html', 'plain']);
    expect([defaultShareTitle('/a/report.html'), defaultShareTitle('/a/.html')]).toEqual(['report', '.html']);
  });

  it('share details, expiry texts and the too-large message', () => {
    expect(formatShareDetails({ shareType: 'skill', title: 'Claims', sharerName: 'Ana', shareLink: 'https://s/x', passcode: '', expiryText: 'Valid indefinitely' }, 'en')).toBe(
      'Share details: Ana shared a skill "Claims" with you.\nShare link: https://s/x\nPasscode: No password\nValidity: Valid indefinitely',
    );
    expect(formatShareDetails({ shareType: 'html', shareLink: '  ', expiryText: '' }, 'en')).toBeNull();
    expect(formatExpiryDate('2026-3-5', 'en')).toBe('03/05/2026');
    expect(formatExpiryDate('2026-3-5', 'zh')).toBe('2026/03/05');
    expect(formatExpiryDate('12/31/2026 23:59:59', 'en')).toBe('12/31/2026');
    expect(formatExpiryDate('  soon-ish  ', 'en')).toBe('soon-ish');
    expect(validityText({ expires_at: null }, 'en')).toBe('Valid indefinitely');
    expect(shareErrorText(new Error('E: SHARED_RESOURCE_FILE_TOO_LARGE'), 'skill', 'en')).toBe('Skill packages over 20 MB cannot be shared');
    expect(shareErrorText(new Error('E: SHARED_RESOURCE_FILE_TOO_LARGE'), 'html', 'en')).toBe('HTML files over 50 MB cannot be shared');
  });

  it('the QR code of a link is a square of modules with one module of margin; none without a link', () => {
    const code = qrCodePath('https://share.example/x/abc')!;
    expect(code.size).toBeGreaterThanOrEqual(23);
    expect(code.d).toMatch(/^M1 1h1v1h-1z/);
    expect(qrCodePath('  ')).toBeNull();
  });
});

describe('sharing service, against a loopback stub', () => {
  it('generate sends the file and the form fields with the bearer key, and returns an error envelope', async () => {
    const c = core();
    storeUserInfo({ user_id: ' u-9 ' });
    reply = json({ status: false, error_code: 6030100001, error_msg: ' quota reached ' });
    const answer = await createShare({ share_type: 'html', session_id: 's1', file_path: '/w/report.html', base_dir: ' /w ', base_dirs: ['', ' /x '], share_title: ' Report ', description: ' Q3 ', expires_days: 30, generate_passcode: true, passcode: 'Ab12Cd' });
    expect(answer).toMatchObject({ status: false, error_code: 6030100001, error_msg: 'quota reached' });
    expect(answer.data).toBeUndefined();
    expect(c.callsOf('prepare_shared_resource_upload_file')).toEqual([{ request: { share_type: 'html', session_id: 's1', file_path: '/w/report.html', base_dir: '/w', base_dirs: ['/x'] } }]);
    const sent = seen[0];
    expect([sent.method, sent.url, sent.headers.authorization]).toEqual(['POST', '/hub/file-shares/html/generate', 'Bearer share-key']);
    const form = await new Response(new Uint8Array(sent.body), { headers: { 'content-type': String(sent.headers['content-type']) } }).formData();
    const file = form.get('file') as File;
    expect([file.name, file.type, await file.text()]).toEqual(['report.html', 'text/html', PAGE]);
    expect(Object.fromEntries([...form.entries()].filter(([k]) => k !== 'file'))).toEqual({
      title: 'Report',
      description: 'Q3',
      sharer_name: 'u-9',
      generate_passcode: 'true',
      expires_days: '30',
      passcode: 'Ab12Cd',
    });
  });

  it('a .pdf is refused before the core is asked', async () => {
    const c = core();
    await expect(createShare({ share_type: 'html', session_id: 's1', file_path: '/w/a.pdf' })).rejects.toThrow('only HTML files can be shared');
    expect(c.callsOf('prepare_shared_resource_upload_file')).toEqual([]);
    expect(seen).toEqual([]);
  });

  it('list sends page 0 and size 500 as 1 and 100, and reads the title and size fallbacks', async () => {
    core();
    reply = json({ status: true, error_code: 0, data: { page: 1, size: 100, total: 1, items: [{ share_code: 'c1', share_type: 'html', title: 'Old title', size_bytes: 2048 }] } });
    const answer = await listShares({ share_type: 'html', keyword: '  ', status: 'outdated', page: 0, size: 500 });
    expect(JSON.parse(seen[0].body.toString())).toEqual({ keyword: '', status: '', page: 1, size: 100 });
    expect(seen[0].url).toBe('/hub/file-shares/html/list');
    expect(answer.data!.items[0]).toMatchObject({ share_title: 'Old title', file_size: 2048, status: 'active', passcode_required: false });
  });

  it('a failure without a JSON body reads as the failure text and the status', async () => {
    core();
    reply = (_req, res) => res.writeHead(502, { 'Content-Type': 'text/html' }).end('<html>Bad gateway</html>');
    await expect(listShares({ share_type: 'html' })).rejects.toThrow(/^Failed to list shared resources: 502$/);
    await expect(createShare({ share_type: 'html', session_id: 's1', file_path: '/w/report.html' })).rejects.toThrow(/^Failed to generate shared resource: 502$/);
  });

  it('a service that cannot be reached fails at once, without waiting for the time limit', async () => {
    const c = core();
    const dead = `http://127.0.0.1:${await closedPort()}`;
    c.on('get_env_config', () => ({ env: 'us', open_domain: dead, connect_domain: dead, trellis_domain: dead, remote_config_url: `${dead}/c.json` }));
    // No timer ever fires: only the refused connection can end the call.
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    const failure = await listShares({ share_type: 'html' }).then(
      () => null,
      (error: unknown) => error,
    );
    expect(failure).toBeInstanceOf(Error);
    expect((failure as Error).message).not.toMatch(/timeout/);
  });

  it.each<[string, number, () => Promise<unknown>]>([
    ['list', 15_000, () => listShares({ share_type: 'html' })],
    ['update', 30_000, () => updateShare({ share_code: 'c1', share_title: 'T' })],
    ['generate', 120_000, () => createShare({ share_type: 'html', session_id: 's1', file_path: '/w/report.html' })],
  ])('a %s request the service never answers fails at its limit of %d ms', async (_name, limit, call) => {
    core();
    reply = () => undefined;
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    let outcome: unknown = 'pending';
    void call().then(
      () => (outcome = 'resolved'),
      (error: unknown) => (outcome = error),
    );
    // The request reaches the stub over a real socket before the clock is moved.
    await untilTrue(() => seen.length === 1);
    await vi.advanceTimersByTimeAsync(limit - 1);
    expect(outcome).toBe('pending');
    await vi.advanceTimersByTimeAsync(1);
    await untilTrue(() => outcome !== 'pending');
    expect((outcome as Error).message).toBe(`timeout of ${limit}ms exceeded`);
  });

  it('a 100 KiB HTML download is not read as text; a small refusal carries the passcode code', async () => {
    core();
    const big = `{"status":false,"error_code":1,"error_msg":"x"}${' '.repeat(100 * 1024)}`;
    reply = (_req, res) => res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' }).end(big);
    const body = await downloadShareContent('c1', ' pass12 ');
    expect(body.byteLength).toBe(big.length);
    expect(seen[0].headers['x-share-passcode']).toBe('pass12');
    reply = json({ status: false, error_code: SHARE_PASSCODE_ERROR_CODE, error_msg: 'passcode required' }, 403);
    const thrown = await downloadShareContent('c1').catch((e: unknown) => e);
    expect(thrown).toBeInstanceOf(ApiError);
    expect(thrown).toMatchObject({ message: 'passcode required', code: SHARE_PASSCODE_ERROR_CODE });
    expect(seen[1].headers['x-share-passcode']).toBeUndefined();
  });
});

describe('share dialog', () => {
  const target = { shareType: 'html', sessionId: 's1', filePath: '/w/report.html', sourceSurface: 'chat_message' };
  const settle = () => act(async () => {
    await flushPromises(30);
  });

  // Every failure of a generation ends in the error alert under the form, with the form kept.
  it.each<[string, { skill?: boolean; arrange: (c: FakeCore) => void | Promise<void>; alert: string; asksService: boolean }]>([
    [
      'the core does not offer the file preparation yet',
      { arrange: (c) => void c.fail('prepare_shared_resource_upload_file', notAvailable('prepare_shared_resource_upload_file')), alert: notAvailable('prepare_shared_resource_upload_file'), asksService: false },
    ],
    [
      'the core does not offer the skill export yet',
      { skill: true, arrange: (c) => void c.fail('skill_export', notAvailable('skill_export')), alert: notAvailable('skill_export'), asksService: false },
    ],
    [
      'the core finds the file too large',
      { arrange: (c) => void c.fail('prepare_shared_resource_upload_file', 'SHARED_RESOURCE_FILE_TOO_LARGE: 60 MB'), alert: 'HTML files over 50 MB cannot be shared', asksService: false },
    ],
    ['the service refuses without a message', { arrange: () => void (reply = json({ status: false, error_code: 6030100002 })), alert: 'Failed to generate the share link', asksService: true }],
    [
      'the service fails without a JSON body',
      { arrange: () => void (reply = (_req, res) => res.writeHead(502, { 'Content-Type': 'text/html' }).end('<html>Bad gateway</html>')), alert: 'Failed to generate shared resource: 502', asksService: true },
    ],
  ])('%s: the alert shows why', async (_name, row) => {
    // The real bridge in front of the fake core: a refused command arrives as the program's
    // answer does (400 and the error text as a JSON string).
    const c = core(installFakeBridgeOverWire);
    void startTelemetry();
    await row.arrange(c);
    const shareTarget = row.skill ? { shareType: 'skill', skillName: 'claims', sourceSurface: 'skills_drawer' } : target;
    render(<ShareDialog open target={shareTarget} uiLanguage="en" onClose={() => {}} />);
    await settle();
    fireEvent.click(screen.getByRole('button', { name: 'Generate link' }));
    const alert = await screen.findByRole('alert', {}, { timeout: 10_000 });
    expect(alert.textContent).toBe(row.alert);
    expect(seen.length > 0).toBe(row.asksService);
    expect(screen.getByRole('heading').textContent).toBe(row.skill ? 'Share Skill' : 'Publish as Web Page');
    expect((screen.getByRole('button', { name: 'Generate link' }) as HTMLButtonElement).disabled).toBe(false);
    if (row.skill) expect(c.callsOf('prepare_shared_resource_upload_file')).toEqual([]);
    await vi.waitFor(() => expect(c.callsOf('track_ui_event').map((e) => e.properties)).toContainEqual(expect.objectContaining({ status: 'failed', failure_stage: 'generate' })));
  });

  it('cannot be dismissed while a link is being generated, and can again once it failed', async () => {
    const c = core();
    const prepared = deferred<unknown>();
    c.on('prepare_shared_resource_upload_file', () => prepared.promise);
    const onClose = vi.fn();
    render(<ShareDialog open target={target} uiLanguage="en" onClose={onClose} />);
    await settle();
    fireEvent.click(screen.getByRole('button', { name: 'Generate link' }));
    await settle();
    expect((screen.getByLabelText('Title') as HTMLInputElement).disabled).toBe(true);
    fireEvent.keyDown(screen.getByRole('dialog'), { key: 'Escape' });
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    expect(onClose).not.toHaveBeenCalled();
    prepared.reject(notAvailable('prepare_shared_resource_upload_file'));
    await screen.findByRole('alert');
    fireEvent.keyDown(screen.getByRole('dialog'), { key: 'Escape' });
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it('a copy that fails shows "Copy failed" as the error and as a notice', async () => {
    core();
    reply = json({ status: true, error_code: 0, data: { share_code: 'c1', share_type: 'html', share_link: 'https://share.example/c1', passcode_required: false } });
    Object.defineProperty(navigator, 'clipboard', { value: { writeText: () => Promise.reject(new Error('denied')) }, configurable: true });
    Object.defineProperty(document, 'execCommand', { value: () => false, configurable: true });
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    render(<ShareDialog open target={target} uiLanguage="en" onClose={() => {}} />);
    await settle();
    fireEvent.click(screen.getByRole('button', { name: 'Generate link' }));
    fireEvent.click(await screen.findByRole('button', { name: 'Copy share details' }, { timeout: 10_000 }));
    // The notice sits outside the dialog, which hides it from the accessibility tree.
    await vi.waitFor(() => expect(screen.getAllByRole('alert', { hidden: true }).map((a) => a.textContent).sort()).toEqual(['Copy failed', 'Copy failed']));
    expect(console.warn).toHaveBeenCalledWith('Failed to copy shared resource text:', 'denied');
  });

  it('a five-character passcode disables "Generate link" until "No passcode" clears it; a created share shows link, passcode and validity', async () => {
    core();
    reply = json({ status: true, error_code: 0, data: { share_code: 'c1', share_type: 'html', share_link: 'https://share.example/c1', passcode_required: true, passcode: ' Zx9Yw8 ', expires_at: '2026-3-5' } });
    render(<ShareDialog open target={target} uiLanguage="en" onClose={() => {}} />);
    await settle();
    expect((screen.getByLabelText('Title') as HTMLInputElement).value).toBe('report');
    const generate = () => screen.getByRole('button', { name: 'Generate link' }) as HTMLButtonElement;
    fireEvent.change(screen.getByLabelText('Custom passcode'), { target: { value: 'abc12' } });
    expect(generate().disabled).toBe(true);
    expect(screen.getByText('Use exactly 6 letters or digits, with no spaces')).toBeTruthy();
    fireEvent.click(screen.getByLabelText('No passcode'));
    expect(screen.queryByLabelText('Custom passcode')).toBeNull();
    expect(generate().disabled).toBe(false);
    fireEvent.click(screen.getByLabelText('Passcode required'));
    expect((screen.getByLabelText('Custom passcode') as HTMLInputElement).value).toBe('');
    fireEvent.click(generate());
    // The stub answers over a real socket: waited for, with a wide margin.
    expect(await screen.findByText('Published as Web Page', {}, { timeout: 10_000 })).toBeTruthy();
    expect(screen.getByText('https://share.example/c1')).toBeTruthy();
    expect(screen.getByText('Zx9Yw8')).toBeTruthy();
    expect(screen.getByText('03/05/2026')).toBeTruthy();
    // Required mode without a typed passcode lets the service choose one.
    const form = await new Response(new Uint8Array(seen[0].body), { headers: { 'content-type': String(seen[0].headers['content-type']) } }).formData();
    expect([form.get('generate_passcode'), form.has('passcode'), form.has('expires_days')]).toEqual(['true', false, false]);
  });
});
