// The outputs drawer's view model (counting, filtering, grouping, sorting) over 5,000 files in
// 300 sessions, for one search keystroke and for the unfiltered list. Target: at most 20 ms per
// keystroke. Printed only.
import { test } from 'vitest';
import { buildOutputsView, type SessionOutputFile } from '../../frontend/src/drawers/outputs/outputsModel';

const TYPES = ['html', 'pdf', 'word', 'excel', 'ppt', 'image', 'zip', 'text'];

function outputs(): SessionOutputFile[] {
  const files: SessionOutputFile[] = [];
  for (let i = 0; i < 5_000; i++) {
    const session = i % 300;
    const type = TYPES[i % TYPES.length]!;
    const name = `report-${i}-${type}.${type === 'word' ? 'docx' : type}`;
    files.push({
      sessionId: `session-${session}`,
      sessionTitle: `Project ${session} quarterly review`,
      fileName: name,
      relativePath: `outputs/${name}`,
      absolutePath: `/home/u/.halvet/sessions/session-${session}/outputs/${name}`,
      fileSize: 1_000 + i * 37,
      fileType: type,
      updatedAt: 1_700_000_000_000 + ((i * 7919) % 100_000),
    });
  }
  return files;
}

test('outputs view model over 5,000 files in 300 sessions', async ({ bench }) => {
  const files = outputs();
  const sample = buildOutputsView(files, 'project 12', 'all');
  console.log(`files: ${files.length}, groups for "project 12": ${sample.groups.length}, matching ${sample.matching}`);
  await bench.compare(
    bench('one search keystroke ("project 12")', () => {
      buildOutputsView(files, 'project 12', 'all');
    }),
    bench('no search, all types', () => {
      buildOutputsView(files, '', 'all');
    }),
    bench('search within Docs', () => {
      buildOutputsView(files, 'report-4', 'document');
    }),
  );
});
