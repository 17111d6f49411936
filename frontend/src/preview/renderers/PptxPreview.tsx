// PPTX: one slide at a time on a canvas sized to the slide's shape, with a previous/next bar.
import ChevronLeftIcon from '@mui/icons-material/ChevronLeft';
import ChevronRightIcon from '@mui/icons-material/ChevronRight';
import { PPTXViewer } from 'pptxviewjs';
import { useEffect, useRef, useState } from 'react';
import type { RendererProps } from './rendererProps';
import { availableSize, previewFailureText, readPreviewBytes, watchSize } from '../previewIo';
import { PreviewError, PreviewLoadingOverlay, PreviewToolbar, PreviewToolbarButton } from '../PreviewViews';
import { backingSide, slideCanvasSize, slideRatio } from './layout';

interface SlideEngine {
  loadFile(input: Uint8Array): Promise<unknown>;
  getSlideCount(): number;
  render(canvas: HTMLCanvasElement, options: { slideIndex: number; quality: 'high' }): Promise<unknown>;
  destroy(): void;
  processor?: { getSlideDimensions?: () => { cx?: number; cy?: number } } | null;
}

function createEngine(canvas: HTMLCanvasElement): SlideEngine {
  // No first slide drawn on load and no delayed second drawing: this view decides what is
  // drawn and when, so a late drawing never paints over the slide the user moved to.
  return new PPTXViewer({ canvas, slideSizeMode: 'fit', backgroundColor: '#ffffff', autoRenderFirstSlide: false, autoChartRerenderDelayMs: 0 }) as unknown as SlideEngine;
}

export default function PptxPreview({ descriptor }: RendererProps) {
  const scrollRef = useRef<HTMLDivElement>(null);
  const canvasRef = useRef<HTMLCanvasElement>(null);
  const engineRef = useRef<SlideEngine | null>(null);
  const [index, setIndex] = useState(0);
  const [count, setCount] = useState(0);
  const [loadToken, setLoadToken] = useState(0);
  const [error, setError] = useState<string | null>(null);
  const [loading, setLoading] = useState(true);

  useEffect(() => {
    let live = true;
    setError(null);
    setLoading(true);
    setIndex(0);
    setCount(0);
    setLoadToken(0);
    (async () => {
      try {
        const bytes = await readPreviewBytes(descriptor);
        const canvas = canvasRef.current;
        if (!live) return;
        if (!canvas) throw new Error('PPTX render container is unavailable');
        const engine = createEngine(canvas);
        try {
          await engine.loadFile(bytes);
        } catch (failure) {
          engine.destroy();
          throw failure;
        }
        if (!live) {
          engine.destroy();
          return;
        }
        engineRef.current?.destroy();
        engineRef.current = engine;
        setCount(engine.getSlideCount());
        setLoadToken((t) => t + 1);
      } catch (failure) {
        if (live) setError(previewFailureText('PPTX 预览失败：', failure));
      } finally {
        if (live) setLoading(false);
      }
    })();
    return () => {
      live = false;
      engineRef.current?.destroy();
      engineRef.current = null;
    };
  }, [descriptor.resourceUrl]);

  useEffect(() => {
    const area = scrollRef.current;
    const canvas = canvasRef.current;
    const engine = engineRef.current;
    if (loadToken === 0 || !area || !canvas || !engine) return;
    let current = true;
    const draw = () => {
      const { width: aw, height: ah } = availableSize(area);
      const dims = engine.processor?.getSlideDimensions?.();
      const size = slideCanvasSize(aw, ah, slideRatio(dims?.cx, dims?.cy));
      if (!size) return;
      const ratio = window.devicePixelRatio || 1;
      canvas.style.width = `${size.width}px`;
      canvas.style.height = `${size.height}px`;
      canvas.width = backingSide(size.width, ratio);
      canvas.height = backingSide(size.height, ratio);
      engine.render(canvas, { slideIndex: index, quality: 'high' }).catch((failure) => {
        if (current) setError(previewFailureText('PPTX 预览失败：', failure));
      });
    };
    const stop = watchSize(area, draw);
    return () => {
      current = false;
      stop();
    };
  }, [loadToken, index]);

  if (error !== null) return <PreviewError message={error} />;
  return (
    <div className="flex h-full flex-col">
      <PreviewToolbar>
        <PreviewToolbarButton title="上一页" disabled={index <= 0} onClick={() => setIndex((i) => Math.max(0, i - 1))} icon={<ChevronLeftIcon fontSize="small" />} />
        <span data-testid="pptx-position" className="min-w-12 text-center text-sm" style={{ color: 'var(--surface-text)' }}>
          {count === 0 ? '0 / 0' : `${index + 1} / ${count}`}
        </span>
        <PreviewToolbarButton title="下一页" disabled={count === 0 || index >= count - 1} onClick={() => setIndex((i) => Math.min(count - 1, i + 1))} icon={<ChevronRightIcon fontSize="small" />} />
      </PreviewToolbar>
      <div className="relative min-h-0 flex-1">
        <div ref={scrollRef} data-testid="pptx-scroll" className="flex h-full items-center justify-center overflow-auto" style={{ padding: 20, background: 'var(--surface-bg-muted)' }}>
          <canvas ref={canvasRef} data-testid="pptx-canvas" style={{ background: '#ffffff', boxShadow: '0 1px 4px rgba(0, 0, 0, 0.18)' }} />
        </div>
        {loading ? <PreviewLoadingOverlay message="正在加载 PPTX..." /> : null}
      </div>
    </div>
  );
}
