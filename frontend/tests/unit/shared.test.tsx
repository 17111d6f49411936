import { act, render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import Markdown from 'react-markdown';
import { useState } from 'react';
import { describe, expect, it, vi } from 'vitest';
import { ConfirmDialog } from '../../src/app/common/ConfirmDialog';
import { logClientWarnEvent } from '../../src/app/common/clientWarn';
import { extractErrorMessage, guessMimeType, isEditableTarget, shortenHomePath } from '../../src/app/common/helpers';
import { AppErrorBoundary } from '../../src/shared/AppErrorBoundary';
import { openExternalUrl, rewriteSearchServiceLink } from '../../src/shared/externalLinks';
import { mathRehypePlugins, mathRemarkPlugins } from '../../src/shared/math';
import { openDocumentPreview, openRemoteDocumentPreview, parsePreviewQuery } from '../../src/shared/previewClient';
import { SEARCH_WEB_HOST } from '../../src/shared/siteSettings';
import { HalvetThemeProvider, THEME_STORAGE_KEY, useHalvetTheme } from '../../src/shared/theme';
import { installFakeBridge, flushPromises } from '../support/fakeBridge';

/** A controllable dark-scheme media query. */
function fakeColorScheme(dark: boolean) {
  const listeners = new Set<() => void>();
  const query = {
    get matches() {
      return dark;
    },
    addEventListener: (_: string, fn: () => void) => listeners.add(fn),
    removeEventListener: (_: string, fn: () => void) => listeners.delete(fn),
  };
  vi.stubGlobal('matchMedia', () => query);
  window.matchMedia = (() => query) as unknown as typeof window.matchMedia;
  return {
    set(next: boolean) {
      dark = next;
      for (const fn of [...listeners]) fn();
    },
    listeners,
  };
}

function ThemeProbe() {
  const { themeMode, resolvedTheme, setThemeMode } = useHalvetTheme();
  return (
    <div>
      <span data-testid="theme">{`${themeMode}/${resolvedTheme}`}</span>
      <button onClick={() => setThemeMode('dark')}>dark</button>
      <button onClick={() => setThemeMode('light')}>light</button>
    </div>
  );
}

const root = () => document.documentElement;

describe('theme', () => {
  it('a stored mode other than the three reads as system; choosing dark applies and stores it', async () => {
    fakeColorScheme(false);
    localStorage.setItem(THEME_STORAGE_KEY, 'blue');
    render(<HalvetThemeProvider><ThemeProbe /></HalvetThemeProvider>);
    expect(screen.getByTestId('theme').textContent).toBe('system/light');
    expect(localStorage.getItem(THEME_STORAGE_KEY)).toBe('system');
    await userEvent.click(screen.getByText('dark'));
    expect(screen.getByTestId('theme').textContent).toBe('dark/dark');
    expect(root().classList.contains('dark')).toBe(true);
    expect(root().getAttribute('data-theme')).toBe('dark');
    expect(localStorage.getItem(THEME_STORAGE_KEY)).toBe('dark');
  });

  it('system mode follows the colour scheme without reload; light mode does not', async () => {
    const scheme = fakeColorScheme(false);
    localStorage.setItem(THEME_STORAGE_KEY, 'system');
    render(<HalvetThemeProvider><ThemeProbe /></HalvetThemeProvider>);
    act(() => scheme.set(true));
    expect(screen.getByTestId('theme').textContent).toBe('system/dark');
    expect(root().getAttribute('data-theme')).toBe('dark');
    await userEvent.click(screen.getByText('light'));
    expect(scheme.listeners.size).toBe(0);
    act(() => scheme.set(false));
    act(() => scheme.set(true));
    expect(screen.getByTestId('theme').textContent).toBe('light/light');
    expect(root().classList.contains('dark')).toBe(false);
  });

  it('useHalvetTheme outside the provider fails', () => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    expect(() => render(<ThemeProbe />)).toThrow('useHalvetTheme must be used within HalvetThemeProvider');
  });
});

