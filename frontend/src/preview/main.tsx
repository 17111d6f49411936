// The document preview window's page (minimal until the preview page lands).
import '../shell/install';
import '@fontsource/roboto/400.css';
import '../shared/styles.css';
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { AppErrorBoundary } from '../shared/AppErrorBoundary';
import { parsePreviewQuery } from '../shared/previewClient';
import { HalvetThemeProvider } from '../shared/theme';

function PreviewShell() {
  const address = parsePreviewQuery();
  return (
    <main className="flex h-full items-center justify-center text-sm" style={{ background: 'var(--surface-bg)', color: 'var(--surface-text-muted)' }}>
      {address ? `Document Preview: ${address.documentId}` : 'Missing document preview id'}
    </main>
  );
}

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <AppErrorBoundary>
      <HalvetThemeProvider>
        <PreviewShell />
      </HalvetThemeProvider>
    </AppErrorBoundary>
  </StrictMode>,
);
