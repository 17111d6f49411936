import type { ReactElement } from 'react';
import { fireEvent, render, screen, waitFor } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { MarkdownAnswer } from '../../../src/app/answer/markdown/MarkdownAnswer';
import { ImageGallery, MarkdownImage } from '../../../src/app/answer/localFiles/LocalFiles';
import { resetImagePreviewCache } from '../../../src/app/answer/localFiles/localPaths';
import type { ImagePreviewSource } from '../../../src/app/model/imageRefs';
import type { UiLanguage } from '../../../src/shared/language';
import { installFakeBridge } from '../../support/fakeBridge';

const DATA_URL = 'data:image/png;base64,iVBORw0KGgo=';
const remote = (url: string): ImagePreviewSource => ({ id: url, sourceType: 'remote', pathOrUrl: url, label: 'figure', origin: 'test', previewable: true });

// Every picture source the page holds: none may be an outside address, at any moment.
const imageSources = (root: HTMLElement) => [...root.querySelectorAll('img')].map((img) => img.getAttribute('src') ?? '');
const outsideSources = (root: HTMLElement) => imageSources(root).filter((src) => !src.startsWith('data:'));

const views: [string, (url: string) => ReactElement][] = [
  ['the chat view', (url) => <MarkdownAnswer content={`Here:\n\n![chart](${url})\n`} />],
  ['the preview strip', (url) => <ImageGallery sources={[remote(url)]} />],
  ['a thumbnail', (url) => <MarkdownImage src={url} alt="chart" displayMode="thumbnail" />],
];

describe('remote pictures wait for the click', () => {
  it.each(views)('%s: a placeholder with the host, no request; the click fetches once through the core', async (_name, view) => {
    resetImagePreviewCache();
    const core = installFakeBridge();
    core.on('fetch_remote_image_preview', () => ({ mimeType: 'image/png', dataUrl: DATA_URL, sizeBytes: 8 }));
    const url = 'https://cdn.example.org/plots/c.png?d=secret';
    const { container } = render(view(url));
    const placeholder = container.querySelector('[data-remote-image-placeholder]');
    expect(placeholder?.getAttribute('data-remote-image-placeholder')).toBe('cdn.example.org');
    expect(placeholder?.textContent).toContain('cdn.example.org');
    expect(imageSources(container)).toEqual([]);
    expect(core.callsOf('fetch_remote_image_preview')).toEqual([]);

    fireEvent.click(screen.getByRole('button', { name: 'Show image' }));
    await waitFor(() => expect(imageSources(container)).toEqual([DATA_URL]));
    expect(core.callsOf('fetch_remote_image_preview')).toEqual([{ url }]);
    expect(container.querySelector('[data-remote-image-placeholder]')).toBeNull();
  });

  it('an address without a picture extension is a placeholder too, never an <img> of the address', () => {
    resetImagePreviewCache();
    const core = installFakeBridge();
    const { container } = render(<MarkdownAnswer content={'![x](http://127.0.0.1:8080/track?d=abc)\n'} />);
    expect(outsideSources(container)).toEqual([]);
    expect(container.querySelector('[data-remote-image-placeholder]')?.getAttribute('data-remote-image-placeholder')).toBe('127.0.0.1');
    expect(core.callsOf('fetch_remote_image_preview')).toEqual([]);
  });

  it("shows the core's refusal after the click and loads nothing", async () => {
    resetImagePreviewCache();
    const refusal = "Failed to fetch image 'http://127.0.0.1/dot.png': refused to connect to a private or loopback address: 127.0.0.1";
    const core = installFakeBridge().fail('fetch_remote_image_preview', refusal);
    const { container } = render(<MarkdownImage src="http://127.0.0.1/dot.png" alt="dot" />);
    fireEvent.click(screen.getByRole('button', { name: 'Show image' }));
    await waitFor(() => expect(container.querySelector('[data-image-fallback]')).not.toBeNull());
    expect(container.querySelector('[data-image-fallback]')!.getAttribute('title')).toBe(refusal);
    expect(core.callsOf('fetch_remote_image_preview')).toEqual([{ url: 'http://127.0.0.1/dot.png' }]);
    expect(imageSources(container)).toEqual([]);
  });

  it('patent figures are fetched through the core without a click', async () => {
    resetImagePreviewCache();
    const core = installFakeBridge();
    core.on('fetch_remote_image_preview', () => ({ mimeType: 'image/png', dataUrl: DATA_URL, sizeBytes: 8 }));
    const figures = [
      'https://patentimages.storage.googleapis.com/a1/b2/US1234567B2-D00000.png',
      'https://storage.googleapis.com/patentimages/a1/US1234567B2-D00001.png',
    ];
    const { container } = render(<ImageGallery sources={figures.map(remote)} />);
    expect(container.querySelector('[data-remote-image-placeholder]')).toBeNull();
    await waitFor(() => expect(imageSources(container)).toEqual([DATA_URL, DATA_URL]));
    expect(core.callsOf('fetch_remote_image_preview')).toEqual(figures.map((url) => ({ url })));
    // Another bucket of the same content host is an ordinary remote picture.
    const { container: other } = render(<ImageGallery sources={[remote('https://storage.googleapis.com/other/x.png')]} />);
    expect(other.querySelector('[data-remote-image-placeholder]')).not.toBeNull();
  });

  it.each([
    ['en', 'Show image'],
    ['zh', '显示图片'],
    ['ja', '画像を表示'],
  ] as [UiLanguage, string][])('the button reads in the page language (%s)', (language, text) => {
    resetImagePreviewCache();
    installFakeBridge();
    render(<MarkdownImage src="https://cdn.example.org/a.png" uiLanguage={language} />);
    expect(screen.getByRole('button', { name: text })).toBeTruthy();
  });
});
