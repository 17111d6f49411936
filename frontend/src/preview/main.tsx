// The document preview window's page.
import '../shell/install';
import '@fontsource/roboto/400.css';
import '@fontsource/roboto/500.css';
import '../shared/styles.css';
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { AppErrorBoundary } from '../shared/AppErrorBoundary';
import { normalizeUiLanguage } from '../shared/language';
import { parsePreviewQuery } from '../shared/previewClient';
import { HalvetThemeProvider } from '../shared/theme';
import { DocumentPreviewPage } from './DocumentPreviewPage';

function PreviewRoot() {
  const address = parsePreviewQuery();
  if (!address) {
    return (
      <main className="flex h-full items-center justify-center text-sm" style={{ background: 'var(--surface-bg)', color: 'var(--surface-text-muted)' }}>
        Missing document preview id
      </main>
    );
  }
  const language = address.uiLanguage ?? normalizeUiLanguage(typeof navigator === 'undefined' ? 'en' : navigator.language || 'en');
  return <DocumentPreviewPage documentId={address.documentId} language={language} hideSourceAction={address.hideSourceAction === true} />;
}

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <AppErrorBoundary>
      <HalvetThemeProvider>
        <PreviewRoot />
      </HalvetThemeProvider>
    </AppErrorBoundary>
  </StrictMode>,
);
