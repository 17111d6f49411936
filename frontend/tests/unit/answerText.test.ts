import { describe, expect, it } from 'vitest';
import {
  buildSourceCards,
  classifyAppendixHeading,
  collectFencedBlocks,
  collectMarkerIds,
  fenceTextArt,
  normalizeSourceId,
  parseSourceEntries,
  prepareMessageMarkdown,
  prepareStreamingMarkdown,
  removeAppendixSections,
  repairAnswerMarkdown,
  repairHeadingSpacing,
  scanFencedLines,
  splitAtSourceMarkers,
  splitSourcesSection,
  stripTrailingSourceMarkers,
  type PrepareOptions,
} from '../../src/app/answer/answerText';

const lines = (...l: string[]) => l.join('\n');

describe('answer text preparation', () => {
  it.each<{ name: string; input: string; output: string; options?: PrepareOptions }>([
    { name: 'heading with a glued numbered list', input: '## Plan 1. Install 2. Configure', output: lines('## Plan', '', '1. Install', '2. Configure') },
    { name: 'numbered items without blanks stay', input: '1.First 2.Second', output: '1.First 2.Second' },
    { name: 'numbered items on one line', input: '1. First 2. Second', output: lines('1. First', '2. Second') },
    { name: 'glued dash list', input: '- 一 -二 -三', output: lines('- 一', '- 二', '- 三') },
    {
      name: 'heading with a glued table header',
      input: lines('## Results | Name | Value |', '| --- | --- |', '| a | 1 |'),
      output: lines('## Results', '', '| Name | Value |', '| --- | --- |', '| a | 1 |'),
    },
    {
      name: 'table header whose cells do not match',
      input: lines('## Results | Name | Value |', '| --- | --- | --- |'),
      output: lines('## Results | Name | Value |', '| --- | --- | --- |'),
    },
    {
      name: 'heading with a glued fence closed later',
      input: lines('## Example ```python', 'print(1)', '```'),
      output: lines('## Example', '```python', 'print(1)', '```'),
    },
    { name: 'glued fence without a closing fence', input: '## Example ```python', output: '## Example ```python' },
    { name: 'glued heading after punctuation', input: '完成。## 下一步', output: lines('完成。', '', '## 下一步') },
    { name: 'hashes after a dot are no heading', input: 'Done.## Next', output: 'Done.## Next' },
    { name: 'hashes after a letter are no heading', input: 'C## and F## notes', output: 'C## and F## notes' },
    { name: 'hashes in a web address are no heading', input: 'see https://x.io/a##b', output: 'see https://x.io/a##b' },
    { name: 'hashes after a blank are no heading', input: 'tag ## title', output: 'tag ## title' },
    {
      name: 'bold label runs glued to a heading',
      input: '### 方案 **优点**：快 **缺点**：贵',
      output: lines('### 方案', '', '**优点**：快  ', '**缺点**：贵'),
    },
    { name: 'heading ending in a bold label', input: '## Summary **Key points:**', output: lines('## Summary', '', '**Key points:**') },
    { name: 'heading ending in a rule', input: '## Done ---', output: lines('## Done', '', '---') },
    { name: 'heading spacing and number marker', input: lines('##Title', '#note', '## 1.Intro'), output: lines('## Title', '# note', '## 1. Intro') },
    {
      name: 'numbered CJK heading with glued prose',
      input: '## 1. 系统架构在本项目中我们采用分层设计，各层职责清晰。关键点：接口稳定',
      output: lines('## 1. 系统架构', '', '在本项目中我们采用分层设计，各层职责清晰。', '', '关键点：接口稳定'),
    },
    {
      name: 'two lines with pipes become a text drawing',
      input: lines('a | b | c', 'd | e | f'),
      output: lines('```text', 'a | b | c', 'd | e | f', '```'),
    },
    { name: 'a real table is no drawing', input: lines('| a | b |', '| --- | --- |', '| 1 | 2 |'), output: lines('| a | b |', '| --- | --- |', '| 1 | 2 |') },
    { name: 'a single piped line is no drawing', input: 'a | b | c', output: 'a | b | c' },
    { name: 'box drawing', input: lines('┌──┐', '└──┘'), output: lines('```text', '┌──┐', '└──┘', '```') },
    { name: 'fenced code is left alone', input: lines('```', '## x 1. a 2. b', '```'), output: lines('```', '## x 1. a 2. b', '```') },
    {
      name: 'intermediate-only sources keep the section and lose their markers',
      input: lines('Answer [S1].', '', '## Sources', '- [S1] artifact: tool output'),
      options: { hiddenIntermediateIds: ['S1'] },
      output: lines('Answer .', '', '## Sources', '- artifact: tool output'),
    },
    {
      name: 'hidden markers and empty parentheses',
      input: 'Claim here [S2] ([S3])   ok',
      options: { hiddenIntermediateIds: new Set(['S2', 'S3']) },
      output: 'Claim here ok',
    },
    {
      name: 'source cards drop the sources section',
      input: lines('Body [S1].', '', '**Sources:**', '- [S1] web "Site", https://a.io'),
      options: { showSourceCards: true },
      output: 'Body [S1].',
    },
    {
      name: 'streaming renumbers ordered lists',
      input: lines('1. a', '1. b', '- x', '1. c', '## H', '1. d'),
      options: { variant: 'streaming' },
      output: lines('1. a', '2. b', '- x', '3. c', '## H', '1. d'),
    },
    {
      name: 'streaming drops verification when no marker remains',
      input: lines('Text', '', '## Verification', 'checked'),
      options: { variant: 'streaming' },
      output: 'Text',
    },
    {
      name: 'appendix sections hidden',
      input: lines('Body', '## Sources', '- [S1] web x', '## Next', 'more', '### 检索统计', 'n=3'),
      options: { hideAppendixSections: true },
      output: lines('Body', '## Next', 'more'),
    },
    { name: 'numbered run with a trailing rule', input: '1. a 2. b ---', output: lines('1. a', '2. b', '---') },
    {
      name: 'glued heading carrying a table header',
      input: lines('见下表。## Results | Name | Value |', '| --- | --- |'),
      output: lines('见下表。', '', '## Results', '', '| Name | Value |', '| --- | --- |'),
    },
    {
      name: 'streaming drops a sources section of intermediate entries only',
      input: lines('Body', '', '## Sources', '- [S1] artifact:bundle/1'),
      options: { variant: 'streaming' },
      output: 'Body',
    },
    {
      name: 'message variant keeps such a section',
      input: lines('Body', '', '## Sources', '- [S1] artifact:bundle/1'),
      output: lines('Body', '', '## Sources', '- [S1] artifact:bundle/1'),
    },
    { name: 'CR CR LF and CRLF breaks before the sources heading', input: 'A\r\r\n## Sources\r\n- [S1] web x', options: { showSourceCards: true }, output: 'A' },
    {
      name: 'streaming renumbers across CR CR LF breaks',
      input: '1. a\r\r\n1. b\r\n\r\n- [S2] artifact:x',
      options: { variant: 'streaming' },
      output: lines('1. a', '2. b', '', '- [S2] artifact:x'),
    },
    {
      name: 'hidden markers: runs of blank lines collapse, bare list markers and empty parentheses go',
      input: lines('Claim [S2].', '', '', '', 'Next ( [S2] ) here', '- [S2]', '', '', ''),
      options: { hiddenIntermediateIds: ['S2'] },
      output: lines('Claim .', '', 'Next here'),
    },
    {
      name: 'a hidden marker group across a line break still removes the verification section',
      input: lines('Text [S2', ']', '## Verification', 'checked'),
      options: { variant: 'streaming', hiddenIntermediateIds: ['S2'] },
      output: lines('Text [S2', ']'),
    },
    {
      name: 'a visible marker group across a line break keeps it',
      input: lines('Text [S1', ']', '## Verification', 'checked'),
      options: { variant: 'streaming' },
      output: lines('Text [S1', ']', '## Verification', 'checked'),
    },
    {
      name: 'leading blank lines and the verification section trimmed away',
      input: lines('', '', '', 'Body [S2]', '', '', '', '## Verification', 'ok'),
      options: { variant: 'streaming', hiddenIntermediateIds: ['S2'] },
      output: 'Body',
    },
    { name: 'blank input', input: '   ', output: '' },
    { name: 'empty input', input: '', output: '' },
  ])('$name', ({ input, output, options }) => {
    expect(prepareMessageMarkdown(input, options)).toBe(output);
  });

  it('applies the steps in isolation and never throws on odd input', () => {
    expect(repairAnswerMarkdown('plain\r\ntext')).toBe('plain\ntext');
    expect(repairHeadingSpacing('##A\r\n##B')).toBe('## A\r\n## B');
    expect(fenceTextArt('x\n\n+----+\n|  |')).toBe('x\n\n```text\n+----+\n|  |\n```');
    expect(prepareStreamingMarkdown('')).toBe('');
    for (const odd of ['[', '#', '```', '[S]', '1.', '- ', '**:**', '##', '|']) expect(() => prepareMessageMarkdown(odd)).not.toThrow();
  });
});

