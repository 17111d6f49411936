import { createServer, type IncomingMessage, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { resetImagePreviewCache } from '../../../src/app/answer/localFiles/localPaths';
import { resetAuthClient, storeApiKey } from '../../../src/app/clients/auth';
import { resetRegionState, setCurrentRegion } from '../../../src/app/clients/region';
import { resetTelemetry } from '../../../src/app/clients/telemetry';
import type { ShareRecord } from '../../../src/app/share/shareClient';
import SidebarOutputsDrawer from '../../../src/drawers/outputs/SidebarOutputsDrawer';
import { buildOutputsView, htmlThumbnailDocument, resetOutputThumbnailCache, type SessionOutputFile } from '../../../src/drawers/outputs/outputsModel';
import { deferred, flushPromises, installFakeBridge } from '../../support/fakeBridge';

const output = (over: Partial<SessionOutputFile> = {}): SessionOutputFile => ({
  sessionId: 's1',
  sessionTitle: 'Quarterly report',
  fileName: 'notes.txt',
  relativePath: 'notes.txt',
  absolutePath: '/w/s1/notes.txt',
  fileSize: 2048,
  fileType: 'text',
  updatedAt: 100,
  source: 'scan',
  ...over,
});

const settle = () => act(async () => {
  await flushPromises(30);
});

afterEach(() => {
  resetOutputThumbnailCache();
  resetImagePreviewCache();
});

describe('outputs view model', () => {
  const files = [
    output({ fileName: 'a.pdf', fileType: 'pdf', absolutePath: '/w/s1/a.pdf', updatedAt: 5 }),
    output({ fileName: 'b.docx', fileType: 'word', absolutePath: '/w/s1/b.docx', updatedAt: 9 }),
    output({ sessionId: 's2', sessionTitle: 'Travel plan', fileName: 'map.png', fileType: 'image', absolutePath: '/w/s2/map.png', updatedAt: 20 }),
    output({ sessionId: 's2', sessionTitle: 'Travel plan', fileName: 'page.html', fileType: 'html', absolutePath: '/w/s2/page.html', updatedAt: 20 }),
    output({ fileName: 'raw.bin', fileType: 'binary', absolutePath: '/w/s1/raw.bin', updatedAt: 1 }),
  ];

  it('counts every category, an unknown type only under all', () => {
    expect(buildOutputsView(files, '', 'all').counts).toEqual({ all: 5, document: 2, spreadsheet: 0, slide: 0, web: 1, image: 1 });
  });

  it.each<[string, string, 'all' | 'document' | 'image', string[][]]>([
    ['groups newest first, files newest then by name', '', 'all', [['map.png', 'page.html'], ['b.docx', 'a.pdf', 'raw.bin']]],
    ['a category keeps only its types', '', 'document', [['b.docx', 'a.pdf']]],
    ['search matches the session title', '  TRAVEL ', 'all', [['map.png', 'page.html']]],
    ['search matches the file name within a category', 'map', 'image', [['map.png']]],
    ['no match leaves no group', 'zzz', 'all', []],
  ])('%s', (_name, search, category, expected) => {
    const view = buildOutputsView(files, search, category);
    expect(view.groups.map((g) => g.files.map((f) => f.fileName))).toEqual(expected);
    expect(view.matching).toBe(expected.flat().length);
    expect(view.total).toBe(5);
  });

  // The frame takes the page's policy, which refuses every base element: the thumbnail has none.
  it('an HTML thumbnail document keeps no active element or attribute and no base, and gains the calm style', () => {
    const doc = htmlThumbnailDocument('<html><head><script>boom()</script><base href="https://x/"></head><body onload="boom()"><h1 title="a > onclick=b">Hi</h1><iframe src="x"></iframe><object></object><embed src="y"><img src="a.png" ONERROR=\'boom()\'></body></html>');
    const parsed = new DOMParser().parseFromString(doc, 'text/html');
    expect(parsed.querySelectorAll('script, iframe, object, embed, base').length).toBe(0);
    expect([...parsed.querySelectorAll('*')].flatMap((e) => e.getAttributeNames()).filter((n) => /^on|disarmed/i.test(n))).toEqual([]);
    expect(parsed.querySelector('h1')!.getAttribute('title')).toBe('a > onclick=b');
    expect(parsed.querySelector('img')!.getAttribute('src')).toBe('a.png');
    expect(parsed.querySelector('style')!.textContent).toContain('animation:none');
    expect(parsed.querySelector('h1')!.textContent).toBe('Hi');
  });
});

describe('outputs drawer', () => {
  const renderDrawer = (props: { onSelectSession?: (id: string) => void } = {}) => render(<SidebarOutputsDrawer uiLanguage="en" open onClose={() => {}} {...props} />);

  it('a .doc and a .docx without a picture show their icons and ask nothing; a failed .docx thumbnail is not asked again until its time or size changes', async () => {
    const core = installFakeBridge();
    const doc = output({ fileName: 'old.doc', fileType: 'word', absolutePath: '/w/s1/old.doc' });
    const plain = output({ fileName: 'export.docx', fileType: 'word', absolutePath: '/w/s1/export.docx', hasThumbnail: false });
    const docx = output({ fileName: 'new.docx', fileType: 'word', absolutePath: '/w/s1/new.docx', hasThumbnail: true });
    let listing = [doc, plain, docx];
    core.on('list_session_output_files', () => listing);
    core.fail('read_session_output_thumbnail_preview', 'render failed');
    renderDrawer();
    await settle();
    expect(core.callsOf('read_session_output_thumbnail_preview')).toEqual([{ path: '/w/s1/new.docx', sessionId: 's1' }]);
    expect(screen.getAllByTestId('thumbnail-icon').map((e) => e.getAttribute('data-file-type'))).toEqual(['word', 'word', 'word']);
    fireEvent.click(screen.getByRole('button', { name: 'Rescan outputs' }));
    await settle();
    expect(core.callsOf('read_session_output_thumbnail_preview').length).toBe(1);
    listing = [doc, plain, { ...docx, updatedAt: 200 }];
    fireEvent.click(screen.getByRole('button', { name: 'Rescan outputs' }));
    await settle();
    expect(core.callsOf('read_session_output_thumbnail_preview').length).toBe(2);
  });

  it('an HTML thumbnail is drawn in a frame that grants nothing and holds no script', async () => {
    const core = installFakeBridge();
    core.answer('list_session_output_files', [output({ fileName: 'page.html', fileType: 'html', absolutePath: '/w/s1/page.html' })]);
    core.answer('read_file_content', '<p>Chart</p><script>window.parent.hacked = 1</script>');
    renderDrawer();
    await settle();
    const frame = screen.getByTestId('html-thumbnail') as HTMLIFrameElement;
    expect(frame.getAttribute('sandbox')).toBe('');
    expect(frame.style.pointerEvents).toBe('none');
    const srcdoc = frame.getAttribute('srcdoc')!;
    expect(srcdoc).toContain('<p>Chart</p>');
    expect(srcdoc).not.toContain('<script');
    expect(core.callsOf('read_file_content')).toEqual([{ path: '/w/s1/page.html', sessionId: 's1' }]);
  });

  it('five files show three and "View all (2 more)", then all five and "Show less"', async () => {
    const core = installFakeBridge();
    core.answer('list_session_output_files', [1, 2, 3, 4, 5].map((n) => output({ fileName: `f${n}.txt`, absolutePath: `/w/s1/f${n}.txt`, updatedAt: n })));
    renderDrawer();
    await settle();
    const group = screen.getByTestId('output-group');
    expect(within(group).getAllByTestId('output-card').length).toBe(3);
    expect(within(group).getByText('3/5')).toBeTruthy();
    fireEvent.click(within(group).getByRole('button', { name: 'View all (2 more)' }));
    expect(within(group).getAllByTestId('output-card').length).toBe(5);
    fireEvent.click(within(group).getByRole('button', { name: 'Show less' }));
    expect(within(group).getAllByTestId('output-card').length).toBe(3);
  });

  it('of two rescans only the latest shows, and a failed one leaves its error and no spinner', async () => {
    const core = installFakeBridge();
    const first = deferred<SessionOutputFile[]>();
    const second = deferred<SessionOutputFile[]>();
    const answers = [Promise.resolve([output({ fileName: 'start.txt' })]), first.promise, second.promise];
    core.on('list_session_output_files', () => answers.shift());
    renderDrawer();
    await settle();
    fireEvent.click(screen.getByRole('button', { name: 'Rescan outputs' }));
    fireEvent.click(screen.getByRole('button', { name: 'Rescan outputs' }));
    second.resolve([output({ fileName: 'second.txt' })]);
    await settle();
    first.resolve([output({ fileName: 'first.txt' })]);
    await settle();
    expect(screen.getByText('second.txt')).toBeTruthy();
    expect(screen.queryByText('first.txt')).toBeNull();
    core.fail('list_session_output_files', 'outputs index unreadable');
    fireEvent.click(screen.getByRole('button', { name: 'Rescan outputs' }));
    await settle();
    expect(screen.getByRole('alert').textContent).toContain('outputs index unreadable');
    expect(screen.queryByRole('progressbar')).toBeNull();
  });

  it.each([
    ['with onSelectSession', true],
    ['without onSelectSession', false],
  ])('the file menu %s', async (_name, withSelect) => {
    const core = installFakeBridge();
    core.answer('list_session_output_files', [output({ fileName: 'page.html', fileType: 'html', absolutePath: '/w/s1/page.html' }), output({ sessionId: 's2', fileName: 'x.pdf', fileType: 'pdf', absolutePath: '/w/s2/x.pdf' })]);
    core.answer('read_file_content', '<p>x</p>');
    const selected: string[] = [];
    renderDrawer(withSelect ? { onSelectSession: (id) => selected.push(id) } : {});
    await settle();
    const menuOf = (index: number) => {
      fireEvent.click(screen.getAllByRole('button', { name: 'More actions' })[index]!);
      return screen.getAllByRole('menuitem').map((item) => item.textContent);
    };
    const cards = screen.getAllByTestId('output-card');
    const htmlIndex = cards.findIndex((c) => c.getAttribute('data-path') === '/w/s1/page.html');
    expect(menuOf(htmlIndex)).toEqual(withSelect ? ['Open file', 'Reveal file', 'Open session', 'Share'] : ['Open file', 'Reveal file', 'Share']);
    fireEvent.click(screen.getByRole('menuitem', { name: 'Open file' }));
    await settle();
    expect(core.callsOf('open_document_preview')).toEqual([{ path: '/w/s1/page.html', sessionId: 's1' }]);
    expect(menuOf(1 - htmlIndex)).not.toContain('Share');
    fireEvent.keyDown(screen.getByRole('menu'), { key: 'Escape' });
    await settle();
    const titles = screen.getAllByRole('button', { name: 'Quarterly report' }) as HTMLButtonElement[];
    expect(titles.every((b) => b.disabled)).toBe(!withSelect);
  });
});

// ---- "My Shares" against a loopback sharing service ------------------------------------------------

let shareServer: Server;
let shareBase = '';
let shareAnswer: (req: IncomingMessage, body: Record<string, unknown>) => unknown = () => ({ status: true, error_code: 0, data: { page: 1, size: 20, total: 0, items: [] } });
const shareRequests: { method: string; url: string; body: Record<string, unknown> }[] = [];

beforeAll(async () => {
  shareServer = createServer((req, res) => {
    let text = '';
    req.on('data', (chunk) => (text += chunk));
    req.on('end', () => {
      res.setHeader('Access-Control-Allow-Origin', '*');
      if (req.method === 'OPTIONS') return res.end();
      let body: Record<string, unknown> = {};
      try {
        body = text ? JSON.parse(text) : {};
      } catch {
        body = { raw: text };
      }
      shareRequests.push({ method: req.method ?? '', url: req.url ?? '', body });
      res.setHeader('Content-Type', 'application/json');
      res.end(JSON.stringify(shareAnswer(req, body)));
    });
  });
  await new Promise<void>((resolve) => shareServer.listen(0, '127.0.0.1', resolve));
  shareBase = `http://127.0.0.1:${(shareServer.address() as AddressInfo).port}`;
});
afterAll(() => new Promise<void>((resolve) => shareServer.close(() => resolve())));

const shareRecord = (over: Partial<ShareRecord> = {}): ShareRecord => ({
  share_code: 'h1',
  share_type: 'html',
  share_title: 'Sales page',
  description: '',
  sharer_name: 'Ana',
  sharer_id: '',
  enterprise_id: '',
  source_from: '',
  platform: '',
  share_link: 'https://share.example/s/h1',
  expires_at: null,
  original_filename: 'sales.html',
  content_type: 'text/html',
  passcode_required: false,
  passcode: '',
  status: 'active',
  created_at: '2026-01-02 03:04:05',
  updated_at: '',
  file_size: 4096,
  ...over,
});
const sharePage = (items: ShareRecord[], total = items.length) => ({ status: true, error_code: 0, data: { page: 1, size: 20, total, items } });

/** Waits on real time, racing no other timer, until `check` holds (at most 10 s). */
async function until(check: () => boolean): Promise<void> {
  const end = performance.now() + 10_000;
  while (!check()) {
    if (performance.now() > end) throw new Error('condition not met within 10 s');
    await act(async () => {
      await new Promise((resolve) => setTimeout(resolve, 5));
      await flushPromises(5);
    });
  }
}

describe('outputs drawer: My Shares', () => {
  const shareLists = () => shareRequests.filter((r) => r.url === '/hub/file-shares/html/list');
  const start = (items: ShareRecord[], props: { onChanged?: () => void } = {}) => {
    shareRequests.length = 0;
    shareAnswer = () => sharePage(items);
    resetAuthClient();
    resetRegionState();
    resetTelemetry();
    const core = installFakeBridge()
      .otherwise(() => null)
      .on('get_env_config', () => ({ env: 'us', open_domain: shareBase, connect_domain: shareBase, trellis_domain: shareBase, remote_config_url: `${shareBase}/c.json` }));
    core.answer('list_session_output_files', [output({ fileName: 'page.html', fileType: 'html', absolutePath: '/w/s1/page.html' }), output({ fileName: 'a.pdf', fileType: 'pdf', absolutePath: '/w/s1/a.pdf' })]);
    core.answer('read_file_content', '<p>x</p>');
    setCurrentRegion('us');
    storeApiKey('share-key');
    const view = render(<SidebarOutputsDrawer uiLanguage="en" open onClose={() => {}} {...props} />);
    return { core, view };
  };
  const surfaceSwitch = () => within(screen.getByRole('group', { name: 'Output source' }));

  it('lists the HTML shares with the search as keyword; the subtitle counts shares; the first part returns to the files', async () => {
    start([shareRecord(), shareRecord({ share_code: 'h2', share_title: 'Roadmap' })]);
    await settle();
    expect(screen.getByText('Total 2 items')).toBeTruthy();
    fireEvent.click(surfaceSwitch().getByRole('button', { name: 'My Shares' }));
    await until(() => screen.queryAllByText('Roadmap').length > 0);
    expect(shareLists().map((r) => r.body)).toEqual([{ keyword: '', status: '', page: 1, size: 20 }]);
    expect(screen.queryByRole('group', { name: 'View mode' })).toBeNull();
    expect(screen.getByRole('button', { name: 'Refresh published pages' })).toBeTruthy();
    shareAnswer = () => sharePage([shareRecord({ share_code: 'h2', share_title: 'Roadmap' })], 1);
    fireEvent.change(screen.getByRole('textbox', { name: 'Search' }), { target: { value: 'road' } });
    await until(() => screen.queryAllByText('Sales page').length === 0);
    expect(shareLists().at(-1)!.body.keyword).toBe('road');
    expect(screen.getByText('Total 1 item')).toBeTruthy();
    fireEvent.click(surfaceSwitch().getByRole('button', { name: 'All Types' }));
    expect(screen.queryByRole('menu')).toBeNull();
    expect(screen.getByRole('button', { name: 'Rescan outputs' })).toBeTruthy();
    expect(screen.getByText('No matching outputs found')).toBeTruthy();
  });

  it('with no shares, "Share a web page" empties the search and shows the web pages', async () => {
    start([]);
    await settle();
    fireEvent.change(screen.getByRole('textbox', { name: 'Search' }), { target: { value: 'zzz' } });
    fireEvent.click(surfaceSwitch().getByRole('button', { name: 'My Shares' }));
    await until(() => screen.queryByText('Go to Web Pages, then choose an HTML output to create an access link.') !== null);
    fireEvent.click(screen.getByRole('button', { name: 'Share a web page' }));
    expect((screen.getByRole('textbox', { name: 'Search' }) as HTMLInputElement).value).toBe('');
    expect(surfaceSwitch().getByRole('button', { name: 'Web Pages' })).toBeTruthy();
    expect(screen.getAllByTestId('output-card').map((c) => c.getAttribute('data-path'))).toEqual(['/w/s1/page.html']);
  });

  it('record actions use the outputs texts, tell the host, and hiding the drawer drops an open confirmation', async () => {
    const changed: number[] = [];
    const { view } = start([shareRecord(), shareRecord({ share_code: 'h2', share_title: 'Linkless', share_link: '' })], { onChanged: () => changed.push(1) });
    await settle();
    fireEvent.click(surfaceSwitch().getByRole('button', { name: 'My Shares' }));
    await until(() => screen.queryAllByText('Linkless').length > 0);
    const rowOf = (code: string) => within(document.querySelector(`[data-share="${code}"]`) as HTMLElement);
    fireEvent.click(rowOf('h2').getByRole('button', { name: 'More actions' }));
    fireEvent.click(screen.getByRole('menuitem', { name: 'Copy share details' }));
    expect((await screen.findByTestId('outputs-notice')).textContent).toBe('No link to copy');

    shareAnswer = (req) => (req.method === 'POST' && req.url === '/hub/file-shares/h1/cancel' ? { status: true, error_code: 0, data: { share_code: 'h1', status: 'canceled' } } : sharePage([shareRecord({ status: 'canceled' })]));
    fireEvent.click(rowOf('h1').getByRole('button', { name: 'More actions' }));
    fireEvent.click(screen.getByRole('menuitem', { name: 'Unpublish' }));
    fireEvent.click(within(await screen.findByRole('alertdialog')).getByRole('button', { name: 'Unpublish' }));
    await until(() => screen.queryByText('Canceled') !== null);
    expect(screen.getByTestId('outputs-notice').textContent).toBe('Share unpublished');
    expect(changed.length).toBe(1);
    await until(() => screen.queryByRole('alertdialog') === null);

    fireEvent.click(rowOf('h1').getByRole('button', { name: 'More actions' }));
    fireEvent.click(screen.getByRole('menuitem', { name: 'Delete' }));
    await screen.findByRole('alertdialog');
    view.rerender(<SidebarOutputsDrawer uiLanguage="en" open visible={false} onClose={() => {}} />);
    await until(() => screen.queryByRole('alertdialog') === null);
    view.rerender(<SidebarOutputsDrawer uiLanguage="en" open onClose={() => {}} />);
    await settle();
    expect(screen.queryByRole('alertdialog')).toBeNull();
  });
});
