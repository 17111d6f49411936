// The assistant turn render model over a stream of 5,000 text deltas mixed with 50 tool
// calls. Targets: an incremental update at most 0.2 ms per delta (median), and a full
// rebuild of the final history at most 30 ms. The figures are printed, not asserted.
import { test } from 'vitest';
import { buildTurnRenderModel, createTurnRenderModelCache } from '../../frontend/src/app/answer/renderModel/renderModel';
import type { ProgressItem } from '../../frontend/src/app/model/types';

function recordedStream(): ProgressItem[] {
  const items: ProgressItem[] = [];
  const pieces = ['The analysis ', 'shows that ', 'the widget ', 'claims [S1] ', 'cover the hinge. ', '\n\n', '| a | b |\n', '|---|---|\n', '| 1 | 2 |\n', '\nNext ', '```py\n', 'print(1)\n', '```\n', '- item\n'];
  let t = 0;
  for (let i = 0; i < 5000; i++) {
    items.push({ type: 'text_delta', text: pieces[i % pieces.length], step: 1 + Math.floor(i / 100), timestamp: ++t });
    if (i % 100 === 50) {
      const id = `call-${i}`;
      const args = { action: 'cat', path: `/w/file-${i % 3}.md` };
      items.push({ type: 'tool', toolCallId: id, toolName: 'files', status: 'executing', args, timestamp: ++t });
      items.push({ type: 'tool', toolCallId: id, toolName: 'files', status: 'completed', args, result: { content: 'x' }, timestamp: ++t });
    }
  }
  return items;
}

const median = (values: number[]) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

test('render model over 5,000 deltas and 50 tool calls', async ({ bench }) => {
  const stream = recordedStream();
  const cache = createTurnRenderModelCache();
  const perDelta: number[] = [];
  for (let n = 1; n <= stream.length; n++) {
    const history = stream.slice(0, n);
    const start = performance.now();
    cache.update({ history, isStreaming: true });
    if (stream[n - 1].type === 'text_delta') perDelta.push(performance.now() - start);
  }
  console.log(`incremental update per text delta: median ${median(perDelta).toFixed(4)} ms over ${perDelta.length} deltas, ${cache.rebuildCount} rebuilds`);
  await bench.compare(
    bench('full rebuild of the final history', () => {
      buildTurnRenderModel({ history: stream, isStreaming: false });
    }),
    bench('full rebuild while streaming', () => {
      buildTurnRenderModel({ history: stream, isStreaming: true });
    }),
  );
});