describe('fences', () => {
  it('scans lines with offsets and collects blocks, an unclosed one included', () => {
    const text = 'a\r\n```js\r\nx\n```\n~~~~\ny';
    const seen: [string, boolean, number][] = [];
    scanFencedLines(text, (l) => seen.push([l.line, l.isFenced, l.startOffset]));
    expect(seen).toEqual([['a', false, 0], ['```js', true, 3], ['x', true, 10], ['```', true, 12], ['~~~~', true, 16], ['y', true, 21]]);
    expect(collectFencedBlocks(text)).toEqual([
      { code: 'x', startLine: 2, endLine: 4, fence: '```', info: 'js', isClosed: true },
      { code: 'y', startLine: 5, endLine: 6, fence: '~~~~', info: '', isClosed: false },
    ]);
  });
});

describe('citation markers', () => {
  it.each([
    ['S1', 'S1'], [' s01 ', 'S1'], ['S0', null], ['X1', null], ['S', null],
  ])('normalizes %s', (input, id) => {
    expect(normalizeSourceId(input)).toBe(id);
  });

  it('splits text at marker groups, de-duplicating ids and leaving links and empty groups', () => {
    expect(splitAtSourceMarkers('A [S1, s01, S2] b [S0] c [S3](http://x)')).toEqual([
      { kind: 'text', value: 'A ' },
      { kind: 'markers', value: ['S1', 'S2'] },
      { kind: 'text', value: ' b [S0] c [S3](http://x)' },
    ]);
    expect(collectMarkerIds('x [S2] y [S1,S2]')).toEqual(['S2', 'S1', 'S2']);
  });

  it('strips trailing markers, keeping a text that would become empty', () => {
    expect(stripTrailingSourceMarkers('Claim [S1] [S2, S3] ')).toEqual({ text: 'Claim', ids: ['S1', 'S2', 'S3'] });
    expect(stripTrailingSourceMarkers('[S1]')).toEqual({ text: '[S1]', ids: [] });
    expect(stripTrailingSourceMarkers('none')).toEqual({ text: 'none', ids: [] });
  });
});

