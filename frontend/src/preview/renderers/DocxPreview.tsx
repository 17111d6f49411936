// DOCX: the engine lays the pages out as styled elements; the whole is scaled to the width.
import { renderAsync } from 'docx-preview';
import { useEffect, useRef, useState } from 'react';
import type { RendererProps } from './rendererProps';
import { availableSize, previewFailureText, readPreviewBytes, watchSize } from '../previewIo';
import { PreviewError, PreviewLoadingOverlay } from '../PreviewViews';
import { replaceDocxSymbolCodes } from './docxSymbols';
import { docxFitScale } from './layout';

const DOCX_CLASS = 'docx-preview';

/** Scales the rendered pages in `body` to the outer area's width; the sizing box keeps the scroll extent. */
export function fitDocxPages(outer: HTMLElement, sizer: HTMLElement, body: HTMLElement): void {
  const wrapper = body.querySelector<HTMLElement>(`.${DOCX_CLASS}-wrapper`);
  const page = wrapper?.querySelector<HTMLElement>(`section.${DOCX_CLASS}`);
  if (!wrapper || !page) return;
  body.style.transform = '';
  body.style.width = '';
  sizer.style.width = '';
  sizer.style.height = '';
  wrapper.style.width = 'max-content';
  wrapper.style.margin = '0';
  const contentWidth = Math.ceil(Math.max(wrapper.scrollWidth, wrapper.offsetWidth, wrapper.getBoundingClientRect().width, page.offsetWidth));
  const contentHeight = Math.ceil(wrapper.scrollHeight);
  const available = availableSize(outer).width;
  if (!(contentWidth > 0) || !(contentHeight > 0) || !(available > 0)) return;
  const scale = docxFitScale(available, contentWidth);
  body.style.width = `${contentWidth}px`;
  wrapper.style.width = `${contentWidth}px`;
  body.style.transformOrigin = 'top left';
  body.style.transform = `scale(${scale})`;
  sizer.style.width = `${Math.ceil(contentWidth * scale)}px`;
  sizer.style.height = `${Math.ceil(contentHeight * scale)}px`;
  body.dataset.scale = String(scale);
}

export default function DocxPreview({ descriptor }: RendererProps) {
  const outerRef = useRef<HTMLDivElement>(null);
  const styleRef = useRef<HTMLDivElement>(null);
  const sizerRef = useRef<HTMLDivElement>(null);
  const bodyRef = useRef<HTMLDivElement>(null);
  const [error, setError] = useState<string | null>(null);
  const [loading, setLoading] = useState(true);
  const [rendered, setRendered] = useState(false);

  useEffect(() => {
    let live = true;
    setError(null);
    setLoading(true);
    setRendered(false);
    bodyRef.current?.replaceChildren();
    styleRef.current?.replaceChildren();
    if (sizerRef.current) {
      sizerRef.current.style.width = '';
      sizerRef.current.style.height = '';
    }
    (async () => {
      try {
        const bytes = await readPreviewBytes(descriptor);
        const body = bodyRef.current;
        const styles = styleRef.current;
        if (!live) return;
        if (!body || !styles || !outerRef.current || !sizerRef.current) throw new Error('DOCX render container is unavailable');
        if (bytes.byteLength === 0) throw new Error('DOCX content is empty');
        await renderAsync(bytes, body, styles, {
          className: DOCX_CLASS,
          inWrapper: true,
          breakPages: true,
          ignoreLastRenderedPageBreak: false,
          renderChanges: false,
          renderComments: false,
          // Embedded fonts and images as data: addresses; the page policy refuses blob: fonts.
          useBase64URL: true,
        });
        if (!live) return;
        replaceDocxSymbolCodes(styles, body);
        window.requestAnimationFrame(() => {
          if (live) setRendered(true);
        });
      } catch (failure) {
        if (live) setError(previewFailureText('DOCX 预览失败：', failure));
      } finally {
        if (live) setLoading(false);
      }
    })();
    return () => {
      live = false;
    };
  }, [descriptor.resourceUrl]);

  useEffect(() => {
    const outer = outerRef.current;
    const sizer = sizerRef.current;
    const body = bodyRef.current;
    if (!rendered || !outer || !sizer || !body) return;
    return watchSize(outer, () => fitDocxPages(outer, sizer, body));
  }, [rendered]);

  if (error !== null) return <PreviewError message={error} />;
  return (
    <div className="relative h-full">
      <div ref={outerRef} data-testid="docx-scroll" className="h-full overflow-auto" style={{ padding: '20px 16px', background: 'var(--surface-bg-muted)' }}>
        <div ref={styleRef} />
        <div ref={sizerRef} className="mx-auto overflow-hidden">
          <div ref={bodyRef} data-testid="docx-body" />
        </div>
      </div>
      {loading ? <PreviewLoadingOverlay message="正在加载 DOCX..." /> : null}
    </div>
  );
}
