// The colour theme: light, dark or the system's, kept in page storage, applied to the
// document (class "dark" and data-theme on the root element) and to the component kit.
import CssBaseline from '@mui/material/CssBaseline';
import { StyledEngineProvider, ThemeProvider, createTheme, type Theme } from '@mui/material/styles';
import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from 'react';

export type ThemeMode = 'system' | 'light' | 'dark';
export type ResolvedTheme = 'light' | 'dark';
export const THEME_STORAGE_KEY = 'halvet.theme.mode';
export const DARK_SCHEME_QUERY = '(prefers-color-scheme: dark)';

export interface HalvetThemeContextValue {
  themeMode: ThemeMode;
  resolvedTheme: ResolvedTheme;
  setThemeMode: (mode: ThemeMode) => void;
}

const ThemeContext = createContext<HalvetThemeContextValue | null>(null);

export function isThemeMode(value: unknown): value is ThemeMode {
  return value === 'system' || value === 'light' || value === 'dark';
}

/** The stored mode; anything else, or storage that cannot be read, is "system". */
export function readStoredThemeMode(): ThemeMode {
  try {
    const stored = localStorage.getItem(THEME_STORAGE_KEY);
    return isThemeMode(stored) ? stored : 'system';
  } catch {
    return 'system';
  }
}

function systemPrefersDark(): boolean {
  return typeof window !== 'undefined' && typeof window.matchMedia === 'function' && window.matchMedia(DARK_SCHEME_QUERY).matches;
}

export function resolveTheme(mode: ThemeMode): ResolvedTheme {
  if (mode !== 'system') return mode;
  return systemPrefersDark() ? 'dark' : 'light';
}

function applyToDocument(theme: ResolvedTheme): void {
  const root = document.documentElement;
  root.classList.toggle('dark', theme === 'dark');
  root.setAttribute('data-theme', theme);
}

const PALETTE = {
  light: {
    primary: '#0764E9', success: '#1D8820', warning: '#dc7c08', error: '#d11a32', info: '#0764E9',
    background: '#fff', paper: '#fafbfc', text: '#020a1a', muted: '#6b6b6b', divider: '#e8e6e3',
  },
  dark: {
    primary: '#ffffff', success: '#6bbf4f', warning: '#e8b26d', error: '#ff6b6b', info: '#e8956d',
    background: '#1a1a1a', paper: '#1b1f27', text: '#f5f4f2', muted: '#999', divider: '#333',
  },
} as const;