describe('sources section', () => {
  const answer = lines(
    'Widgets grew [S2]. Intermediate [S5]. Also [S7] per news "Daily".',
    '',
    '## References',
    '- [S2] patent CN123456789A, "Widget press", https://patents.example/CN123456789A locator: claim 1',
    '- [S1] web "Example site", https://example.com/page)',
    '- [S5] artifact:tool_bundle/1',
    '* [S3] paper `10.1000/xyz`, Journal',
  );

  it('parses entries and marker-only ids', () => {
    const entries = parseSourceEntries(answer);
    expect(entries.get('S2')).toEqual({
      id: 'S2',
      raw: 'patent CN123456789A, "Widget press", https://patents.example/CN123456789A locator: claim 1',
      url: 'https://patents.example/CN123456789A',
      title: 'Widget press',
      locator: 'claim 1',
      sourceType: 'patent',
      sourceId: 'CN123456789A',
    });
    expect(entries.get('S1')).toMatchObject({ url: 'https://example.com/page', title: 'Example site', sourceType: 'web' });
    expect(entries.get('S3')).toMatchObject({ sourceType: 'paper', sourceId: '10.1000/xyz' });
    expect(entries.get('S7')).toMatchObject({ sourceType: 'news', title: 'Daily' });
    expect(entries.get('S7')).not.toHaveProperty('sourceId');
  });

  it('builds cards in id order with the label rules', () => {
    expect(buildSourceCards(answer, 'en')).toEqual([
      { id: 'S1', label: 'Example site', isIntermediate: false },
      { id: 'S2', label: 'CN123456789A', isIntermediate: false },
      { id: 'S3', label: '10.1000/xyz', isIntermediate: false },
      { id: 'S5', label: 'artifact:tool_bundle/1', isIntermediate: true },
      { id: 'S7', label: 'Daily', isIntermediate: false },
    ]);
  });

  it.each([
    ['## Sources', 'sources'], ['**References:**', 'sources'], ['参考：', 'sources'], ['### Verification', 'verification'],
    ['Search statistics', 'search_metrics'], ['## Sources of truth', null], ['Sources and more', null], ['    ## Sources', null], ['# **来源：**', 'sources'],
  ])('classifies %s', (line, kind) => {
    expect(classifyAppendixHeading(line)).toBe(kind);
  });

  it('splits at the first unfenced sources heading', () => {
    const text = lines('Body', '```', '## Sources', '```', 'more  ', '## Sources', '- [S1] web x');
    expect(splitSourcesSection(text)).toEqual({ body: lines('Body', '```', '## Sources', '```', 'more'), sources: lines('## Sources', '- [S1] web x') });
    expect(removeAppendixSections(lines('A', '## Verification', '```', 'x', '```', '## Sources', 's', '## Keep', 'k'), ['verification'])).toBe(
      lines('A', '## Sources', 's', '## Keep', 'k'),
    );
  });
});
