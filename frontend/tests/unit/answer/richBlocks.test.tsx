import { act, render, screen, waitFor } from '@testing-library/react';
import type { Element } from 'hast';
import { fromMarkdown } from 'mdast-util-from-markdown';
import { toHast } from 'mdast-util-to-hast';
import { describe, expect, it, vi } from 'vitest';
import { collectChartFences, detectAlignmentBlock, detectChartBlock, detectStructureBlock, parseChartOption } from '../../../src/app/answer/richBlocks/detect';
import { AlignmentBlock, ChartBlock, DiagramBlock, StructureBlock } from '../../../src/app/answer/richBlocks/RichBlocks';
import { richBlockLoaders, smilesLibraryOf } from '../../../src/app/answer/richBlocks/loaders';
import { parseClustal, parseFasta } from '../../../src/app/answer/richBlocks/alignmentViewer';
import { MarkdownAnswer } from '../../../src/app/answer/markdown/MarkdownAnswer';
import { deferred, installFakeBridge } from '../../support/fakeBridge';

/** The first `pre` element that the Markdown pipeline renders from a text. */
function preOf(markdown: string): Element {
  const tree = toHast(fromMarkdown(markdown)) as unknown as Element;
  const find = (node: Element): Element | null => {
    if (node.tagName === 'pre') return node;
    for (const child of node.children ?? []) if (child.type === 'element') {
      const hit = find(child);
      if (hit) return hit;
    }
    return null;
  };
  const pre = find(tree);
  if (!pre) throw new Error('no pre');
  return pre;
}

describe('chart blocks', () => {
  it.each([
    ['JSON after the language word', '```echarts {"a":\n1}\n```', '{"a":\n1}'],
    ['JSON glued to the language word', '```echarts{"a": 1,\n"b": 2}\n```', '{"a": 1,\n"b": 2}'],
    ['plain block', '```echarts\n{"a": 1}\n```', '{"a": 1}'],
    ['other language', '```json\n{"a": 1}\n```', null],
  ])('%s', (_name, markdown, source) => {
    const detected = detectChartBlock(preOf(markdown));
    expect(detected).toBe(source);
    if (source !== null) expect(parseChartOption(detected!).ok).toBe(true);
  });

  it.each([
    ['', 'ECharts option JSON is empty.'],
    ['[1, 2]', 'ECharts option must be a JSON object.'],
    ['42', 'ECharts option must be a JSON object.'],
  ])('parseChartOption(%j) fails with its message', (source, message) => {
    expect(parseChartOption(source)).toEqual({ ok: false, message });
  });

  it('collects a fence whose JSON starts on the fence line, with that JSON first', () => {
    const fences = collectChartFences('```echarts {"x":\n1}\n```\n```ECHARTS\n{}');
    expect(fences.map((f) => [f.code, f.isClosed])).toEqual([['{"x":\n1}', true], ['{}', false]]);
  });

  it('shows the source and the message for an array option', () => {
    render(<ChartBlock source="[1]" />);
    expect(screen.getByRole('alert').textContent).toBe('ECharts chart could not be rendered. Showing source instead.');
    expect(screen.getByText('ECharts option must be a JSON object.')).toBeTruthy();
  });
});

describe('alignment blocks', () => {
  it.each([
    ['FASTA', '```fasta\n>a desc\nACGT\n>b\nAC-T\n```', { format: 'fasta', source: '>a desc\nACGT\n>b\nAC-T' }],
    ['FASTA with a sequence before the first header', '```fasta\nACGT\n>a\nACGT\n```', null],
    ['FASTA with two headers in a row', '```fasta\n>a\n>b\nACGT\n```', null],
    ['FASTA whose last header has no sequence', '```fa\n>a\nACGT\n>b\n```', null],
    ['unlabelled CLUSTAL', '```\nCLUSTAL W\n\nseq1 ACGT\nseq2 AC-T\n```', { format: 'clustal', source: 'CLUSTAL W\n\nseq1 ACGT\nseq2 AC-T' }],
    ['unlabelled text', '```\nhello\n```', null],
  ])('%s', (_name, markdown, expected) => expect(detectAlignmentBlock(preOf(markdown))).toEqual(expected));

  it('reads names from headers and joins Clustal rows by name', () => {
    expect(parseFasta('>sp|P1|NAME_HUMAN x\nAC\nGT\n;c\n>b\nA')).toEqual([
      { name: 'NAME_HUMAN', seq: 'ACGT' },
      { name: 'b', seq: 'A' },
    ]);
    expect(parseClustal('CLUSTAL\n\ns1 AC\ns2 A-\n   *\n\ns1 GT\ns2 GT')).toEqual([
      { name: 's1', seq: 'ACGT' },
      { name: 's2', seq: 'A-GT' },
    ]);
  });

  it('reports a failed library load as a refused warning event', async () => {
    const core = installFakeBridge().fail('log_client_warn_event', 'unknown event');
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const load = vi.spyOn(richBlockLoaders, 'alignment').mockRejectedValue(Object.assign(new Error('chunk failed'), { name: 'ChunkLoadError' }));
    render(<AlignmentBlock source={'>a\nAC'} format="fasta" sessionId="s1" />);
    await screen.findByText('Biological sequence viewer could not be rendered. Showing source instead.');
    await waitFor(() => expect(warn).toHaveBeenCalledWith('Failed to log client warn event:', 'unknown event'));
    expect(core.callsOf('log_client_warn_event')[0]).toMatchObject({
      eventName: 'chat.markdown.msa.render_failed',
      fields: { char_count: 5, error_name: 'ChunkLoadError', format: 'fasta' },
    });
    expect(load).toHaveBeenCalledTimes(1);
  });

  it('says so when a block yields no sequence', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    render(<AlignmentBlock source={'CLUSTAL\n\n'} format="clustal" />);
    await screen.findByText('No sequences were parsed from this block.');
  });
});

