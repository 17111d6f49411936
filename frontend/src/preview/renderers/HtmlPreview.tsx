// HTML: the page's text in a frame that may run nothing, reach nothing and navigate nothing.
// Its remote pictures wait, as in the chat view, for the user's "Show image".
import { useEffect, useRef, useState } from 'react';
import {
  prepareHtmlWithRemoteImages,
  revealKnownImages,
  wireRemoteImageButtons,
  type PreparedHtmlDocument,
} from '../../app/answer/localFiles/remoteHtmlImages';
import type { RendererProps } from './rendererProps';
import { previewFailureText, readPreviewText } from '../previewIo';
import { PreviewError, PreviewLoading } from '../PreviewViews';
import { withBaseElement } from './textSources';

export default function HtmlPreview({ descriptor, language = 'en' }: RendererProps) {
  const [prepared, setPrepared] = useState<PreparedHtmlDocument | null>(null);
  const [error, setError] = useState<string | null>(null);
  const frame = useRef<HTMLIFrameElement | null>(null);
  const unwire = useRef<(() => void) | null>(null);
  const { sourceUrl } = descriptor;
  const uiLanguage = descriptor.uiLanguage ?? language;

  useEffect(() => {
    let live = true;
    setPrepared(null);
    setError(null);
    readPreviewText(descriptor).then(
      (text) => {
        if (!live) return;
        const cleaned = prepareHtmlWithRemoteImages(text, uiLanguage, sourceUrl);
        setPrepared({ ...cleaned, html: withBaseElement(cleaned.html, sourceUrl) });
      },
      (failure) => live && setError(previewFailureText('HTML 预览失败：', failure)),
    );
    return () => {
      live = false;
    };
  }, [descriptor.resourceUrl, sourceUrl, uiLanguage]);

  useEffect(() => () => unwire.current?.(), []);

  // The frame keeps its own origin closed to scripts: "allow-same-origin" only lets this page
  // reach the frame's document to wire its buttons and fill in fetched pictures.
  const onLoad = () => {
    unwire.current?.();
    unwire.current = null;
    const doc = frame.current?.contentDocument;
    if (!doc || !prepared) return;
    revealKnownImages(doc, prepared.images);
    unwire.current = wireRemoteImageButtons(doc, prepared.images);
  };

  if (error !== null) return <PreviewError message={error} />;
  if (prepared === null) return <PreviewLoading message="正在加载 HTML..." />;
  // No scripts, forms, pop-ups or top navigation; the text holds no active part either.
  return (
    <iframe
      ref={frame}
      data-testid="html-frame"
      title={descriptor.fileName}
      sandbox="allow-same-origin"
      srcDoc={prepared.html}
      onLoad={onLoad}
      className="block h-full w-full border-0"
      style={{ background: '#ffffff' }}
    />
  );
}
