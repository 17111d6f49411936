import { act, render, screen, waitFor } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { describe, expect, it, vi } from 'vitest';
import { MarkdownAnswer } from '../../../src/app/answer/markdown/MarkdownAnswer';
import { filterAnswerUrl, sourceIdFromHref } from '../../../src/app/answer/markdown/sourceReferences';
import { richBlockLoaders } from '../../../src/app/answer/richBlocks/loaders';
import { installFakeBridge } from '../../support/fakeBridge';

const SOURCES = [
  '## Sources',
  '- [S1] patent: US1234567B2, "Widget assembly"',
  '- [S2] web: "Example page" https://Example.com/page/',
  '- [S3] paper: "Some paper" https://papers.test/p1',
  '- [S4] patent: CN1000001A, "Dup one"',
  '- [S5] patent: CN1000001A, "Dup two"',
].join('\n');

function renderAnswer(content: string, extra: Partial<Parameters<typeof MarkdownAnswer>[0]> = {}) {
  return render(<MarkdownAnswer content={content} sourceReferenceContext={`${content}\n\n${SOURCES}`} {...extra} />);
}

const markerIds = (container: HTMLElement) => [...container.querySelectorAll('[data-source-id]')].map((b) => [b.getAttribute('data-source-id'), b.textContent]);

describe('source markers', () => {
  it.each([
    ['a group in running text gives one chip per id', 'Result [S1, S3] here.', [['S1', '[S1]'], ['S3', '[S3]']]],
    ['a link ending in a marker whose URL matches keeps a chip', '[the page [S2]](https://example.com/page)', [['S2', '[S2]']]],
    ['a link whose URL and text differ from the source keeps its marker as text', '[other [S2]](https://other.test/x)', []],
    ['inline code naming one source becomes a link to it', 'See `US1234567B2`.', [['S1', 'US1234567B2']]],
    ['inline code naming two sources stays code', 'See `CN1000001A`.', []],
  ])('%s', (_name, content, expected) => {
    const { container } = renderAnswer(content);
    expect(markerIds(container)).toEqual(expected);
  });

  it('keeps the link itself when the marker is moved out of it', () => {
    const { container } = renderAnswer('[the page [S2]](https://example.com/page)');
    const link = container.querySelector('a')!;
    expect(link.textContent).toBe('the page');
    expect(link.getAttribute('href')).toBe('https://example.com/page');
  });

  it('calls back with the id, the source context and the request id', async () => {
    const onSourceClick = vi.fn();
    renderAnswer('Claim [S1].', { onSourceClick, requestId: 'r1' });
    await userEvent.click(screen.getByTitle('Open source S1'));
    expect(onSourceClick).toHaveBeenCalledWith('S1', expect.stringContaining('Widget assembly'), 'r1');
  });

  it.each([
    ['#source-S12', 'S12'],
    ['#SOURCE-s3', 'S3'],
    ['#source-S0', null],
    ['#source-x', null],
    ['https://a.test/#source-S1', null],
  ])('sourceIdFromHref(%s)', (href, id) => expect(sourceIdFromHref(href)).toBe(id));
});

describe('links, code and math', () => {
  it('shows an unresolvable local link as text and a web link as a link that opens externally', async () => {
    const core = installFakeBridge();
    const { container } = renderAnswer('[notes](reports/summary) and [site](https://a.test/x)');
    expect(container.textContent).toContain('notes');
    const links = [...container.querySelectorAll('a')];
    expect(links.map((a) => a.textContent)).toEqual(['site']);
    await userEvent.click(links[0]);
    expect(core.shellCalls).toEqual([{ module: 'shell', operation: 'open', args: { path: 'https://a.test/x' } }]);
  });

  it('turns an inline path into a chip that falls back to revealing when opening fails', async () => {
    const core = installFakeBridge().fail('open_file_in_default_app', 'COMMAND_NOT_AVAILABLE: open').answer('reveal_path_in_file_manager', null);
    renderAnswer('Wrote `@session/reports/a.md`.', { sessionId: 's1', localBaseDir: 'C:\\work\\s1' });
    await userEvent.click(screen.getByTitle('Click to open file'));
    await waitFor(() => expect(core.callsOf('reveal_path_in_file_manager')).toHaveLength(1));
    expect(core.callsOf('open_file_in_default_app')[0]).toEqual({ path: 'C:\\work\\s1\\reports\\a.md', sessionId: 's1', baseDir: 'C:\\work\\s1' });
  });

  it('typesets a math fence as display math', () => {
    const { container } = renderAnswer('```math\nx^2\n```');
    expect(container.querySelector('.katex-display')).not.toBeNull();
  });

  it('keeps a chart fence as code while streaming and draws it afterwards', async () => {
    const load = vi.spyOn(richBlockLoaders, 'echarts').mockRejectedValue(Object.assign(new Error('no canvas'), { name: 'LoadError' }));
    const source = '```echarts\n{"series": []}\n```';
    const { container, rerender } = render(<MarkdownAnswer content={source} variant="streaming" enableEcharts={false} />);
    expect(container.querySelector('pre code')?.textContent).toContain('"series"');
    expect(load).not.toHaveBeenCalled();
    rerender(<MarkdownAnswer content={source} variant="streaming" />);
    await screen.findByText('ECharts chart could not be rendered. Showing source instead.');
    expect(load).toHaveBeenCalledTimes(1);
  });
});