describe('structure blocks', () => {
  it.each([
    ['under a bold SMILES line', '**SMILES:**\n\n```\nCCO\n```', 'CCO'],
    ['under a SMILES heading', '### SMILES\n```\nc1ccccc1\n```', 'c1ccccc1'],
    ['with the smiles language', 'Other\n```smiles\nCCO\n```', 'CCO'],
    ['under any other line', 'Formula:\n```\nCCO\n```', null],
    ['with a non-ASCII character', '**SMILES:**\n```\nCCÖ\n```', null],
    ['over two lines', '**SMILES:**\n```\nCC\nO\n```', null],
  ])('%s', (_name, markdown, expected) => expect(detectStructureBlock(preOf(markdown), markdown)).toBe(expected));

  it('falls back with a warning carrying the length and the error name when the library is refused', async () => {
    const core = installFakeBridge().answer('log_client_warn_event', null);
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    vi.spyOn(richBlockLoaders, 'smiles').mockRejectedValue(new TypeError('import refused'));
    render(<StructureBlock source="CCO" sessionId="s1" />);
    await screen.findByText('SMILES structure could not be rendered. Showing source instead.');
    expect(screen.getByText('import refused')).toBeTruthy();
    await waitFor(() => expect(core.callsOf('log_client_warn_event')).toHaveLength(1));
    expect(core.callsOf('log_client_warn_event')[0]).toMatchObject({
      eventName: 'chat.markdown.smiles.render_failed',
      fields: { char_count: 3, error_name: 'TypeError' },
    });
  });
});

describe('the SMILES library out of its loaded module', () => {
  class SvgDrawer {}
  const library = { SvgDrawer, parse: () => undefined };
  it.each([
    ['a module exporting it as default', { default: library }, {}],
    ['a module that is the library', library, {}],
    ['the browser bundle: an empty module and the global it set', {}, { SmilesDrawer: library }],
  ])('%s', (_name, module, global) => {
    expect(smilesLibraryOf(module, global)).toBe(library);
  });

  it('fails with a reason when neither holds a drawer', () => {
    expect(() => smilesLibraryOf({ default: {} }, {})).toThrow('did not provide SvgDrawer');
  });
});

