// The document-preview client: the four preview commands and the page address parser.
import { invokeCommand, isDesktopRuntime } from './commands';
import { isUiLanguage, type UiLanguage } from './language';

export type PreviewOpenResult =
  | { kind: 'system_default' }
  | { kind: 'preview_window'; documentId: string; previewKind: string };

export interface OpenDocumentPreviewArgs {
  path: string;
  baseDir?: string;
  baseDirs?: string[];
  baseRefs?: unknown[];
  sessionId?: string;
}

export interface RemotePreviewRequest {
  url: string;
  fileName?: string | null;
  format?: string | null;
  uiLanguage?: string | null;
  hideSourceAction?: boolean | null;
}

export interface PreviewPageAddress {
  view: 'document-preview';
  documentId: string;
  uiLanguage?: UiLanguage;
  hideSourceAction?: true;
}

export interface DocumentPreviewDescriptor {
  documentId: string;
  fileName: string;
  previewKind: string;
  format: string;
  mime: string;
  sizeBytes: number;
  updatedAt: number;
  resourceUrl: string;
  sourceKind: 'local' | 'remote';
  sourceUrl?: string;
  uiLanguage?: UiLanguage;
  hideSourceAction?: boolean;
}

export async function openDocumentPreview(args: OpenDocumentPreviewArgs): Promise<PreviewOpenResult> {
  if (!isDesktopRuntime()) return { kind: 'system_default' };
  return invokeCommand<PreviewOpenResult>('open_document_preview', { ...args });
}

export async function openRemoteDocumentPreview(request: RemotePreviewRequest): Promise<PreviewOpenResult> {
  if (!isDesktopRuntime()) return { kind: 'system_default' };
  const args = Object.fromEntries(Object.entries(request).filter(([, v]) => v !== undefined && v !== null));
  return invokeCommand<PreviewOpenResult>('open_remote_document_preview', args);
}

export function getDocumentPreviewDescriptor(documentId: string): Promise<DocumentPreviewDescriptor> {
  return invokeCommand<DocumentPreviewDescriptor>('get_document_preview_descriptor', { documentId });
}

export async function openPreviewSourceDocument(documentId: string): Promise<void> {
  await invokeCommand('open_preview_source_document', { documentId });
}

/** The preview page's address (by default the current one), or null when it names no document. */
export function parsePreviewQuery(query: string = typeof window === 'undefined' ? '' : window.location.search): PreviewPageAddress | null {
  const params = new URLSearchParams(query);
  const view = params.get('view');
  if (view !== null && view !== 'document-preview') return null;
  const documentId = (params.get('documentId') ?? '').trim();
  if (documentId === '') return null;
  const address: PreviewPageAddress = { view: 'document-preview', documentId };
  const language = (params.get('uiLanguage') ?? '').trim();
  if (isUiLanguage(language)) address.uiLanguage = language;
  const hide = (params.get('hideSourceAction') ?? '').trim().toLowerCase();
  if (hide === '1' || hide === 'true') address.hideSourceAction = true;
  return address;
}
