// The main window's page. The bridge comes first so that the shell interface exists
// before any other module runs.
import './shell/install';
import '@fontsource/roboto/400.css';
import '@fontsource/roboto/500.css';
import './shared/styles.css';
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { MainShell } from './app/MainShell';
import { AppErrorBoundary } from './shared/AppErrorBoundary';
import { HalvetThemeProvider } from './shared/theme';

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <AppErrorBoundary>
      <HalvetThemeProvider>
        <MainShell />
      </HalvetThemeProvider>
    </AppErrorBoundary>
  </StrictMode>,
);
