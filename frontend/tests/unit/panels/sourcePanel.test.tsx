import { fireEvent, render, screen, waitFor } from '@testing-library/react';
import { useState } from 'react';
import { describe, expect, it, vi } from 'vitest';
import SourceReferencePanel, { type SelectedSource } from '../../../src/panels/source/SourceReferencePanel';
import { buildSourceView, cleanText, confidenceText } from '../../../src/panels/source/sourceView';
import { flushPromises, installFakeBridge } from '../../support/fakeBridge';

// Generous waits: the views render on a machine shared with native builds.
const SLOW = { timeout: 10_000 };

const ANSWER = 'Claim one [S3].\n\nSources:\n- [S3] "Inline title" https://example.com/a locator: p. 4\n- [S5] "Real source" https://example.com/b';

describe('source view', () => {
  it.each([
    ['N/A', undefined],
    ['  none ', undefined],
    ['未标注', undefined],
    ['-', undefined],
    [' Title ', 'Title'],
    [3, undefined],
  ])('cleanText(%j) = %j', (value, text) => {
    expect(cleanText(value)).toBe(text);
  });

  it.each([
    [0.834, '83%'],
    [0, undefined],
    [-1, undefined],
    ['0.5', undefined],
  ])('confidence %j reads %j', (value, text) => {
    expect(confidenceText(value)).toBe(text);
  });

  it('takes the identifier as title when the title is a placeholder', () => {
    const view = buildSourceView({ source_title: 'n/a', patent_number: 'CN123', claim: 'c', confidence: 0.834 }, undefined);
    expect(view.title).toBe('CN123');
    expect(view.advanced).toEqual([
      { label: 'Patent number', value: 'CN123' },
      { label: 'Confidence', value: '83%' },
    ]);
  });

  it('an intermediate record without related ids has its own summary and no raw entry', () => {
    const view = buildSourceView({ is_intermediate: true, claim: 'trace', source_id: 'x' }, { id: 'S3', raw: 'raw text' });
    expect(view).toMatchObject({ title: 'System intermediate record', summary: 'This item is a system intermediate record, not a final evidence source.', raw: undefined, type: 'Intermediate record' });
    expect(view.advanced.map((r) => r.label)).toEqual(['Type']);
  });
});

function Host({ initial, onNavigate }: { initial: SelectedSource; onNavigate: (id: string) => void }) {
  const [source, setSource] = useState<SelectedSource | null>(initial);
  return (
    <>
      <button type="button" onClick={() => setSource({ ...initial })}>
        back to S3
      </button>
      <SourceReferencePanel
        uiLanguage="en"
        source={source}
        sessionId="s1"
        onNavigateSource={(id) => {
          onNavigate(id);
          setSource((s) => (s ? { ...s, sourceId: id } : s));
        }}
        onClose={() => setSource(null)}
      />
    </>
  );
}

describe('source reference panel', () => {
  it('looks up s3 as S3 and shows the core detail', async () => {
    const core = installFakeBridge();
    core.answer('open_file_in_default_app', null);
    core.answer('get_source_reference_detail', { id: 'S3', source_title: 'Registered file', url_or_path: '/home/ana/notes.txt', claim: 'It says so.' });
    render(<SourceReferencePanel uiLanguage="en" source={{ sourceId: 's3', requestId: 'r1', contextText: ANSWER }} sessionId="s1" onClose={() => undefined} />);
    expect(await screen.findByText('Registered file', {}, SLOW)).toBeTruthy();
    expect(screen.getByText('Source S3')).toBeTruthy();
    expect(screen.getByText('Source file')).toBeTruthy();
    expect(core.callsOf('get_source_reference_detail')).toEqual([{ sessionId: 's1', sourceId: 'S3', requestId: 'r1', contextText: ANSWER }]);
    fireEvent.click(screen.getByRole('button', { name: 'Open source' }));
    expect(core.callsOf('open_file_in_default_app')).toEqual([{ path: '/home/ana/notes.txt' }]);
  });

  it('falls back on the answer list after a refusal', async () => {
    const core = installFakeBridge();
    core.fail('get_source_reference_detail', 'store unavailable');
    render(<SourceReferencePanel uiLanguage="en" source={{ sourceId: 'S3', requestId: '', contextText: ANSWER }} sessionId={null} onClose={() => undefined} />);
    expect(await screen.findByText('Failed to load evidence details: store unavailable', {}, SLOW)).toBeTruthy();
    expect(screen.getByText('Inline title')).toBeTruthy();
    expect(screen.getByText('Source link')).toBeTruthy();
    expect(screen.getByText('p. 4')).toBeTruthy();
  });

  it('names a source missing from both', async () => {
    const core = installFakeBridge();
    core.answer('get_source_reference_detail', null);
    render(<SourceReferencePanel uiLanguage="en" source={{ sourceId: 'S9', requestId: '', contextText: ANSWER }} sessionId={null} onClose={() => undefined} />);
    expect(await screen.findByText('No matching source entry found', {}, SLOW)).toBeTruthy();
    expect(screen.getByText('This answer does not include a `S9` entry in the `Sources` list.')).toBeTruthy();
  });

  it('redirects from an intermediate S3 to S5 once per key', async () => {
    const core = installFakeBridge();
    core.on('get_source_reference_detail', ({ sourceId }) =>
      sourceId === 'S3' ? { id: 'S3', is_intermediate: true, related_source_ids: ['s5'] } : { id: 'S5', source_title: 'Real source detail' },
    );
    const onNavigate = vi.fn();
    render(<Host initial={{ sourceId: 'S3', requestId: 'r1', contextText: ANSWER }} onNavigate={onNavigate} />);
    expect(await screen.findByText('Redirected to citable source S5 from S3.', {}, SLOW)).toBeTruthy();
    expect(await screen.findByText('Real source detail', {}, SLOW)).toBeTruthy();
    expect(onNavigate).toHaveBeenCalledWith('S5');
    fireEvent.click(screen.getByText('back to S3'));
    await waitFor(() => expect(screen.getByText('Switching to a citable source...')).toBeTruthy(), SLOW);
    await flushPromises();
    expect(onNavigate).toHaveBeenCalledTimes(1);
    expect(screen.getByText('Source S3')).toBeTruthy();
  });
});
