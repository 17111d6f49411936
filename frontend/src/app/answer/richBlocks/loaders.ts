// The drawing libraries of the answer blocks, each loaded on first use in its own chunk. A
// loaded library stays for the page's lifetime; a failed chart or alignment load is
// forgotten so that the next block tries again.

type EchartsModule = typeof import('echarts');
type MermaidModule = typeof import('mermaid').default;
type AlignmentModule = typeof import('./alignmentViewer');

export interface SmilesDrawerModule {
  SvgDrawer: new (options: Record<string, unknown>) => { draw: (tree: unknown, target: SVGElement, theme: string) => void };
  parse: (smiles: string, onSuccess: (tree: unknown) => void, onError: (error: unknown) => void) => void;
}

const hasSvgDrawer = (value: unknown): value is SmilesDrawerModule =>
  (typeof value === 'object' || typeof value === 'function') && value !== null && typeof (value as { SvgDrawer?: unknown }).SvgDrawer === 'function';

/**
 * The library out of its loaded module. The package's browser bundle is a script that exports
 * nothing and sets `window.SmilesDrawer`; a module build exports it as its default.
 */
export function smilesLibraryOf(module: unknown, global: unknown): SmilesDrawerModule {
  const exported = (module as { default?: unknown } | null)?.default ?? module;
  if (hasSvgDrawer(exported)) return exported;
  const fromGlobal = (global as { SmilesDrawer?: unknown } | null)?.SmilesDrawer;
  if (hasSvgDrawer(fromGlobal)) return fromGlobal;
  throw new Error('The SMILES drawing library did not provide SvgDrawer');
}

let echarts: Promise<EchartsModule> | null = null;
let mermaid: Promise<MermaidModule> | null = null;
let smiles: Promise<SmilesDrawerModule> | null = null;
let alignment: Promise<AlignmentModule> | null = null;

function forgetOnFailure<T>(load: () => Promise<T>, clear: () => void): Promise<T> {
  return load().catch((error: unknown) => {
    clear();
    throw error;
  });
}

/** The loaders; tests replace members to simulate a library that cannot load. */
export const richBlockLoaders = {
  echarts(): Promise<EchartsModule> {
    echarts ??= forgetOnFailure(() => import('echarts'), () => (echarts = null));
    return echarts;
  },
  mermaid(): Promise<MermaidModule> {
    mermaid ??= import('mermaid').then((m) => {
      m.default.initialize({ securityLevel: 'strict', startOnLoad: false, suppressErrorRendering: true });
      return m.default;
    });
    return mermaid;
  },
  smiles(): Promise<SmilesDrawerModule> {
    smiles ??= import('smiles-drawer').then((m) => smilesLibraryOf(m, globalThis));
    return smiles;
  },
  alignment(): Promise<AlignmentModule> {
    alignment ??= forgetOnFailure(() => import('./alignmentViewer'), () => (alignment = null));
    return alignment;
  },
};
