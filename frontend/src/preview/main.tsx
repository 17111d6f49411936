// The document preview window's page (minimal until the preview page lands).
import '../shell/install';
import '@fontsource/roboto/400.css';
import '../shared/styles.css';
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';

function PreviewShell() {
  const documentId = new URLSearchParams(window.location.search).get('documentId')?.trim();
  return (
    <main className="flex h-full items-center justify-center text-sm">
      {documentId ? `Document Preview: ${documentId}` : 'Missing document preview id'}
    </main>
  );
}

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <PreviewShell />
  </StrictMode>,
);
