// The frame every workspace drawer slides into, and the on/off switch the drawers share.
import CloseIcon from '@mui/icons-material/Close';
import { useEffect, type ReactNode } from 'react';

export interface SidebarDrawerShellProps {
  open: boolean;
  title: string;
  subtitle?: string;
  onClose: () => void;
  /** The close button's name in the page's language. */
  closeLabel: string;
  children: ReactNode;
}

export function SidebarDrawerShell({ open, title, subtitle, onClose, closeLabel, children }: SidebarDrawerShellProps) {
  const closeOnBlank = (event: React.MouseEvent) => {
    if (open && event.target === event.currentTarget) onClose();
  };
  // Escape closes the open drawer; a dialog, menu or list open above it takes the key first.
  useEffect(() => {
    if (!open) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== 'Escape' || event.defaultPrevented) return;
      if (document.querySelector('[role="dialog"], [role="alertdialog"], [role="menu"], [role="listbox"]')) return;
      onClose();
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, [open, onClose]);
  return (
    <>
      <div
        className="fixed inset-0 z-40 bg-black/40 transition-opacity duration-200"
        style={{ opacity: open ? 1 : 0, pointerEvents: open ? 'auto' : 'none' }}
        onClick={closeOnBlank}
        data-testid="drawer-backdrop"
      />
      <div
        className="fixed inset-0 z-50 flex justify-end"
        style={{ pointerEvents: open ? 'auto' : 'none' }}
        aria-hidden={open ? undefined : true}
        onClick={closeOnBlank}
      >
        <section
          className="flex h-full flex-col border-l"
          style={{
            width: 'min(900px, 100vw)',
            background: 'var(--surface-bg)',
            borderColor: 'var(--surface-border)',
            transform: open ? 'translateX(0)' : 'translateX(100%)',
            transition: open ? 'transform 300ms ease-out' : 'transform 200ms ease-in',
          }}
          aria-label={title}
          data-testid="drawer-slot"
        >
          <header className="flex items-start gap-2 border-b px-4 py-3" style={{ borderColor: 'var(--surface-border)' }}>
            <div className="min-w-0 flex-1">
              <h2 className="m-0 truncate text-base font-semibold">{title}</h2>
              {subtitle ? <div className="truncate text-xs" style={{ color: 'var(--surface-text-muted)' }}>{subtitle}</div> : null}
            </div>
            <button type="button" aria-label={closeLabel} title={closeLabel} onClick={onClose}>
              <CloseIcon fontSize="small" />
            </button>
          </header>
          <div className="min-h-0 flex-1">{children}</div>
        </section>
      </div>
    </>
  );
}

export interface SidebarToggleProps {
  checked: boolean;
  onChange: () => void;
  disabled?: boolean;
  ariaLabel?: string;
}

export function SidebarToggle({ checked, onChange, disabled = false, ariaLabel }: SidebarToggleProps) {
  return (
    <button
      type="button"
      aria-pressed={checked}
      aria-label={ariaLabel}
      disabled={disabled}
      onClick={disabled ? undefined : onChange}
      className="relative inline-block h-5 w-9 shrink-0 rounded-full border transition-colors"
      style={{
        background: checked ? 'color-mix(in srgb, var(--brand-base) 80%, transparent)' : 'var(--surface-bg-muted, #e5e7eb)',
        borderColor: checked ? 'color-mix(in srgb, var(--brand-base) 70%, transparent)' : 'var(--surface-border)',
        opacity: disabled ? 0.5 : 1,
        cursor: disabled ? 'not-allowed' : 'pointer',
      }}
    >
      <span
        className="absolute left-px top-px h-4 w-4 rounded-full bg-white transition-transform"
        style={{ transform: checked ? 'translateX(16px)' : 'translateX(0)' }}
      />
    </button>
  );
}
