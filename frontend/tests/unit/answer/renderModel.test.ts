import { describe, expect, it } from 'vitest';
import { activityBlocks, buildTurnRenderModel, createTurnRenderModelCache, type TurnRenderModel } from '../../../src/app/answer/renderModel/renderModel';
import { turnAnswerView } from '../../../src/app/answer/renderModel/answerView';
import { canonicalForm, isSimilarCanonical, planFinalText } from '../../../src/app/answer/renderModel/finalText';
import { appendTextDeltaToChunks, stableBoundary, type ChunkState } from '../../../src/app/answer/renderModel/textChunks';
import type { ProgressItem } from '../../../src/app/model/types';

let clock = 0;
const text = (t: string, step = 1): ProgressItem => ({ type: 'text_delta', text: t, step, timestamp: ++clock });
const tool = (id: string, toolName: string, status: string, args: unknown = {}, result?: unknown, step = 1): ProgressItem => ({
  type: 'tool',
  toolCallId: id,
  toolName,
  status,
  args,
  ...(result !== undefined ? { result } : {}),
  step,
  timestamp: ++clock,
});

const texts = (model: TurnRenderModel) => model.timelineItems.filter((i) => i.kind === 'text').map((i) => model.textChunks.find((c) => c.id === (i as { chunkId: string }).chunkId)!.text);
const kinds = (model: TurnRenderModel) => model.timelineItems.map((i) => (i.kind === 'tool' ? `tool:${i.toolCallId}` : i.kind === 'toolGroup' ? `group:${i.toolCallIds.join(',')}` : i.kind));

describe('stable boundaries', () => {
  it.each([
    ['a closed paragraph', 'One.\n\nTwo', 'One.\n\n'.length],
    ['an open fence', 'Intro\n\n```js\nconst a = 1;\n\nconst b', 'Intro\n\n'.length],
    ['a closing fence', 'Intro\n\n```js\nx\n```\nmore', 'Intro\n\n```js\nx\n```\n'.length],
    ['a table still growing', '| a | b |\n|---|---|\n| 1 | 2 |\n| 3', 0],
    ['a table followed by text', '| a | b |\n|---|---|\n| 1 | 2 |\nAfter', '| a | b |\n|---|---|\n| 1 | 2 |\n'.length],
    ['a heading followed by text', '# Title\nBody', '# Title\n'.length],
    ['a blockquote followed by text', '> quote\nplain', '> quote\n'.length],
    ['nothing final yet', 'Streaming words', 0],
  ])('%s', (_name, input, boundary) => expect(stableBoundary(input)).toBe(boundary));

  it('keeps the id of the chunk that became stable and starts a new active one', () => {
    const state: ChunkState = { chunks: [], nextOrdinal: 0 };
    expect(appendTextDeltaToChunks(state, 'Hello', 1)).toEqual(['text-chunk-0']);
    expect(appendTextDeltaToChunks(state, ' world.\n\nNext', 2)).toEqual(['text-chunk-1']);
    expect(state.chunks).toEqual([
      { id: 'text-chunk-0', text: 'Hello world.\n\n', step: 2, state: 'stable' },
      { id: 'text-chunk-1', text: 'Next', step: 2, state: 'active' },
    ]);
  });
});

describe('final text', () => {
  const answer = Array.from({ length: 8 }, (_, i) => `Claim ${i + 1} of the widget covers part ${i * 7 + 3} and its hinge.`).join(' ');

  it.each([
    ['equal to the stream', 'Done.', 'Done.', 'unchanged'],
    ['equal up to trailing blanks', 'Done.\n\n', 'Done.', 'unchanged'],
    ['extending it', 'The answer is', 'The answer is 42.', 'append'],
    ['overlapping its end', 'Intro. The answer', 'The answer is 42.', 'append'],
    ['unrelated', 'Working on it.', 'A different final answer.', 'add'],
  ])('%s', (_name, streamed, finalText, kind) => expect(planFinalText(streamed, streamed, finalText, false).kind).toBe(kind));

  it('keeps a preface and replaces a restated answer that differs only by markers', () => {
    const streamed = `Let me check the sources first. ${answer}`;
    const finalText = answer.replace('its hinge.', 'its hinge [S1].');
    expect(planFinalText(streamed, streamed, finalText, false)).toEqual({ kind: 'replace', preface: 'Let me check the sources first. ' });
    const model = buildTurnRenderModel({ history: [text(streamed)], finalText, isStreaming: false });
    expect(texts(model)).toEqual(['Let me check the sources first. ', finalText]);
    expect(model.textChunks.map((c) => c.state)).toEqual(['stable', 'stable']);
  });

  it('appends only the missing sentence to the last chunk', () => {
    const model = buildTurnRenderModel({ history: [text('Para one.\n\nPara two.')], finalText: 'Para one.\n\nPara two. And three.', isStreaming: false });
    expect(texts(model)).toEqual(['Para one.\n\n', 'Para two. And three.']);
  });

  it('reads canonical text without sources, markers or link targets', () => {
    const canonical = canonicalForm('See [the page](https://a.test)  now [S1, S2].\n\n## Sources\n- [S1] x');
    expect(canonical.text).toBe('See the page now .');
    expect(isSimilarCanonical('x'.repeat(200), 'x'.repeat(150))).toBe(false);
    expect(isSimilarCanonical('ab'.repeat(100), 'ab'.repeat(90))).toBe(true);
  });
});

