// The main window's root: the application-wide providers in their order (error boundary,
// theme, sign-in, sidebar collapse, global shortcut, chat title) around the main view.
import { useEffect, type ReactNode } from 'react';
import { AppErrorBoundary } from '../../shared/AppErrorBoundary';
import { HalvetThemeProvider } from '../../shared/theme';
import { SignInProvider } from '../auth/SignInProvider';
import type { SignInFlow } from '../auth/signInFlow';
import type { ChatController } from '../chat/ChatController';
import { startTelemetry } from '../clients/telemetry';
import { useDeepLinkIntake } from '../deepLinks';
import { GlobalShortcutProvider } from '../prefs/globalShortcut';
import { ChatTitleBarProvider, SidebarCollapseProvider } from './contexts';
import { MainApp } from './MainApp';

function DeepLinkIntake({ children }: { children: ReactNode }) {
  useDeepLinkIntake();
  return <>{children}</>;
}

export interface AppRootProps {
  controller?: ChatController;
  signInFlow?: SignInFlow;
}

export function AppRoot({ controller, signInFlow }: AppRootProps) {
  useEffect(() => {
    void startTelemetry();
  }, []);
  return (
    <AppErrorBoundary>
      <HalvetThemeProvider>
        <SignInProvider flow={signInFlow}>
          <DeepLinkIntake>
            <SidebarCollapseProvider>
              <GlobalShortcutProvider>
                <ChatTitleBarProvider>
                  <MainApp controller={controller} />
                </ChatTitleBarProvider>
              </GlobalShortcutProvider>
            </SidebarCollapseProvider>
          </DeepLinkIntake>
        </SignInProvider>
      </HalvetThemeProvider>
    </AppErrorBoundary>
  );
}