describe('error boundary', () => {
  it('shows the crash card with the message and logs the failure', () => {
    const logged = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    function Broken(): never {
      throw new Error('render exploded');
    }
    render(<AppErrorBoundary><Broken /></AppErrorBoundary>);
    expect(screen.getByRole('alert').textContent).toContain('Something went wrong');
    expect(screen.getByText('The UI crashed. Check the DevTools console for details and restart the app.')).toBeTruthy();
    expect(screen.getByText('render exploded').tagName).toBe('PRE');
    expect(logged.mock.calls.some((c) => c[0] === 'UI crashed:')).toBe(true);
  });
});

describe('external links', () => {
  const host = `https://${SEARCH_WEB_HOST}/app`;
  it.each([
    [`${host}#/fullText'figures?patentId=%20CN123%20`, `${host}#/fullText?patentId=CN123`],
    [`${host}#/fullText'figures/`, `${host}#/fullText/`],
    [`${host}#/fullText'figures/?x=1`, `${host}#/fullText?x=1`],
    [`${host}#/FULLTEXT'figures`, `${host}#/fullText`],
    [`${host}#/fullText'figuresX`, `${host}#/fullText'figuresX`],
    [`https://other.example/app#/fullText'figures/`, `https://other.example/app#/fullText'figures/`],
    ['not a url', 'not a url'],
  ])('%s opens as %s', (address, expected) => {
    expect(rewriteSearchServiceLink(address)).toBe(expected);
  });

  it('hands the address to the shell, falling back to a new tab', async () => {
    const opened = vi.spyOn(window, 'open').mockImplementation(() => null);
    await openExternalUrl('   ');
    expect(opened).not.toHaveBeenCalled();
    const core = installFakeBridge();
    await openExternalUrl(' mailto:a@b.example ');
    expect(core.shellCalls).toEqual([{ module: 'shell', operation: 'open', args: { path: 'mailto:a@b.example' } }]);
    core.shell.shell = async () => Promise.reject('not allowed: shell.open');
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    await openExternalUrl('https://x.example');
    expect(opened).toHaveBeenCalledWith('https://x.example', '_blank', 'noopener,noreferrer');
  });
});

describe('preview client', () => {
  it.each([
    ['?documentId=%20d1%20&uiLanguage=fr&hideSourceAction=TRUE', { view: 'document-preview', documentId: 'd1', hideSourceAction: true }],
    ['?view=document-preview&documentId=d2&uiLanguage=ja&hideSourceAction=yes', { view: 'document-preview', documentId: 'd2', uiLanguage: 'ja' }],
    ['?view=other&documentId=d3', null],
    ['?documentId=%20', null],
    ['', null],
  ])('parsePreviewQuery(%j)', (query, expected) => {
    expect(parsePreviewQuery(query)).toEqual(expected);
  });

  it('in a plain browser opens nothing; in the shell drops absent fields', async () => {
    await expect(openDocumentPreview({ path: '/a.pdf' })).resolves.toEqual({ kind: 'system_default' });
    const core = installFakeBridge().answer('open_remote_document_preview', { kind: 'preview_window', documentId: 'x', previewKind: 'pdf' });
    await openRemoteDocumentPreview({ url: 'https://h.example/a.pdf', fileName: null, hideSourceAction: true });
    expect(core.callsOf('open_remote_document_preview')).toEqual([{ url: 'https://h.example/a.pdf', hideSourceAction: true }]);
  });
});

