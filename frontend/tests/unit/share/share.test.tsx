import { createServer, type IncomingMessage, type Server, type ServerResponse } from 'node:http';
import type { AddressInfo } from 'node:net';
import { act, fireEvent, render, screen } from '@testing-library/react';
import { Blob as NodeBlob } from 'node:buffer';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { resetAuthClient, storeApiKey, storeUserInfo } from '../../../src/app/clients/auth';
import { resetRegionState, setCurrentRegion } from '../../../src/app/clients/region';
import { ApiError } from '../../../src/app/clients/serviceApi';
import { resetTelemetry } from '../../../src/app/clients/telemetry';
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
  SHARE_PASSCODE_ERROR_CODE,
  validateShareRequest,
} from '../../../src/app/share/shareClient';
import { flushPromises, installFakeBridge, type FakeCore } from '../../support/fakeBridge';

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

const json = (body: unknown, status = 200) => (_req: IncomingMessage, res: ServerResponse) => {
  res.writeHead(status, { 'Content-Type': 'application/json' });
  res.end(JSON.stringify(body));
};

const PAGE = '<html><body>Report</body></html>';

function core(): FakeCore {
  const c = installFakeBridge()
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
    expect(shareErrorText(new Error('E: SHARED_RESOURCE_FILE_TOO_LARGE'), 'skill')).toBe('Skill packages over 20 MB cannot be shared');
    expect(shareErrorText(new Error('E: SHARED_RESOURCE_FILE_TOO_LARGE'), 'html')).toBe('HTML files over 50 MB cannot be shared');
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
