// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { formatByteSize, schemePathOf } from '../../../src/preview/previewIo';
import {
  canZoomIn,
  canZoomOut,
  docxFitScale,
  pdfFitScale,
  slideCanvasSize,
  slideRatio,
  zoomInFactor,
  zoomOutFactor,
  zoomPercent,
} from '../../../src/preview/renderers/layout';

describe('content addresses', () => {
  it.each([
    ['http://document-preview.localhost/d1/content?updatedAt=5&sizeBytes=9', '/scheme/document-preview/d1/content?updatedAt=5&sizeBytes=9'],
    ['http://document-preview.localhost/a%20b/content', '/scheme/document-preview/a%20b/content'],
  ])('%s is read at %s', (url, path) => {
    expect(schemePathOf(url)).toBe(path);
  });

  it.each(['http://127.0.0.1:8080/d1/content', 'http://document-preview.localhost:81/d1/content', 'file:///etc/passwd', 'not a url', 'http://evil.example/document-preview.localhost/x'])(
    'refuses %s',
    (url) => {
      expect(() => schemePathOf(url)).toThrow('Invalid document content address');
    },
  );
});

describe('formatByteSize', () => {
  it.each([
    [0, '0 B'],
    [-5, '0 B'],
    [Number.NaN, '0 B'],
    [500, '500 B'],
    [1023, '1023 B'],
    [1536, '1.5 KB'],
    [10240, '10 KB'],
    [1048576, '1.0 MB'],
    [10 * 1024 ** 3, '10 GB'],
    [5000 * 1024 ** 3, '5000 GB'],
  ])('%d gives %s', (bytes, text) => {
    expect(formatByteSize(bytes)).toBe(text);
  });
});

describe('PDF fit and zoom', () => {
  it('fits the first page to the width within 0.5 to 3', () => {
    expect(pdfFitScale(816, 600)).toBeCloseTo(800 / 600);
    expect(pdfFitScale(200, 600)).toBe(0.5);
    expect(pdfFitScale(4000, 600)).toBe(3);
    expect(pdfFitScale(null, 600)).toBe(1);
    expect(pdfFitScale(0, 600)).toBe(1);
  });

  it('from fit 0.8 zooms in to 90% and stops at 300%', () => {
    const fit = 0.8;
    const zoom = zoomInFactor(fit, 1);
    expect(zoomPercent(fit * zoom)).toBe('90%');
    expect(zoomPercent(fit * zoomOutFactor(fit, 1))).toBe('70%');
    const top = 3 / fit;
    expect(canZoomIn(fit * top)).toBe(false);
    expect(zoomPercent(fit * zoomInFactor(fit, 2.95 / fit))).toBe('300%');
    expect(canZoomOut(0.5)).toBe(false);
    expect(zoomPercent(fit * zoomOutFactor(fit, 0.55 / fit))).toBe('50%');
  });

  it('keeps the zoom factor when the fit changes', () => {
    const zoom = zoomInFactor(0.8, 1);
    expect(zoomPercent(1.6 * zoom)).toBe('180%');
  });
});

describe('DOCX fit', () => {
  it.each([
    [816 + 16, 816, 1],
    [300, 816, 0.5],
    [5000, 816, 1.35],
  ])('in %d pixels a %d-pixel page scales by %d', (available, width, scale) => {
    expect(docxFitScale(available, width)).toBeCloseTo(scale);
  });
});

describe('slide canvas', () => {
  it.each([
    [1000, 300, 16 / 9, { width: 533, height: 299 }],
    [500, 100, 16 / 9, { width: 177, height: 100 }],
    [300, 1000, 16 / 9, { width: 300, height: 168 }],
    [800, 600, 4 / 3, { width: 800, height: 600 }],
    [0, 600, 16 / 9, null],
  ])('%d x %d at ratio %d', (aw, ah, ratio, size) => {
    expect(slideCanvasSize(aw, ah, ratio)).toEqual(size);
  });

  it('takes the slide size when known, else 16:9', () => {
    expect(slideRatio(9144000, 6858000)).toBeCloseTo(4 / 3);
    expect(slideRatio(undefined, 6858000)).toBeCloseTo(16 / 9);
    expect(slideRatio(0, 0)).toBeCloseTo(16 / 9);
  });
});
