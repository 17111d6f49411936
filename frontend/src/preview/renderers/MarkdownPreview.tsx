// Markdown: GitHub-flavoured with TeX math; raw HTML stays text; downloaded documents have
// their relative images rebased, and links open outside the window, never in it. A remote
// picture is the chat view's placeholder until the user asks for it.
import { useEffect, useMemo, useState, type MouseEvent } from 'react';
import ReactMarkdown, { type Components } from 'react-markdown';
import { MarkdownImage } from '../../app/answer/localFiles/LocalFiles';
import type { UiLanguage } from '../../shared/language';
import remarkGfm from 'remark-gfm';
import { openExternalUrl } from '../../shared/externalLinks';
import { mathRehypePlugins, mathRemarkPlugins } from '../../shared/math';
import type { RendererProps } from './rendererProps';
import { previewFailureText, readPreviewText } from '../previewIo';
import { PreviewError, PreviewLoadingOverlay } from '../PreviewViews';
import { markdownLinkTarget, prepareMarkdownSource } from './textSources';

const remarkPlugins = [remarkGfm, ...mathRemarkPlugins];

/** The http(s) address of a picture target (a protocol-relative one taken as https), or null. */
function remotePictureAddress(src: unknown): string | null {
  if (typeof src !== 'string') return null;
  const trimmed = src.trim();
  if (trimmed.startsWith('//')) return `https:${trimmed}`;
  return /^https?:/i.test(trimmed) ? trimmed : null;
}

/** An http(s) picture goes through the placeholder and the core; any other keeps its element. */
function previewImageComponents(uiLanguage: UiLanguage): Components {
  return {
    img: ({ src, alt, title }) => {
      const remote = remotePictureAddress(src);
      return remote ? <MarkdownImage src={remote} alt={alt} title={title} uiLanguage={uiLanguage} /> : <img src={src} alt={alt} title={title} />;
    },
  };
}

export default function MarkdownPreview({ descriptor, language = 'en' }: RendererProps) {
  const [text, setText] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [loading, setLoading] = useState(true);
  const { sourceUrl } = descriptor;
  const uiLanguage = descriptor.uiLanguage ?? language;
  const components = useMemo(() => previewImageComponents(uiLanguage), [uiLanguage]);

  useEffect(() => {
    let live = true;
    setError(null);
    setText(null);
    setLoading(true);
    readPreviewText(descriptor).then(
      (value) => {
        if (!live) return;
        setText(value);
        setLoading(false);
      },
      (failure) => {
        if (!live) return;
        setError(previewFailureText('Markdown 预览失败：', failure));
        setLoading(false);
      },
    );
    return () => {
      live = false;
    };
  }, [descriptor.resourceUrl]);

  // Prepared once per loaded text, not on every redraw.
  const prepared = useMemo(() => (text === null ? '' : prepareMarkdownSource(text, sourceUrl)), [text, sourceUrl]);

  const onClick = (event: MouseEvent<HTMLDivElement>) => {
    const area = event.currentTarget;
    const link = (event.target as Element | null)?.closest?.('a[href]');
    if (!link || !area.contains(link)) return;
    const target = markdownLinkTarget(link.getAttribute('href') ?? '', sourceUrl);
    if (target === 'anchor') return;
    // Nothing the page can show in place: an accepted address opens outside, anything else not at all.
    event.preventDefault();
    event.stopPropagation();
    if (target !== null) openExternalUrl(target).catch((failure) => console.error('Failed to open Markdown preview link:', failure));
  };

  if (error !== null) return <PreviewError message={error} />;
  return (
    <div className="relative h-full">
      <div data-testid="markdown-scroll" className="h-full overflow-auto" style={{ padding: '20px 24px', background: 'var(--surface-bg)' }} onClick={onClick}>
        <div className="preview-markdown mx-auto" style={{ maxWidth: 1024 }}>
          <ReactMarkdown remarkPlugins={remarkPlugins} rehypePlugins={mathRehypePlugins} components={components}>
            {prepared}
          </ReactMarkdown>
        </div>
      </div>
      {loading ? <PreviewLoadingOverlay message="正在加载 Markdown..." /> : null}
    </div>
  );
}
