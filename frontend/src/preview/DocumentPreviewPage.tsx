// The document preview window: one document per window, read-only. The descriptor comes
// from the core; a refresh event for this document reloads it, and the renderer is kept
// while the content address stays the same.
import OpenInNewIcon from '@mui/icons-material/OpenInNew';
import Button from '@mui/material/Button';
import { lazy, Suspense, useEffect, useState, type ComponentType } from 'react';
import { listenEvent } from '../shared/commands';
import { openExternalUrl } from '../shared/externalLinks';
import { pickText3, type UiLanguage } from '../shared/language';
import { getDocumentPreviewDescriptor, openPreviewSourceDocument, type DocumentPreviewDescriptor } from '../shared/previewClient';
import { UnavailableNotice } from '../shared/UnavailableNotice';
import { formatByteSize, PREVIEW_REFRESH_EVENT } from './previewIo';
import { PreviewError, PreviewLoading } from './PreviewViews';
import type { RendererProps } from './renderers/rendererProps';

// Each engine loads with its own renderer, so a PDF window never loads the spreadsheet reader.
const RENDERERS: Record<string, ComponentType<RendererProps>> = {
  pdf: lazy(() => import('./renderers/PdfPreview')),
  docx: lazy(() => import('./renderers/DocxPreview')),
  pptx: lazy(() => import('./renderers/PptxPreview')),
  spreadsheet: lazy(() => import('./renderers/SpreadsheetPreview')),
  markdown: lazy(() => import('./renderers/MarkdownPreview')),
  html: lazy(() => import('./renderers/HtmlPreview')),
};

export const UNSUPPORTED_PREVIEW_TYPE = 'Unsupported preview type';

function isRemote(descriptor: DocumentPreviewDescriptor): boolean {
  return descriptor.sourceKind === 'remote' && typeof descriptor.sourceUrl === 'string' && descriptor.sourceUrl !== '';
}

export function DocumentPreviewHeader({ descriptor, language, hideSourceAction }: { descriptor: DocumentPreviewDescriptor; language: UiLanguage; hideSourceAction: boolean }) {
  const headerLanguage = descriptor.uiLanguage ?? language;
  const remote = isRemote(descriptor);
  const label = remote ? pickText3(headerLanguage, '打开来源', 'Open source', 'ソースを開く') : pickText3(headerLanguage, '原文件', 'Raw', '元ファイル');
  const hidden = hideSourceAction || descriptor.hideSourceAction === true;
  const openSource = () => {
    if (remote) {
      openExternalUrl(descriptor.sourceUrl!).catch((error) => console.error('Failed to open preview source URL:', error));
    } else {
      openPreviewSourceDocument(descriptor.documentId).catch((error) => console.error('Failed to open preview source document:', error));
    }
  };
  return (
    <header className="flex shrink-0 items-center justify-between gap-3" style={{ height: 44, padding: '0 12px', borderBottom: '1px solid var(--surface-border)', background: 'var(--surface-bg)' }}>
      <div className="min-w-0">
        <div className="truncate text-sm font-medium" title={descriptor.fileName} style={{ color: 'var(--surface-text)' }}>
          {descriptor.fileName}
        </div>
        <div data-testid="preview-meta" className="uppercase" style={{ fontSize: 11, color: 'var(--surface-text-muted)' }}>
          {`${descriptor.format} | ${formatByteSize(descriptor.sizeBytes)}`}
        </div>
      </div>
      {hidden ? null : (
        <Button size="small" variant="text" startIcon={<OpenInNewIcon fontSize="small" />} onClick={openSource}>
          {label}
        </Button>
      )}
    </header>
  );
}

export function PreviewBody({ descriptor, language }: { descriptor: DocumentPreviewDescriptor; language?: UiLanguage }) {
  const Renderer = RENDERERS[descriptor.previewKind];
  if (!Renderer) return <PreviewError message={UNSUPPORTED_PREVIEW_TYPE} />;
  // The content address names the renderer: a new address starts a fresh one with fresh state.
  return (
    <Suspense fallback={<PreviewLoading message="正在加载预览..." />}>
      <Renderer key={descriptor.resourceUrl} descriptor={descriptor} language={language} />
    </Suspense>
  );
}

export function DocumentPreviewPage({ documentId, language, hideSourceAction }: { documentId: string; language: UiLanguage; hideSourceAction: boolean }) {
  const [descriptor, setDescriptor] = useState<DocumentPreviewDescriptor | null>(null);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    let current = true;
    // Each load has its number; only the newest one may write.
    let generation = 0;
    const load = () => {
      const mine = ++generation;
      getDocumentPreviewDescriptor(documentId).then(
        (value) => {
          if (current && mine === generation) setDescriptor(value);
        },
        (failure) => {
          if (current && mine === generation) setError(String(failure instanceof Error ? failure.message : failure));
        },
      );
    };
    setDescriptor(null);
    setError(null);
    load();
    let unlisten: (() => void) | null = null;
    listenEvent<unknown>(PREVIEW_REFRESH_EVENT, (event) => {
      const target = typeof event.payload === 'string' ? event.payload : '';
      if (target !== '' && target !== documentId) return;
      setError(null);
      load();
    }).then(
      (stop) => {
        if (current) unlisten = stop;
        else stop();
      },
      (failure) => console.error('Failed to listen for document preview refresh:', failure),
    );
    return () => {
      current = false;
      unlisten?.();
    };
  }, [documentId]);

  return (
    <div data-testid="document-preview-page" className="flex h-full flex-col overflow-hidden" title={descriptor?.fileName ?? 'Document preview'} style={{ background: 'var(--surface-bg)' }}>
      <UnavailableNotice language={language} />
      {descriptor ? <DocumentPreviewHeader descriptor={descriptor} language={language} hideSourceAction={hideSourceAction} /> : null}
      <div className="relative min-h-0 flex-1">
        {error !== null ? <PreviewError message={error} /> : descriptor ? <PreviewBody descriptor={descriptor} language={language} /> : <PreviewLoading message="正在加载预览..." />}
      </div>
    </div>
  );
}
