// `prepareMessageMarkdown` on a 200 KB answer with 300 citation markers and a sources
// section of 60 entries, in each variant. Target: at most 20 ms per call. Printed only.
import { test } from 'vitest';
import { buildSourceCards, prepareMessageMarkdown } from '../../frontend/src/app/answer/answerText';

function answer(): string {
  const parts: string[] = [];
  let markers = 0;
  for (let section = 0; parts.join('\n').length < 200_000; section++) {
    parts.push(`## ${section + 1}. Section ${section} 1. First point 2. Second point`);
    for (let p = 0; p < 6; p++) {
      const cite = markers < 300 ? ` [S${(markers++ % 60) + 1}]` : '';
      parts.push(`Paragraph ${p} of section ${section} explains the findings in some detail, with figures and a claim${cite}.`);
    }
    parts.push('| Item | Value |', '| --- | --- |', `| row ${section} | ${section * 3} |`, '');
    if (section % 5 === 0) parts.push('```python', `print(${section})`, '```', '');
    if (section % 7 === 0) parts.push('┌────┐', '│ box │', '└────┘', '');
  }
  parts.push('## Sources');
  for (let i = 1; i <= 60; i++) {
    parts.push(i % 10 === 0 ? `- [S${i}] artifact:tool_bundle/${i}` : `- [S${i}] web "Source ${i}", https://example.com/${i}`);
  }
  return parts.join('\n');
}

test('prepareMessageMarkdown of a 200 KB answer', async ({ bench }) => {
  const text = answer();
  const cards = buildSourceCards(text, 'en');
  const hidden = new Set(cards.filter((c) => c.isIntermediate).map((c) => c.id));
  console.log(`answer: ${text.length} characters, ${cards.length} sources, ${hidden.size} hidden`);
  await bench.compare(
    bench('message variant with source cards', () => {
      prepareMessageMarkdown(text, { hiddenIntermediateIds: hidden, showSourceCards: true });
    }),
    bench('streaming variant, appendix hidden', () => {
      prepareMessageMarkdown(text, { variant: 'streaming', hideAppendixSections: true, hiddenIntermediateIds: hidden });
    }),
  );
});
