import { createServer, type IncomingMessage, type Server, type ServerResponse } from 'node:http';
import type { AddressInfo } from 'node:net';
import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { resetAuthClient, storeApiKey } from '../../../src/app/clients/auth';
import { resetRegionState, setCurrentRegion } from '../../../src/app/clients/region';
import { resetTelemetry } from '../../../src/app/clients/telemetry';
import type { ShareRecord } from '../../../src/app/share/shareClient';
import { SKILL_SHARE_TEXTS, ShareRecordsList, ShareSettingsDialog, useShareRecords } from '../../../src/drawers/shares/ShareRecords';
import { checkShareSettings, initialShareSettings, shareMenuState, shareSizeText, switchPasscodeMode } from '../../../src/drawers/shares/shareRecords';
import { installFakeBridge } from '../../support/fakeBridge';
import { until } from '../../support/until';

const record = (over: Partial<ShareRecord> = {}): ShareRecord => ({
  share_code: 'c1',
  share_type: 'skill',
  share_title: 'notes',
  description: 'd',
  sharer_name: 'Ana',
  sharer_id: '',
  enterprise_id: '',
  source_from: '',
  platform: '',
  share_link: 'https://share.example/s/c1',
  expires_at: null,
  original_filename: 'notes.skill',
  content_type: 'application/zip',
  passcode_required: true,
  passcode: 'Ab12Cd',
  status: 'active',
  created_at: '2026-01-02 03:04:05',
  updated_at: '',
  file_size: 2048,
  ...over,
});

describe('share record rules', () => {
  it.each<[string, boolean, { editSettings: boolean; last: unknown }]>([
    ['active', false, { editSettings: true, last: { kind: 'unpublish', enabled: true } }],
    ['active', true, { editSettings: false, last: { kind: 'unpublish', enabled: false } }],
    ['outdated', false, { editSettings: true, last: { kind: 'unpublish', enabled: false } }],
    ['canceled', false, { editSettings: false, last: { kind: 'delete', enabled: true } }],
    ['deleted', false, { editSettings: false, last: null }],
  ])('menu of a %s record (mutating %s)', (status, mutating, menu) => expect(shareMenuState({ status }, mutating)).toEqual(menu));

  it.each<[number, string]>([[0, '0 B'], [1023, '1023 B'], [1536, '1.5 KB'], [10 * 1024, '10 KB'], [5 * 1024 ** 3, '5.0 GB']])('size %d', (n, text) => expect(shareSizeText(n)).toBe(text));

  it('settings: nothing changed cannot be saved; "Never expires" alone sends expires_days none', () => {
    const r = record();
    const form = initialShareSettings(r);
    expect(checkShareSettings(form, r)).toEqual({ patch: {}, passcodeError: false, canSave: false });
    expect(checkShareSettings({ ...form, expiry: 'none' }, r)).toEqual({ patch: { expires_days: null }, passcodeError: false, canSave: true });
    expect(checkShareSettings({ ...form, expiry: '14' }, r).patch).toEqual({ expires_days: 14 });
  });

  it('settings: "No passcode" sends the empty passcode, and switching back restores it and disables saving', () => {
    const r = record();
    const none = switchPasscodeMode(initialShareSettings(r), 'none', r);
    expect(checkShareSettings(none, r)).toEqual({ patch: { passcode: '' }, passcodeError: false, canSave: true });
    const back = switchPasscodeMode(none, 'required', r);
    expect(back.passcode).toBe('Ab12Cd');
    expect(checkShareSettings(back, r).canSave).toBe(false);
  });

  it.each(['Ab12C', 'Ab 12C', 'Ab12Cd!'])('settings: passcode %j errs and blocks saving', (passcode) => {
    const r = record();
    expect(checkShareSettings({ ...initialShareSettings(r), passcode }, r)).toMatchObject({ passcodeError: true, canSave: false });
  });

  it('the settings dialog shows the passcode error and keeps Save disabled', () => {
    render(<ShareSettingsDialog open target={record()} error="" loading={false} uiLanguage="en" onClose={() => undefined} onEditSettings={() => undefined} />);
    const save = screen.getByRole('button', { name: 'Save settings' });
    expect(save.hasAttribute('disabled')).toBe(true);
    fireEvent.change(screen.getByPlaceholderText('Enter 6 letters or digits'), { target: { value: 'abc12' } });
    expect(screen.getByText('Use exactly 6 letters or digits, with no spaces')).toBeTruthy();
    expect(save.hasAttribute('disabled')).toBe(true);
  });
});

// ---- against a loopback sharing service ------------------------------------------------------------

let server: Server;
let base = '';
let handle: (req: IncomingMessage, res: ServerResponse, body: string) => void = (_q, res) => res.end();
const requests: { method: string; url: string }[] = [];