describe('a hostile answer is inert', () => {
  it('renders raw HTML as text and empties script addresses', async () => {
    const applied: unknown[] = [];
    const chartLibrary = { init: () => ({ setOption: (option: unknown) => applied.push(option), resize: () => undefined, dispose: () => undefined }) };
    vi.spyOn(richBlockLoaders, 'echarts').mockResolvedValue(chartLibrary as never);
    const mermaidRender = vi.fn(async () => ({ svg: '<svg></svg>' }));
    vi.spyOn(richBlockLoaders, 'mermaid').mockResolvedValue({ render: mermaidRender } as never);
    const content = [
      '<img src=x onerror="alert(1)"> <script>alert(2)</script>',
      '',
      '[a](JaVaScRiPt:alert(3)) [b]( javascript:/alert(4)) [c](VBScript:x) ![i](javascript:alert(5))',
      '',
      '```mermaid\ngraph TD\nA-->B\nclick A call alert(6)\n```',
      '',
      '```echarts\n{"tooltip": {"formatter": "<img src=x onerror=alert(7)>"}, "series": []}\n```',
    ].join('\n');
    const { container } = render(<MarkdownAnswer content={content} />);
    await waitFor(() => expect(applied).toHaveLength(1));
    expect(container.querySelector('script')).toBeNull();
    const all = [...container.querySelectorAll('*')];
    expect(all.flatMap((el) => [...el.attributes].filter((a) => /^on/i.test(a.name)))).toEqual([]);
    expect(all.flatMap((el) => [...el.attributes].filter((a) => /script\s*:/i.test(a.value)))).toEqual([]);
    expect(container.textContent).toContain('<script>alert(2)</script>');
    expect((applied[0] as { tooltip: { renderMode: string } }).tooltip.renderMode).toBe('richText');
    expect(mermaidRender).toHaveBeenCalledWith(expect.stringMatching(/^halvet-mermaid-/), expect.stringContaining('click A'), expect.anything());
  });

  it.each([
    ['https://a.test', true],
    ['  MAILTO:x@y.test', true],
    ['relative/page.html', true],
    ['#anchor', true],
    ['@session/out.md', true],
    ['JavaScript:alert(1)', false],
    [' javascript:/x', false],
    ['data:text/html,x', false],
    ['vbscript:x', false],
  ])('URL filter keeps %s: %s', (url, kept) => expect(filterAnswerUrl(url) !== '').toBe(kept));
});

describe('unclosed fences', () => {
  it('sends a warning with the count and the last block end line once per content', async () => {
    const core = installFakeBridge().answer('log_client_warn_event', null);
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    vi.spyOn(richBlockLoaders, 'mermaid').mockReturnValue(new Promise(() => undefined));
    const content = 'Intro\n```mermaid\ngraph TD\nA-->B';
    const { rerender } = render(<MarkdownAnswer content={content} />);
    rerender(<MarkdownAnswer content={content} uiLanguage="ja" />);
    await waitFor(() => expect(core.callsOf('log_client_warn_event')).toHaveLength(1));
    expect(core.callsOf('log_client_warn_event')[0]).toEqual({
      eventName: 'chat.markdown.mermaid.unclosed_fence_detected',
      fields: { block_count: 1, last_block_end_line: 4 },
    });
    expect(warn).toHaveBeenCalledWith('Detected unclosed Mermaid fence in assistant markdown:', expect.objectContaining({ block_count: 1 }));
    await act(async () => undefined);
  });
});

describe('malformed answers', () => {
  // Texts that stress the parser, the math typesetter and the block detectors; each renders
  // without throwing and keeps its words visible.
  it.each([
    ['unbalanced display math', 'Before $$\\frac{1}{ after', 'Before'],
    ['an unknown TeX environment', '$$\\begin{nothing}x\\end{nothing}$$ tail', 'tail'],
    ['a math fence with a TeX error', '```math\n\\left( x\n```\nafter', 'after'],
    ['deeply nested quotes', `${'>'.repeat(400)} deep`, 'deep'],
    ['deeply nested lists', `${Array.from({ length: 120 }, (_, i) => `${'  '.repeat(i)}- level ${i}`).join('\n')}`, 'level 119'],
    ['control characters and a lone surrogate', 'a\u0000b\u0007c \ud800 end', 'end'],
    ['an unclosed link destination', '[label](<https://a.test/x and more', 'more'],
    ['a marker-only source list', '## Sources\n- [S1]\n- [S\n\nDone [S1] [S99]', 'Done'],
    ['an empty chart fence', '```echarts\n```\ntext', 'text'],
    ['a SMILES line with an empty fence', '**SMILES:**\n```\n```\nrest', 'rest'],
  ])('%s', (_name, content, visible) => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const { container } = render(<MarkdownAnswer content={content} sourceReferenceContext={content} />);
    expect(container.textContent).toContain(visible);
  });
});
