// The boundary at the root of both pages: a crash below it shows a card until reload.
import { Component, type ErrorInfo, type ReactNode } from 'react';

interface State {
  crashed: boolean;
  error: unknown;
}

export class AppErrorBoundary extends Component<{ children: ReactNode }, State> {
  override state: State = { crashed: false, error: undefined };

  static getDerivedStateFromError(error: unknown): State {
    return { crashed: true, error };
  }

  override componentDidCatch(error: unknown, info: ErrorInfo): void {
    console.error('UI crashed:', error, info.componentStack);
  }

  override render(): ReactNode {
    if (!this.state.crashed) return this.props.children;
    const { error } = this.state;
    const message = error instanceof Error ? error.message : error === undefined || error === null ? '' : String(error);
    return (
      <div role="alert" style={{ position: 'fixed', inset: 0, display: 'flex', alignItems: 'center', justifyContent: 'center', padding: 16 }}>
        <div
          style={{
            maxWidth: '36rem',
            width: '100%',
            borderRadius: 16,
            border: '1px solid var(--surface-border, #e6e2dd)',
            padding: 24,
            display: 'flex',
            flexDirection: 'column',
            gap: 12,
            background: 'var(--surface-bg, #fff)',
            color: 'var(--surface-text, #020a1a)',
          }}
        >
          <h1 style={{ margin: 0, fontSize: '1.125rem', fontWeight: 600 }}>Something went wrong</h1>
          <p style={{ margin: 0 }}>The UI crashed. Check the DevTools console for details and restart the app.</p>
          {message !== '' && (
            <pre style={{ margin: 0, fontSize: '0.75rem', whiteSpace: 'pre-wrap', wordBreak: 'break-word', maxHeight: '12rem', overflow: 'auto' }}>
              {message}
            </pre>
          )}
        </div>
      </div>
    );
  }
}
