import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { resetImagePreviewCache } from '../../../src/app/answer/localFiles/localPaths';
import SidebarOutputsDrawer from '../../../src/drawers/outputs/SidebarOutputsDrawer';
import { buildOutputsView, folderBaseUrl, htmlThumbnailDocument, resetOutputThumbnailCache, type SessionOutputFile } from '../../../src/drawers/outputs/outputsModel';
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

  it.each([
    ['/home/a b/out/page.html', 'file:///home/a%20b/out/'],
    ['C:\\Users\\x\\page.html', 'file:///C:/Users/x/'],
    ['out/page.html', null],
  ])('the base of %s is %s', (path, base) => expect(folderBaseUrl(path)).toBe(base));

  it('an HTML thumbnail document keeps no active element and gains the base and the calm style', () => {
    const doc = htmlThumbnailDocument('<html><head><script>boom()</script><base href="https://x/"></head><body><h1>Hi</h1><iframe src="x"></iframe><object></object><embed src="y"><img src="a.png"></body></html>', '/w/s/page.html');
    const parsed = new DOMParser().parseFromString(doc, 'text/html');
    expect(parsed.querySelectorAll('script, iframe, object, embed').length).toBe(0);
    expect([...parsed.querySelectorAll('base')].map((b) => b.getAttribute('href'))).toEqual(['file:///w/s/']);
    expect(parsed.querySelector('style')!.textContent).toContain('animation:none');
    expect(parsed.querySelector('h1')!.textContent).toBe('Hi');
  });
});

describe('outputs drawer', () => {
  const renderDrawer = (props: { onSelectSession?: (id: string) => void } = {}) => render(<SidebarOutputsDrawer uiLanguage="en" open onClose={() => {}} {...props} />);

  it('a .doc shows its icon and asks no thumbnail; a failed .docx thumbnail is not asked again until its time or size changes', async () => {
    const core = installFakeBridge();
    const doc = output({ fileName: 'old.doc', fileType: 'word', absolutePath: '/w/s1/old.doc' });
    const docx = output({ fileName: 'new.docx', fileType: 'word', absolutePath: '/w/s1/new.docx' });
    let listing = [doc, docx];
    core.on('list_session_output_files', () => listing);
    core.fail('read_session_output_thumbnail_preview', 'render failed');
    renderDrawer();
    await settle();
    expect(core.callsOf('read_session_output_thumbnail_preview')).toEqual([{ path: '/w/s1/new.docx', sessionId: 's1' }]);
    expect(screen.getAllByTestId('thumbnail-icon').map((e) => e.getAttribute('data-file-type'))).toEqual(['word', 'word']);
    fireEvent.click(screen.getByRole('button', { name: 'Rescan outputs' }));
    await settle();
    expect(core.callsOf('read_session_output_thumbnail_preview').length).toBe(1);
    listing = [doc, { ...docx, updatedAt: 200 }];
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
