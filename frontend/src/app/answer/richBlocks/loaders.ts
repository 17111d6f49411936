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
    smiles ??= import('smiles-drawer').then((m) => ((m as { default?: unknown }).default ?? m) as SmilesDrawerModule);
    return smiles;
  },
  alignment(): Promise<AlignmentModule> {
    alignment ??= forgetOnFailure(() => import('./alignmentViewer'), () => (alignment = null));
    return alignment;
  },
};