/** The component kit's theme for a resolved theme. */
export function buildKitTheme(resolved: ResolvedTheme): Theme {
  const p = PALETTE[resolved];
  const surface = { background: 'var(--surface-bg)', color: 'var(--surface-text)', border: '1px solid var(--surface-border)' };
  return createTheme({
    palette: {
      mode: resolved,
      primary: { main: p.primary },
      secondary: { main: p.success },
      success: { main: p.success },
      warning: { main: p.warning },
      error: { main: p.error },
      info: { main: p.info },
      background: { default: p.background, paper: p.paper },
      text: { primary: p.text, secondary: p.muted },
      divider: p.divider,
    },
    typography: {
      fontFamily: 'var(--font-sans)',
      fontSize: 14,
      body1: { fontSize: '0.875rem', lineHeight: 1.5 },
      body2: { fontSize: '0.75rem', lineHeight: 1.5 },
      button: { fontSize: '0.875rem', lineHeight: 1.5, textTransform: 'none' },
    },
    shape: { borderRadius: 8 },
    components: {
      MuiSvgIcon: { styleOverrides: { root: { fontSize: 'inherit' } } },
      MuiIconButton: { styleOverrides: { root: { color: 'inherit' } } },
      MuiPaper: { styleOverrides: { root: { backgroundImage: 'none' } } },
      MuiMenuItem: {
        styleOverrides: {
          root: {
            fontSize: '0.875rem',
            color: 'var(--surface-text)',
            '&:hover': { background: 'var(--surface-bg-hover)' },
            '&.Mui-selected, &.Mui-selected:hover': { background: 'var(--surface-bg-selected)' },
          },
        },
      },
      MuiListItemText: { styleOverrides: { primary: { fontSize: '0.875rem' } } },
      MuiTextField: { defaultProps: { slotProps: { inputLabel: { shrink: true } } } },
      MuiInputLabel: {
        styleOverrides: {
          root: { position: 'static', transform: 'none', fontSize: '0.75rem', fontWeight: 500, color: 'var(--surface-text-muted)', marginBottom: 8 },
        },
      },
      MuiOutlinedInput: {
        styleOverrides: {
          root: {
            fontSize: '0.875rem',
            color: 'var(--surface-text)',
            background: 'var(--surface-bg)',
            '& .MuiOutlinedInput-notchedOutline': { borderColor: 'var(--surface-border)' },
            '&:hover .MuiOutlinedInput-notchedOutline': { borderColor: 'var(--surface-border-strong)' },
            '&.Mui-focused .MuiOutlinedInput-notchedOutline': { borderColor: 'var(--surface-ring)' },
            '& legend': { display: 'none' },
            '& fieldset': { top: 0 },
          },
        },
      },
      MuiFormLabel: { styleOverrides: { root: { fontSize: '0.75rem', lineHeight: 1.5 } } },
      MuiFormControlLabel: { styleOverrides: { label: { fontSize: '0.875rem', lineHeight: 1.5 } } },
      MuiButton: {
        styleOverrides: {
          root: { fontSize: '0.875rem', textTransform: 'none' },
          sizeSmall: { fontSize: '0.75rem' },
        },
        variants: [
          {
            props: { variant: 'contained', color: 'primary' },
            style: { background: 'var(--brand-base)', color: 'var(--brand-content)', '&:hover': { background: 'var(--brand-hover)' } },
          },
          { props: { variant: 'outlined' }, style: { borderColor: 'var(--app-border)' } },
        ],
      },
      MuiPopover: { styleOverrides: { paper: { ...surface, boxShadow: 'var(--surface-shadow)' } } },
      MuiMenu: { styleOverrides: { paper: { ...surface, boxShadow: 'var(--surface-shadow)' } } },
      MuiDialog: { styleOverrides: { paper: { ...surface, boxShadow: 'var(--surface-shadow-strong)' } } },
    },
  });
}

export function HalvetThemeProvider({ children }: { children: ReactNode }) {
  const [themeMode, setMode] = useState<ThemeMode>(readStoredThemeMode);
  const [resolvedTheme, setResolved] = useState<ResolvedTheme>(() => resolveTheme(themeMode));

  useEffect(() => {
    try {
      localStorage.setItem(THEME_STORAGE_KEY, themeMode);
    } catch (error) {
      console.error('Failed to persist theme mode:', error);
    }
    const apply = () => {
      const next = resolveTheme(themeMode);
      applyToDocument(next);
      setResolved(next);
    };
    apply();
    if (themeMode !== 'system' || typeof window.matchMedia !== 'function') return;
    const query = window.matchMedia(DARK_SCHEME_QUERY);
    query.addEventListener('change', apply);
    return () => query.removeEventListener('change', apply);
  }, [themeMode]);

  const setThemeMode = useCallback((mode: ThemeMode) => setMode(isThemeMode(mode) ? mode : 'system'), []);
  const kitTheme = useMemo(() => buildKitTheme(resolvedTheme), [resolvedTheme]);
  const value = useMemo(() => ({ themeMode, resolvedTheme, setThemeMode }), [themeMode, resolvedTheme, setThemeMode]);

  return (
    <ThemeContext.Provider value={value}>
      <StyledEngineProvider injectFirst>
        <ThemeProvider theme={kitTheme}>
          <CssBaseline />
          {children}
        </ThemeProvider>
      </StyledEngineProvider>
    </ThemeContext.Provider>
  );
}

export function useHalvetTheme(): HalvetThemeContextValue {
  const value = useContext(ThemeContext);
  if (!value) throw new Error('useHalvetTheme must be used within HalvetThemeProvider');
  return value;
}
