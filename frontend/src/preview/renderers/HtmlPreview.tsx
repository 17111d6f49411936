// HTML: the page's text in a frame that may run nothing, reach nothing and navigate nothing.
import { useEffect, useState } from 'react';
import type { RendererProps } from '../DocumentPreviewPage';
import { previewFailureText, readPreviewText } from '../previewIo';
import { PreviewError, PreviewLoading } from '../PreviewViews';
import { withBaseElement } from './textSources';

export default function HtmlPreview({ descriptor }: RendererProps) {
  const [html, setHtml] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const { sourceUrl } = descriptor;

  useEffect(() => {
    let live = true;
    setHtml(null);
    setError(null);
    readPreviewText(descriptor).then(
      (text) => live && setHtml(withBaseElement(text, sourceUrl)),
      (failure) => live && setError(previewFailureText('HTML 预览失败：', failure)),
    );
    return () => {
      live = false;
    };
  }, [descriptor.resourceUrl, sourceUrl]);

  if (error !== null) return <PreviewError message={error} />;
  if (html === null) return <PreviewLoading message="正在加载 HTML..." />;
  // An empty sandbox: no scripts, forms, pop-ups, origin or top navigation.
  return <iframe data-testid="html-frame" title={descriptor.fileName} sandbox="" srcDoc={html} className="block h-full w-full border-0" style={{ background: '#ffffff' }} />;
}
