// The preview page's common views: loading, error and the renderers' toolbar.
import Alert from '@mui/material/Alert';
import Button from '@mui/material/Button';
import CircularProgress from '@mui/material/CircularProgress';
import Tooltip from '@mui/material/Tooltip';
import type { CSSProperties, ReactNode } from 'react';

export function PreviewLoading({ message, style }: { message?: string; style?: CSSProperties }) {
  return (
    <div
      data-testid="preview-loading"
      className="flex h-full w-full flex-col items-center justify-center gap-3 text-xs"
      style={{ color: 'var(--surface-text-muted)', ...style }}
    >
      <CircularProgress size={22} />
      {message ? <span>{message}</span> : null}
    </div>
  );
}

/** A loading view laid over its renderer's area. */
export function PreviewLoadingOverlay({ message, opaque }: { message: string; opaque?: boolean }) {
  return (
    <div className="absolute inset-0 z-10" style={{ background: opaque ? 'var(--surface-bg-muted)' : 'color-mix(in srgb, var(--surface-bg) 80%, transparent)' }}>
      <PreviewLoading message={message} />
    </div>
  );
}

export function PreviewError({ message }: { message: string }) {
  return (
    <div data-testid="preview-error" className="h-full w-full overflow-auto p-6" style={{ background: 'var(--surface-bg-muted)' }}>
      <Alert severity="error" className="mx-auto w-full" style={{ maxWidth: 760, whiteSpace: 'pre-wrap', wordBreak: 'break-word' }}>
        {message}
      </Alert>
    </div>
  );
}

export function PreviewToolbarButton({ title, disabled, onClick, icon }: { title: string; disabled?: boolean; onClick: () => void; icon: ReactNode }) {
  return (
    <Tooltip title={title}>
      {/* The wrapper keeps the tooltip on a disabled button. */}
      <span>
        <Button size="small" variant="outlined" aria-label={title} disabled={disabled} onClick={onClick} style={{ minWidth: 34, paddingLeft: 8, paddingRight: 8 }}>
          {icon}
        </Button>
      </span>
    </Tooltip>
  );
}

export function PreviewToolbar({ children }: { children: ReactNode }) {
  return (
    <div className="flex shrink-0 items-center justify-center gap-2" style={{ height: 44, borderBottom: '1px solid var(--surface-border)', background: 'var(--surface-bg)' }}>
      {children}
    </div>
  );
}