describe('timeline', () => {
  it('drops a replanned step with its text and tool calls', () => {
    const model = buildTurnRenderModel({
      history: [text('Keep.\n\n', 1), text('Drop me', 2), tool('t2', 'bash', 'completed', {}, {}, 2), { type: 'step_replanned', step: 2, timestamp: ++clock }, tool('t3', 'bash', 'completed', {}, {}, 3)],
      isStreaming: true,
    });
    expect(kinds(model)).toEqual(['text', 'tool:t3']);
    expect(texts(model)).toEqual(['Keep.\n\n']);
  });

  it('groups three reads of one path after the turn, split by a read of another path', () => {
    const read = (id: string, path: string) => tool(id, 'files', 'completed', { action: 'cat', path }, { content: 'x' });
    const history = [read('a', '/w/x.md'), read('b', '/W/X.md'), read('c', '/w/x.md'), read('d', '/w/y.md'), read('e', '/w/x.md')];
    expect(kinds(buildTurnRenderModel({ history, isStreaming: false }))).toEqual(['group:a,b,c', 'tool:d', 'tool:e']);
    expect(kinds(buildTurnRenderModel({ history, isStreaming: true }))).toEqual(['tool:a', 'tool:b', 'tool:c', 'tool:d', 'tool:e']);
  });

  it('hides a malformed retryable write of a path that a later call wrote', () => {
    const history = [
      tool('w1', 'files', 'failed', { action: 'write', path: '/w/r.md' }, { retryable: true, error: 'Tool call rejected - malformed arguments' }),
      tool('w2', 'files', 'completed', { action: 'write', path: '/w/r.md' }, { path: '/w/r.md' }),
      tool('w3', 'files', 'failed', { action: 'write', path: '/w/other.md' }, { retryable: true, category: 'invalid_arguments' }),
    ];
    expect(kinds(buildTurnRenderModel({ history, isStreaming: true })).filter((k) => k.startsWith('tool'))).toEqual(['tool:w2', 'tool:w3']);
  });

  it('puts the approval line before its call and counts activity stats by call, not by line', () => {
    const history = [
      tool('c1', 'bash', 'executing', { command: 'ls' }),
      tool('approval::c1', 'approval', 'completed', {}, { decision: 'approved' }),
      tool('c1', 'bash', 'failed', { command: 'ls' }, { error: 'x' }),
      text('Then.'),
      tool('c2', 'bash', 'executing'),
    ];
    const model = buildTurnRenderModel({ history, isStreaming: true });
    expect(kinds(model)).toEqual(['tool:approval::c1', 'tool:c1', 'text', 'tool:c2']);
    const blocks = activityBlocks(model);
    expect(blocks.map((b) => (b.kind === 'toolActivity' ? b.stats : b.item.kind))).toEqual([
      { total: 1, running: 0, completed: 0, failed: 1, stopped: 0, declined: 0, latestStatus: 'failed' },
      'text',
      { total: 1, running: 1, completed: 0, failed: 0, stopped: 0, declined: 0, latestStatus: 'running' },
    ]);
  });

  it('uses the fallback text when nothing streamed', () => {
    expect(texts(buildTurnRenderModel({ history: [tool('t', 'bash', 'completed')], fallbackText: ' Stored answer ', isStreaming: false }))).toEqual(['Stored answer']);
  });
});

