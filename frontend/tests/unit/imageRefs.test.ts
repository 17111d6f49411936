// @vitest-environment node
import { describe, expect, it } from 'vitest';
import {
  assistantPreviewStrip,
  buildAssetMap,
  extractImagePreviewSourcesFromToolContext,
  extractMarkdownImageSources,
  extractTextReferenceSources,
  looksLikeFileReference,
  normalizeMarkdownImages,
  prepareMarkdownWithImageAssets,
  resolveImageReference,
  toolOutputFilePath,
} from '../../src/app/model/imageRefs';

const asset = (ref: string, path: string, extra: Record<string, unknown> = {}) => ({
  image_ref: ref,
  source_type: 'local',
  original_source: path,
  mime: 'image/png',
  preview_source: { source_type: 'local', path_or_url: path, mime: 'image/png' },
  ...extra,
});

describe('Markdown rewrite', () => {
  it('a line holding only a PNG path in bold becomes an image link; inside a fence it stays text', () => {
    const text = '**/home/u/out/chart.png**\n```\n**/home/u/out/chart.png**\n```';
    expect(normalizeMarkdownImages(text, new Map())).toBe('![chart](/home/u/out/chart.png)\n```\n**/home/u/out/chart.png**\n```');
  });

  it('a bare file name resolves to the one asset of that name; two assets of that name leave it alone', () => {
    const one = buildAssetMap([asset('img_1', '/s/uploads/plot.png')]);
    expect(prepareMarkdownWithImageAssets('See ![p](plot.png "Plot")', [asset('img_1', '/s/uploads/plot.png')])).toBe('See ![p](/s/uploads/plot.png "Plot")');
    expect(resolveImageReference('plot.png', 'markdown_image', one)?.imageRef).toBe('img_1');
    const two = buildAssetMap([asset('img_1', '/s/a/plot.png'), asset('img_2', '/s/b/plot.png')]);
    expect(normalizeMarkdownImages('![p](plot.png)', two)).toBe('![p](plot.png)');
  });

  it('a reference with a folder resolves by path suffix against an absolute asset path', () => {
    const map = buildAssetMap([asset('img_9', '/home/u/Documents/Halvet/s1/outputs/fig.png')]);
    expect(resolveImageReference('./outputs/fig.png', 'message_text', map)?.imageRef).toBe('img_9');
    expect(resolveImageReference('outputs\\fig.png', 'message_text', map)?.imageRef).toBe('img_9');
    expect(extractMarkdownImageSources('![x](<outputs/fig.png>)', map)[0]).toMatchObject({ imageRef: 'img_9', origin: 'message_markdown_image' });
  });

  it('wraps destinations with blanks and escapes the alternative text', () => {
    expect(normalizeMarkdownImages('`/tmp/my [x] shot.png`', new Map())).toBe('![my \\[x\\] shot](</tmp/my [x] shot.png>)');
  });
});

describe('tool results', () => {
  it('an images analysis whose items carry image refs adds nothing', () => {
    const map = buildAssetMap([asset('img_1', '/s/a.png')]);
    const result = { items: [{ image_ref: 'img_1', path_or_url: '/s/a.png', source_type: 'local' }] };
    expect(extractImagePreviewSourcesFromToolContext('images', { action: 'analyze' }, result, null, map)).toEqual([]);
    expect(extractImagePreviewSourcesFromToolContext('images', { action: 'inspect' }, result, null, map)).toHaveLength(1);
  });

  it('ten patent image URLs and a first image URL equal to one of them give ten sources', () => {
    const urls = Array.from({ length: 10 }, (_, i) => `https://img.example/p/${i}`);
    const result = { results: [{ patent_number: 'CN1', first_image_url: urls[3], image_urls: urls }] };
    const sources = extractImagePreviewSourcesFromToolContext('mcp_x__lumetra_fetch', {}, result, null, new Map());
    expect(sources).toHaveLength(10);
    expect(sources[0]).toMatchObject({ sourceType: 'remote', mimeType: 'image/png', label: 'CN1', origin: 'patent_fetch' });
  });

  it.each([
    ['bash', { command: 'python plot.py >> "/tmp/out dir/chart.png"' }, {}, '/tmp/out dir/chart.png'],
    ['bash', { command: 'convert a.svg b.png > out.png' }, {}, 'out.png'],
    ['bash', { command: 'curl -o /tmp/x.png https://h.example' }, {}, '/tmp/x.png'],
    ['bash', { command: 'ls' }, { output_path: '/o.png' }, '/o.png'],
    ['files', { action: 'write' }, { path: '@session/a.png' }, '@session/a.png'],
    ['files', { action: 'append', write_id: 'w1' }, { path: '@session/a.png' }, null],
    ['files', { action: 'begin_write' }, { path: 'x' }, null],
    ['skills', { action: 'read_resource' }, { path: 'x' }, null],
    ['web_fetch', {}, { saved_to: '/d/page.html' }, '/d/page.html'],
  ])('output of %s %j is %j', (tool, args, result, path) => {
    expect(toolOutputFilePath(tool, args, result)).toBe(path);
  });

  it('walks generic results for images and leaves out what the answer already shows', () => {
    const map = buildAssetMap([asset('img_1', '/s/shown.png')]);
    const sources = assistantPreviewStrip(
      {
        id: 'm',
        role: 'assistant',
        content: 'Here: ![a](img_1)',
        toolInvocations: [
          { toolCallId: 't', toolName: 'search', state: 'result', result: { hits: [{ title: 'Hit', image_url: 'https://img.example/h.jpg' }, { image_ref: 'img_1' }] } },
          { toolCallId: 'u', toolName: 'user', state: 'result', result: { image_url: 'https://img.example/u.jpg' } },
        ],
      },
      map,
    );
    expect(sources.map((s) => [s.pathOrUrl, s.label])).toEqual([['https://img.example/h.jpg', 'Hit']]);
  });
});

describe('references in text', () => {
  it.each([
    ['@session/outputs/a.png', true],
    ['@skillfs:my-skill/x.txt', true],
    ['C:\\data\\a.csv', true],
    ['#section', false],
    ['mailto:a@b.example', false],
    ['https://h.example/a.png', false],
    ['notes.png', true],
    ['plain words', false],
  ])('looksLikeFileReference(%j) is %s', (text, expected) => {
    expect(looksLikeFileReference(text)).toBe(expected);
  });

  it('finds images in links, code spans and one-word lines, outside code fences', () => {
    const text = 'See [chart](/r/c.png) and `/r/d.jpg`.\n- /r/e.gif\n```\n/r/f.png\n```';
    expect(extractTextReferenceSources(text, new Map()).map((s) => s.pathOrUrl)).toEqual(['/r/c.png', '/r/d.jpg', '/r/e.gif']);
  });
});