beforeAll(async () => {
  server = createServer((req, res) => {
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', () => {
      res.setHeader('Access-Control-Allow-Origin', '*');
      requests.push({ method: req.method ?? '', url: req.url ?? '' });
      handle(req, res, body);
    });
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  base = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
});
afterAll(() => new Promise<void>((resolve) => server.close(() => resolve())));

const send = (res: ServerResponse, body: unknown) => {
  res.setHeader('Content-Type', 'application/json');
  res.end(JSON.stringify(body));
};
const page = (items: ShareRecord[]) => ({ status: true, error_code: 0, data: { page: 1, size: 20, total: items.length, items } });

beforeEach(() => {
  requests.length = 0;
  resetAuthClient();
  resetRegionState();
  resetTelemetry();
  installFakeBridge()
    .otherwise(() => null)
    .on('get_env_config', () => ({ env: 'us', open_domain: base, connect_domain: base, trellis_domain: base, remote_config_url: `${base}/c.json` }));
  setCurrentRegion('us');
  storeApiKey('share-key');
});


const notices: string[] = [];
let harness: ReturnType<typeof useShareRecords> | null = null;
function Harness() {
  const shares = useShareRecords({ texts: SKILL_SHARE_TEXTS, language: 'en', notify: (text) => notices.push(text) });
  harness = shares;
  return (
    <>
      <ShareRecordsList {...shares.list} uiLanguage="en" mutatingCode={shares.mutatingCode} onLoadMore={(n) => void shares.load(n)} actions={shares.actions} />
      {shares.dialogs}
    </>
  );
}

describe('share records against the sharing service', () => {
  it('of two quick loads only the later shows; a record without a link reads "Link unavailable"', async () => {
    const held: ServerResponse[] = [];
    handle = (_req, res) => {
      if (held.length === 0) held.push(res);
      else send(res, page([record({ share_code: 'late', share_title: 'later', share_link: '' })]));
    };
    render(<Harness />);
    void act(() => void harness!.load(1));
    await until(() => held.length === 1);
    await act(async () => void (await harness!.load(1)));
    send(held[0]!, page([record({ share_code: 'early', share_title: 'earlier' })]));
    await until(() => screen.queryByText(/later/) !== null);
    await act(async () => {
      await new Promise((resolve) => setTimeout(resolve, 50));
    });
    expect(screen.queryByText(/earlier/)).toBeNull();
    const link = screen.getByRole('button', { name: 'Link unavailable' });
    expect(link.hasAttribute('disabled')).toBe(true);
    fireEvent.click(screen.getByRole('button', { name: 'More actions' }));
    fireEvent.click(screen.getByRole('menuitem', { name: 'Copy share details' }));
    expect(notices.at(-1)).toBe('This share does not have a copyable access link yet.');
  });

  it('a delete whose reload fails closes the confirmation and shows only the deleted notice', async () => {
    let listed = 0;
    handle = (req, res) => {
      if (req.method === 'DELETE') return send(res, { status: true, error_code: 0, data: { share_code: 'c1', deleted: true } });
      listed++;
      if (listed === 1) return send(res, page([record({ status: 'canceled' })]));
      res.statusCode = 502;
      res.end('bad gateway');
    };
    notices.length = 0;
    render(<Harness />);
    await act(async () => void (await harness!.load(1)));
    fireEvent.click(screen.getByRole('button', { name: 'More actions' }));
    fireEvent.click(screen.getByRole('menuitem', { name: 'Delete' }));
    const dialog = await screen.findByRole('alertdialog');
    fireEvent.click(within(dialog).getByRole('button', { name: 'Delete' }));
    await until(() => listed === 2 && harness!.mutatingCode === null);
    expect(requests.filter((r) => r.method === 'DELETE').map((r) => r.url)).toEqual(['/hub/file-shares/c1']);
    expect(notices).toEqual(['Share record deleted.']);
    await until(() => screen.queryByRole('alertdialog') === null);
    expect(screen.queryByRole('alert')).toBeNull();
  });
});

describe('share records beyond the service', () => {
  it('a service out of reach shows the drawer text; a refusal shows the service message', async () => {
    handle = (_req, res) => {
      res.statusCode = 500;
      res.end('down');
    };
    render(<Harness />);
    await act(async () => void (await harness!.load(1)));
    expect(screen.getByRole('alert').textContent).toBe('Failed to load skill shares');
    handle = (_req, res) => send(res, { status: false, error_code: 42, error_msg: 'Share service paused' });
    await act(async () => void (await harness!.load(1)));
    expect(screen.getByRole('alert').textContent).toBe('Share service paused');
  });
});