describe('helpers', () => {
  it.each([
    ['/Users/ann/Documents/a.txt', '~/Documents/a.txt'],
    ['C:\\Users\\Ann\\Documents\\a.txt', '~\\Documents\\a.txt'],
    ['c:\\USERS\\ann', '~'],
    ['/home/ann/work', '~/work'],
    ['/opt/home/ann', '/opt/home/ann'],
    ['', ''],
  ])('shortenHomePath(%j) is %j', (path, short) => {
    expect(shortenHomePath(path)).toBe(short);
  });

  it.each([
    ['SKILL_INSTALL_FAILED: {"message": "  my-skill  ", "x": 1}', 'my-skill'],
    ['E: {not json}', 'E: {not json}'],
    ['  ', 'fallback'],
  ])('extractErrorMessage(%j) is %j', (text, expected) => {
    expect(extractErrorMessage(text, 'fallback')).toBe(expected);
  });

  it.each([
    ['C:\\pkg\\tool.SKILL', 'application/x-halvet-skill-package'],
    ['https://h.example/a/b.zip?token=1', 'application/zip'],
    ['/x/photo.JPG', 'image/jpeg'],
    ['/x/doc.pdf', undefined],
  ])('guessMimeType(%j) is %j', (path, mime) => {
    expect(guessMimeType(path)).toBe(mime);
  });

  it('recognises editable targets', () => {
    const input = document.createElement('input');
    const checkbox = Object.assign(document.createElement('input'), { type: 'checkbox' });
    expect([input, checkbox, document.createElement('textarea'), document.createElement('div'), 'x'].map(isEditableTarget)).toEqual([true, false, true, false, false]);
  });

  it('a warning event carries a 16-digit session hash and never the session id', async () => {
    const core = installFakeBridge().answer('log_client_warn_event', null);
    logClientWarnEvent('chat.markdown.mermaid.render_failed', { kind: 'mermaid' }, ' session-1 ');
    await vi.waitFor(() => expect(core.calls).toHaveLength(1));
    const fields = core.calls[0].args.fields as Record<string, unknown>;
    expect(fields.session_id_hash).toMatch(/^[0-9a-f]{16}$/);
    expect(JSON.stringify(core.calls[0].args)).not.toContain('session-1');
  });
});

describe('confirmation dialog', () => {
  function Harness({ loading }: { loading: boolean }) {
    const [open, setOpen] = useState(true);
    return (
      <ConfirmDialog open={open} loading={loading} title="Delete session?" message="This cannot be undone." cancelLabel="Cancel" confirmLabel="Delete" closeLabel="Close" onClose={() => setOpen(false)} onConfirm={() => undefined} />
    );
  }

  it('a loading dialog ignores Escape and keeps its buttons disabled', async () => {
    render(<Harness loading />);
    await userEvent.keyboard('{Escape}');
    await flushPromises();
    expect(screen.getByText('Delete session?')).toBeTruthy();
    expect((screen.getByRole('button', { name: 'Delete' }) as HTMLButtonElement).disabled).toBe(true);
    expect((screen.getByRole('button', { name: 'Cancel' }) as HTMLButtonElement).disabled).toBe(true);
  });

  it('closes on Escape when not loading', async () => {
    render(<Harness loading={false} />);
    await userEvent.keyboard('{Escape}');
    await vi.waitFor(() => expect(screen.queryByText('Delete session?')).toBeNull());
  });
});

describe('math', () => {
  it('typesets inline and display math and marks a broken formula', () => {
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const { container } = render(
      <Markdown remarkPlugins={mathRemarkPlugins} rehypePlugins={mathRehypePlugins}>
        {'Inline $a^2$ here.\n\n$$\n\\frac{1}{2}\n$$\n\n```math\nx+y\n```\n\nBroken $\\frac{1$ math.'}
      </Markdown>,
    );
    expect(container.querySelectorAll('.katex').length).toBeGreaterThanOrEqual(3);
    expect(container.querySelectorAll('.katex-display').length).toBe(2);
    const broken = container.querySelector('.katex-error') as HTMLElement;
    expect(broken.textContent).toBe('\\frac{1');
    expect(broken.getAttribute('style')).toMatch(/#cc0000|rgb\(204, 0, 0\)/);
    expect(broken.getAttribute('title')).toBeTruthy();
  });
});