describe('incremental build', () => {
  // A small seeded generator: the same slices on every run.
  function slices(source: string, seed: number): string[] {
    let state = seed;
    const next = () => ((state = (state * 1103515245 + 12345) % 2147483648) / 2147483648);
    const out: string[] = [];
    for (let at = 0; at < source.length; ) {
      const size = 1 + Math.floor(next() * 12);
      out.push(source.slice(at, at + size));
      at += size;
    }
    return out;
  }

  const recorded = [
    '# Report\n\nIntro paragraph with **bold** text.\n\n',
    '| a | b |\n|---|---|\n| 1 | 2 |\n\nAfter the table.\n\n',
    '```python\nprint(1)\n\nprint(2)\n```\n\n> quoted\n\nEnd [S1].',
  ].join('');

  it.each([1, 7, 42])('gives the model rebuilt from scratch (seed %d)', (seed) => {
    const cache = createTurnRenderModelCache();
    const history: ProgressItem[] = [];
    const parts = slices(recorded, seed);
    parts.forEach((part, i) => {
      history.push(text(part));
      if (i === Math.floor(parts.length / 2)) history.push(tool('mid', 'bash', 'completed'));
      const incremental = cache.update({ history: [...history], isStreaming: true });
      const rebuilt = buildTurnRenderModel({ history: [...history], isStreaming: true });
      expect({ ...incremental, toolMap: [...incremental.toolMap.keys()] }).toEqual({ ...rebuilt, toolMap: [...rebuilt.toolMap.keys()] });
    });
    expect(cache.rebuildCount).toBeLessThan(parts.length);
  });

  it('extends a plain text stream without rebuilding', () => {
    const cache = createTurnRenderModelCache();
    const history: ProgressItem[] = [];
    for (const part of slices('Plain words flowing in. '.repeat(20), 3)) {
      history.push(text(part));
      cache.update({ history: [...history], isStreaming: true });
    }
    expect(cache.rebuildCount).toBe(1);
  });

  it('keeps the model of a finished answer drawn again with the same history, and rebuilds for a new one', () => {
    const cache = createTurnRenderModelCache();
    const history = [text('Answer.'), tool('t', 'bash', 'completed')];
    const input = { history, isStreaming: false, finalText: 'Answer.' };
    const first = cache.update(input);
    expect(cache.update({ ...input })).toBe(first);
    expect(cache.rebuildCount).toBe(1);
    const changed = cache.update({ ...input, history: [...history, text(' More.')] });
    expect(cache.rebuildCount).toBe(2);
    expect(changed).not.toBe(first);
    expect(cache.update({ ...input, history: [...history, text(' More.')], finalText: 'Other.' })).not.toBe(changed);
  });

  it('rebuilds when an earlier item changed', () => {
    const cache = createTurnRenderModelCache();
    cache.update({ history: [text('a')], isStreaming: true });
    const before = cache.rebuildCount;
    const model = cache.update({ history: [text('b'), text('c')], isStreaming: true });
    expect(cache.rebuildCount).toBe(before + 1);
    expect(texts(model)).toEqual(['bc']);
  });
});

describe('answer view outputs', () => {
  const answerText = 'Prior art exists [S1] and the bundle [S2].\n\n## Sources\n- [S1] patent: US1234567B2, "Widget"\n- [S2] artifact:tool_bundle/2';
  const history = [text('Prior art exists [S1] '), text('and the bundle [S2].\n\n## Sources\n- [S1] patent: US1234567B2, "Widget"\n- [S2] artifact:tool_bundle/2')];

  it.each<[string, { finalText?: string; fallbackText?: string; isStreaming: boolean }, { context: string; visible: string[]; hidden: string[] }]>([
    // The chunks, cut at the heading's paragraph, are trimmed and joined by a blank line.
    ['while streaming no cards are built', { isStreaming: true, fallbackText: 'older text' }, { context: `${answerText.replace('## Sources\n', '## Sources\n\n')}\n\nolder text`, visible: [], hidden: [] }],
    ['a final text equal to the stream is not repeated; intermediate cards are hidden', { isStreaming: false, finalText: answerText }, { context: answerText, visible: ['S1'], hidden: ['S2'] }],
    // A different final text is also added to the model as its last chunk.
    ['a final text that differs comes first', { isStreaming: false, finalText: 'Short [S1]' }, { context: `Short [S1]\n\n${answerText.replace('## Sources\n', '## Sources\n\n')}\n\nShort [S1]`, visible: ['S1'], hidden: ['S2'] }],
  ])('%s', (_name, input, expected) => {
    const model = buildTurnRenderModel({ history, ...input });
    const view = turnAnswerView(model, input, 'en');
    expect(view.sourceContextText).toBe(expected.context);
    expect(view.visibleSourceCards.map((c) => c.id)).toEqual(expected.visible);
    expect(view.hiddenIntermediateIds).toEqual(expected.hidden);
    expect(view.hasTimelineContent).toBe(true);
    expect(view.hasChunkText).toBe(true);
  });

  it('an empty turn has nothing to draw', () => {
    const view = turnAnswerView(buildTurnRenderModel({ history: [], isStreaming: true }), { isStreaming: true }, 'en');
    expect([view.hasTimelineContent, view.hasChunkText, view.sourceContextText, view.toolEntries]).toEqual([false, false, '', []]);
  });
});
