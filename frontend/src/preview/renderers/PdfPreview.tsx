// PDF: every page drawn one under the other into its own canvas, fitted to the width, with
// a zoom bar.
import AddIcon from '@mui/icons-material/Add';
import RemoveIcon from '@mui/icons-material/Remove';
import { useEffect, useRef, useState } from 'react';
import type { RendererProps } from './rendererProps';
import { availableSize, previewFailureText, readPreviewBytes, watchSize } from '../previewIo';
import { PreviewError, PreviewLoadingOverlay, PreviewToolbar, PreviewToolbarButton } from '../PreviewViews';
import { canZoomIn, canZoomOut, pdfFitScale, zoomInFactor, zoomOutFactor, zoomPercent } from './layout';
import { openPdf, releasePdf, type PdfDocument } from './pdfEngine';

async function fitScaleOf(doc: PdfDocument, area: HTMLElement | null): Promise<number> {
  const page = await doc.getPage(1);
  const width = page.getViewport({ scale: 1 }).width;
  return pdfFitScale(area ? availableSize(area).width : null, width);
}

export default function PdfPreview({ descriptor }: RendererProps) {
  const scrollRef = useRef<HTMLDivElement>(null);
  const pagesRef = useRef<HTMLDivElement>(null);
  const docRef = useRef<PdfDocument | null>(null);
  const [fit, setFit] = useState(1);
  const [zoom, setZoom] = useState(1);
  const [pageCount, setPageCount] = useState(0);
  const [error, setError] = useState<string | null>(null);
  const [loading, setLoading] = useState(true);
  const effective = fit * zoom;

  // Loading: one document per view; a late one is released at once.
  useEffect(() => {
    let live = true;
    setLoading(true);
    setError(null);
    setPageCount(0);
    setFit(1);
    setZoom(1);
    (async () => {
      try {
        const bytes = await readPreviewBytes(descriptor);
        if (!live) return;
        const doc = await openPdf(bytes);
        if (!live) {
          void releasePdf(doc);
          return;
        }
        if (docRef.current) void releasePdf(docRef.current);
        docRef.current = doc;
        setFit(await fitScaleOf(doc, scrollRef.current));
        if (live) setPageCount(doc.numPages);
      } catch (failure) {
        if (live) setError(previewFailureText('PDF 预览失败：', failure));
      } finally {
        if (live) setLoading(false);
      }
    })();
    return () => {
      live = false;
      if (docRef.current) void releasePdf(docRef.current);
      docRef.current = null;
    };
  }, [descriptor.resourceUrl]);

  // Refit on size changes once the pages are known; the zoom factor stays.
  useEffect(() => {
    const area = scrollRef.current;
    const doc = docRef.current;
    if (pageCount === 0 || !area || !doc) return;
    let live = true;
    const stop = watchSize(area, () => {
      fitScaleOf(doc, area).then(
        (value) => live && setFit(value),
        (failure) => live && setError(previewFailureText('PDF 预览失败：', failure)),
      );
    });
    return () => {
      live = false;
      stop();
    };
  }, [pageCount]);

  // Drawing: all pages in order at the effective scale; a newer pass supersedes this one.
  useEffect(() => {
    const doc = docRef.current;
    const host = pagesRef.current;
    if (!doc || !host || pageCount === 0) return;
    let current = true;
    host.replaceChildren();
    (async () => {
      const ratio = window.devicePixelRatio || 1;
      for (let n = 1; n <= pageCount; n++) {
        const page = await doc.getPage(n);
        if (!current) return;
        const viewport = page.getViewport({ scale: effective });
        const w = Math.ceil(viewport.width);
        const h = Math.ceil(viewport.height);
        const canvas = document.createElement('canvas');
        canvas.width = Math.ceil(w * ratio);
        canvas.height = Math.ceil(h * ratio);
        canvas.style.width = `${w}px`;
        canvas.style.height = `${h}px`;
        canvas.className = 'mx-auto block';
        canvas.style.background = '#ffffff';
        canvas.style.boxShadow = '0 1px 4px rgba(0, 0, 0, 0.18)';
        canvas.style.marginBottom = '16px';
        canvas.dataset.page = String(n);
        const context = canvas.getContext('2d');
        if (!context) throw new Error('Canvas 2D context is unavailable');
        host.appendChild(canvas);
        await page.render({ canvas: null, canvasContext: context, viewport, transform: ratio !== 1 ? [ratio, 0, 0, ratio, 0, 0] : undefined }).promise;
        if (!current) return;
      }
    })().catch((failure) => {
      if (current) setError(previewFailureText('PDF 预览失败：', failure));
    });
    return () => {
      current = false;
    };
  }, [pageCount, effective]);

  if (error !== null) return <PreviewError message={error} />;
  return (
    <div className="flex h-full flex-col">
      <PreviewToolbar>
        <PreviewToolbarButton title="缩小" disabled={!canZoomOut(effective)} onClick={() => setZoom(zoomOutFactor(fit, zoom))} icon={<RemoveIcon fontSize="small" />} />
        <span data-testid="pdf-zoom" className="min-w-12 text-center text-sm" style={{ color: 'var(--surface-text)' }}>
          {zoomPercent(effective)}
        </span>
        <PreviewToolbarButton title="放大" disabled={!canZoomIn(effective)} onClick={() => setZoom(zoomInFactor(fit, zoom))} icon={<AddIcon fontSize="small" />} />
      </PreviewToolbar>
      <div className="relative min-h-0 flex-1">
        <div ref={scrollRef} data-testid="pdf-scroll" className="h-full overflow-auto" style={{ padding: '20px 16px', background: 'var(--surface-bg-muted)' }}>
          <div ref={pagesRef} data-testid="pdf-pages" />
        </div>
        {loading ? <PreviewLoadingOverlay message="正在加载 PDF..." opaque /> : null}
      </div>
    </div>
  );
}