describe('drawing failures and late drawings', () => {
  it('a chart whose option the library rejects shows its source and the reason', async () => {
    const core = installFakeBridge().answer('log_client_warn_event', null);
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const chartLibrary = { init: () => ({ setOption: () => { throw new RangeError('bad series type'); }, resize: () => undefined, dispose: () => undefined }) };
    vi.spyOn(richBlockLoaders, 'echarts').mockResolvedValue(chartLibrary as never);
    render(<ChartBlock source={'{"series": [{"type": "nope"}]}'} sessionId="s1" />);
    await screen.findByText('ECharts chart could not be rendered. Showing source instead.');
    expect(screen.getByText('bad series type')).toBeTruthy();
    expect(screen.getByText('{"series": [{"type": "nope"}]}')).toBeTruthy();
    await waitFor(() => expect(core.callsOf('log_client_warn_event')[0]).toMatchObject({ eventName: 'chat.markdown.echarts.render_failed', fields: { char_count: 30, error_name: 'RangeError' } }));
  });

  it('a diagram the library cannot parse shows its source, the reason and a warning with its line count', async () => {
    const core = installFakeBridge().answer('log_client_warn_event', null);
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    vi.spyOn(richBlockLoaders, 'mermaid').mockResolvedValue({ render: async () => { throw new SyntaxError('Parse error on line 2'); } } as never);
    render(<DiagramBlock source={'graph TD\nA--'} sessionId="s1" />);
    await screen.findByText('Mermaid diagram could not be rendered. Showing source instead.');
    expect(screen.getByText('Parse error on line 2')).toBeTruthy();
    await waitFor(() => expect(core.callsOf('log_client_warn_event')[0]).toMatchObject({ eventName: 'chat.markdown.mermaid.render_failed', fields: { char_count: 12, error_name: 'SyntaxError', line_count: 2 } }));
  });

  it('the diagram library is set up in strict mode, without drawing errors of its own', async () => {
    const initialize = vi.fn();
    vi.resetModules();
    vi.doMock('mermaid', () => ({ default: { initialize, render: vi.fn() } }));
    try {
      const { richBlockLoaders: fresh } = await import('../../../src/app/answer/richBlocks/loaders');
      await fresh.mermaid();
      expect(initialize).toHaveBeenCalledWith({ securityLevel: 'strict', startOnLoad: false, suppressErrorRendering: true });
    } finally {
      vi.doUnmock('mermaid');
      vi.resetModules();
    }
  });

  it('an unlabelled CLUSTAL block in a finished answer is drawn by the viewer', async () => {
    const { container } = render(<MarkdownAnswer content={'Aligned:\n\n```\nCLUSTAL W\n\nseq1 ACGT\nseq2 AC-T\n```'} />);
    await waitFor(() => expect(container.querySelector('[role="figure"] svg')).not.toBeNull());
    const labels = [...container.querySelectorAll('[role="figure"] svg text')].map((t) => t.textContent);
    expect(labels).toEqual(expect.arrayContaining(['seq1', 'seq2']));
    expect(container.querySelector('pre')).toBeNull();
  });

  it('a chart library that arrives after the option changed draws only the new option', async () => {
    const load = deferred<never>();
    vi.spyOn(richBlockLoaders, 'echarts').mockReturnValue(load.promise);
    const applied: unknown[] = [];
    const init = vi.fn(() => ({ setOption: (option: unknown) => applied.push(option), resize: () => undefined, dispose: () => undefined }));
    const { rerender } = render(<ChartBlock source={'{"title": {"text": "old"}}'} />);
    rerender(<ChartBlock source={'{"title": {"text": "new"}}'} />);
    await act(async () => load.resolve({ init } as never));
    expect(applied).toEqual([{ title: { text: 'new' } }]);
  });

  it('a diagram drawn for an earlier source is dropped when the source changed meanwhile', async () => {
    const first = deferred<{ svg: string }>();
    const render_ = vi.fn((_id: string, source: string) => (source.includes('Old') ? first.promise : Promise.resolve({ svg: '<svg data-diagram="new"></svg>' })));
    vi.spyOn(richBlockLoaders, 'mermaid').mockResolvedValue({ render: render_ } as never);
    const { container, rerender } = render(<DiagramBlock source={'graph TD\nOld-->X'} />);
    await waitFor(() => expect(render_).toHaveBeenCalledTimes(1));
    rerender(<DiagramBlock source={'graph TD\nNew-->X'} />);
    await waitFor(() => expect(container.querySelector('[data-diagram="new"]')).not.toBeNull());
    await act(async () => first.resolve({ svg: '<svg data-diagram="old"></svg>' }));
    expect(container.querySelector('[data-diagram="old"]')).toBeNull();
    expect(container.querySelector('[data-diagram="new"]')).not.toBeNull();
  });
});

describe('library loading', () => {
  it('forgets a failed chart library load, so the next block loads it again, and keeps a loaded one', async () => {
    let attempts = 0;
    vi.resetModules();
    vi.doMock('echarts', () => {
      attempts += 1;
      if (attempts === 1) throw new Error('chunk failed');
      return { init: vi.fn() };
    });
    try {
      const { richBlockLoaders: fresh } = await import('../../../src/app/answer/richBlocks/loaders');
      await expect(fresh.echarts()).rejects.toThrow();
      const loaded = await fresh.echarts();
      expect(typeof loaded.init).toBe('function');
      expect(await fresh.echarts()).toBe(loaded);
      expect(attempts).toBe(2);
    } finally {
      vi.doUnmock('echarts');
      vi.resetModules();
    }
  });
});
