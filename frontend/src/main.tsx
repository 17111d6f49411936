// The main window's page. The bridge comes first so that the shell interface exists
// before any other module runs; the stored credentials are read before the first render.
import './shell/install';
import './shared/schemaConfig';
import '@fontsource/roboto/400.css';
import '@fontsource/roboto/500.css';
import './shared/styles.css';
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { loadAuthCredentials } from './app/clients/auth';
import { AppRoot } from './app/root/AppRoot';

void loadAuthCredentials().finally(() => {
  createRoot(document.getElementById('root')!).render(
    <StrictMode>
      <AppRoot />
    </StrictMode>,
  );
});
