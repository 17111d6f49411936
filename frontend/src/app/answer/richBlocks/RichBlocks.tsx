// The drawn forms of chart, diagram, alignment and structure blocks. Each loads its drawing
// library on first use, shows a rendering state, and falls back to the block's source with
// a warning when drawing fails; every failure is reported as a client warning event.
import { useEffect, useId, useMemo, useRef, useState } from 'react';
import { useTheme } from '@mui/material/styles';
import Dialog from '@mui/material/Dialog';
import { errorMessageOf } from '../../../shared/errors';
import type { UiLanguage } from '../../../shared/language';
import { logClientWarnEvent } from '../../common/clientWarn';
import { parseChartOption, type AlignmentFormat } from './detect';
import { richBlockLoaders } from './loaders';

type DrawState = { kind: 'rendering' } | { kind: 'rendered' } | { kind: 'error'; message: string };

interface BlockProps {
  sessionId?: string | null;
  source: string;
  uiLanguage?: UiLanguage;
}

const errorName = (error: unknown) => (error instanceof Error && error.name ? error.name : 'unknown');
const failureText = (error: unknown, fallback: string) => (error instanceof Error ? error.message : errorMessageOf(error)) || fallback;

export function BlockFallback({ warning, source, message }: { warning: string; source: string; message?: string }) {
  return (
    <div className="my-2 rounded border border-amber-400 p-2 text-sm" data-block-fallback="">
      <div role="alert" className="mb-1 text-amber-700">
        {warning}
      </div>
      <pre className="max-h-80 overflow-auto whitespace-pre font-mono text-xs">{source}</pre>
      {message ? <div className="mt-1 text-xs opacity-70">{message}</div> : null}
    </div>
  );
}

function ViewSwitch({ showingSource, onToggle, rawName, previewName }: { showingSource: boolean; onToggle: () => void; rawName: string; previewName: string }) {
  return (
    <button type="button" className="rounded border px-2 text-xs" aria-label={showingSource ? previewName : rawName} onClick={onToggle}>
      {showingSource ? 'Preview' : 'Raw'}
    </button>
  );
}

/** Runs `draw` when its inputs change; results after a change or unmount are dropped. */
function useDraw(draw: (isCurrent: () => boolean) => Promise<void>, onFailure: (error: unknown) => string, inputs: unknown[]): DrawState {
  const [state, setState] = useState<DrawState>({ kind: 'rendering' });
  useEffect(() => {
    let current = true;
    setState({ kind: 'rendering' });
    draw(() => current).then(
      () => current && setState({ kind: 'rendered' }),
      (error: unknown) => current && setState({ kind: 'error', message: onFailure(error) }),
    );
    return () => {
      current = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, inputs);
  return state;
}

// ---- charts ------------------------------------------------------------------------------------

/** The option as applied: tooltips are drawn as canvas text, so no option text becomes page markup. */
export function safeChartOption(option: Record<string, unknown>): Record<string, unknown> {
  const tooltip = option.tooltip;
  if (tooltip === undefined) return option;
  const asRichText = (t: unknown) => (typeof t === 'object' && t !== null && !Array.isArray(t) ? { ...t, renderMode: 'richText' } : { renderMode: 'richText' });
  return { ...option, tooltip: Array.isArray(tooltip) ? tooltip.map(asRichText) : asRichText(tooltip) };
}

function ChartCanvas({ option, dark, height, minWidth, sessionId, source }: { option: Record<string, unknown>; dark: boolean; height: number; minWidth: number; sessionId?: string | null; source: string }) {
  const host = useRef<HTMLDivElement>(null);
  const cleanup = useRef<(() => void) | null>(null);
  const state = useDraw(
    async (isCurrent) => {
      const echarts = await richBlockLoaders.echarts();
      if (!isCurrent() || !host.current) return;
      const element = host.current;
      const chart = echarts.init(element, dark ? 'dark' : undefined, { renderer: 'canvas' });
      chart.setOption(safeChartOption(option), { notMerge: true });
      const resize = () => chart.resize();
      const observer = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(resize);
      observer?.observe(element);
      if (element.parentElement) observer?.observe(element.parentElement);
      window.addEventListener('resize', resize);
      requestAnimationFrame(resize);
      cleanup.current = () => {
        observer?.disconnect();
        window.removeEventListener('resize', resize);
        chart.dispose();
      };
    },
    (error) => {
      console.error('Failed to render ECharts chart:', source.length, error);
      logClientWarnEvent('chat.markdown.echarts.render_failed', { char_count: source.length, error_name: errorName(error) }, sessionId);
      return failureText(error, 'Unknown ECharts render failure.');
    },
    [option, dark],
  );
  useEffect(
    () => () => {
      cleanup.current?.();
      cleanup.current = null;
    },
    [option, dark],
  );
  if (state.kind === 'error') return <BlockFallback warning="ECharts chart could not be rendered. Showing source instead." source={source} message={state.message} />;
  return (
    <div className="relative">
      {state.kind === 'rendering' ? <div className="absolute inset-0 flex items-center justify-center text-sm">Rendering ECharts chart...</div> : null}
      <div ref={host} role="img" aria-label="ECharts chart preview" style={{ height, minWidth, visibility: state.kind === 'rendered' ? 'visible' : 'hidden' }} />
    </div>
  );
}

export function ChartBlock({ sessionId, source }: BlockProps) {
  const dark = useTheme().palette.mode === 'dark';
  const [showSource, setShowSource] = useState(false);
  const [expanded, setExpanded] = useState(false);
  const parsed = useMemo(() => parseChartOption(source), [source]);
  if (!parsed.ok) return <BlockFallback warning="ECharts chart could not be rendered. Showing source instead." source={source} message={parsed.message} />;
  return (
    <div className="my-2 rounded border p-2" data-rich-block="chart">
      <div className="flex justify-end gap-1">
        {showSource ? null : (
          <button type="button" className="rounded border px-2 text-xs" aria-label="Open larger ECharts chart preview" onClick={() => setExpanded(true)}>
            Expand
          </button>
        )}
        <ViewSwitch showingSource={showSource} onToggle={() => setShowSource((v) => !v)} rawName="Switch to raw ECharts JSON" previewName="Switch to ECharts chart preview" />
      </div>
      {showSource ? (
        <pre className="max-h-[360px] overflow-auto font-mono text-xs">{source.trim()}</pre>
      ) : (
        <ChartCanvas option={parsed.option} dark={dark} height={360} minWidth={280} sessionId={sessionId} source={source} />
      )}
      <Dialog open={expanded} onClose={() => setExpanded(false)} maxWidth={false} aria-label="Large ECharts chart preview">
        <div style={{ width: 'min(1100px, calc(100vw - 48px))' }}>
          <ChartCanvas option={parsed.option} dark={dark} height={Math.min(window.innerHeight * 0.72, 720)} minWidth={640} sessionId={sessionId} source={source} />
        </div>
      </Dialog>
    </div>
  );
}

// ---- diagrams ----------------------------------------------------------------------------------

export function diagramElementId(uniqueId: string): string {
  const cleaned = uniqueId.replace(/[^A-Za-z0-9_-]/g, '');
  return `halvet-mermaid-${cleaned === '' ? 'diagram' : cleaned}`;
}

export function DiagramBlock({ sessionId, source }: BlockProps) {
  const elementId = diagramElementId(useId());
  const [svg, setSvg] = useState('');
  const state = useDraw(
    async (isCurrent) => {
      const mermaid = await richBlockLoaders.mermaid();
      const container = document.createElement('div');
      container.setAttribute('aria-hidden', 'true');
      Object.assign(container.style, { maxHeight: '0', opacity: '0', overflow: 'hidden' });
      document.body.appendChild(container);
      try {
        const result = await mermaid.render(elementId, source, container);
        if (isCurrent()) setSvg(result.svg);
      } finally {
        container.remove();
      }
    },
    (error) => {
      const lineCount = source.split('\n').length;
      const message = failureText(error, 'Unknown Mermaid render failure.');
      console.error('Failed to render Mermaid diagram:', lineCount, message);
      logClientWarnEvent('chat.markdown.mermaid.render_failed', { char_count: source.length, error_name: errorName(error), line_count: lineCount }, sessionId);
      return message;
    },
    [source, sessionId],
  );
  if (state.kind === 'error') return <BlockFallback warning="Mermaid diagram could not be rendered. Showing source instead." source={source} message={state.message} />;
  if (state.kind === 'rendering') return <div className="my-2 rounded border p-2 text-sm">Rendering Mermaid diagram...</div>;
  // The markup comes from the diagram library in strict mode (its own sanitiser, no click handlers).
  return <div className="my-2 overflow-x-auto rounded border p-2" data-rich-block="diagram" dangerouslySetInnerHTML={{ __html: svg }} />;
}

// ---- alignments --------------------------------------------------------------------------------

export function AlignmentBlock({ sessionId, source, format }: BlockProps & { format: AlignmentFormat }) {
  const [showSource, setShowSource] = useState(false);
  const host = useRef<HTMLDivElement>(null);
  const state = useDraw(
    async (isCurrent) => {
      if (showSource) return;
      const viewer = await richBlockLoaders.alignment();
      if (!isCurrent() || !host.current) return;
      viewer.drawAlignment(host.current, format === 'fasta' ? viewer.parseFasta(source) : viewer.parseClustal(source));
    },
    (error) => {
      console.error('Failed to render biological sequence alignment:', error);
      logClientWarnEvent('chat.markdown.msa.render_failed', { char_count: source.length, error_name: errorName(error), format }, sessionId);
      return failureText(error, 'Unknown MSA render failure.');
    },
    [format, source, showSource],
  );
  if (state.kind === 'error') return <BlockFallback warning="Biological sequence viewer could not be rendered. Showing source instead." source={source} message={state.message} />;
  return (
    <div className="my-2 rounded border p-2" role="figure" aria-label={`${format.toUpperCase()} biological sequence viewer`}>
      <div className="flex justify-end">
        <ViewSwitch showingSource={showSource} onToggle={() => setShowSource((v) => !v)} rawName="Switch to raw sequence text" previewName="Switch to sequence preview" />
      </div>
      {showSource ? (
        <pre className="max-h-80 overflow-auto font-mono text-xs">{source}</pre>
      ) : (
        <div ref={host} className="overflow-auto" style={{ minHeight: 42, minWidth: 320, visibility: state.kind === 'rendered' ? 'visible' : 'hidden' }} />
      )}
    </div>
  );
}

// ---- structures --------------------------------------------------------------------------------

export const STRUCTURE_OPTIONS = {
  inline: { bondThickness: 0.8, fontSizeLarge: 8, fontSizeSmall: 5, height: 220, width: 420, padding: 18, compactDrawing: true, explicitHydrogens: false, terminalCarbons: false },
  large: { bondThickness: 1.1, fontSizeLarge: 12, fontSizeSmall: 7, height: 620, width: 920, padding: 42, compactDrawing: true, explicitHydrogens: false, terminalCarbons: false },
} as const;

const ELEMENT_COLOURS: Record<string, [string, string]> = {
  B: ['#d97706', '#f59e0b'], BR: ['#c2410c', '#fb923c'], C: ['#1f2937', '#f5f4f2'], CL: ['#0f766e', '#2dd4bf'],
  F: ['#15803d', '#22c55e'], H: ['#1f2937', '#f5f4f2'], I: ['#7e22ce', '#c084fc'], N: ['#2563eb', '#60a5fa'],
  O: ['#dc2626', '#f87171'], P: ['#c2410c', '#fb923c'], S: ['#ca8a04', '#facc15'], SI: ['#d97706', '#f59e0b'],
};

function structureThemes(): Record<string, Record<string, string>> {
  const theme = (index: 0 | 1) => ({
    ...Object.fromEntries(Object.entries(ELEMENT_COLOURS).map(([symbol, colours]) => [symbol, colours[index]])),
    BACKGROUND: 'transparent',
  });
  return { light: theme(0), dark: theme(1) };
}

function StructureDrawing({ smiles, dark, large, sessionId }: { smiles: string; dark: boolean; large: boolean; sessionId?: string | null }) {
  const target = useRef<SVGSVGElement>(null);
  const options = large ? STRUCTURE_OPTIONS.large : STRUCTURE_OPTIONS.inline;
  const state = useDraw(
    async (isCurrent) => {
      const library = await richBlockLoaders.smiles();
      if (!isCurrent() || !target.current) return;
      const svg = target.current;
      await new Promise<void>((resolve, reject) => {
        const drawer = new library.SvgDrawer({ ...options, themes: structureThemes() });
        library.parse(
          smiles,
          (tree) => {
            try {
              drawer.draw(tree, svg, dark ? 'dark' : 'light');
              resolve();
            } catch (error) {
              reject(error);
            }
          },
          reject,
        );
      });
    },
    (error) => {
      console.error('Failed to render SMILES structure:', smiles.length, error);
      logClientWarnEvent('chat.markdown.smiles.render_failed', { char_count: smiles.length, error_name: errorName(error) }, sessionId);
      return failureText(error, 'Unknown SMILES render failure.');
    },
    [smiles, dark, large],
  );
  if (state.kind === 'error') return <BlockFallback warning="SMILES structure could not be rendered. Showing source instead." source={smiles} message={state.message} />;
  return (
    <svg
      ref={target}
      role="img"
      aria-label={`SMILES structure: ${smiles}`}
      style={{ minHeight: options.height, minWidth: large ? 640 : 180, visibility: state.kind === 'rendered' ? 'visible' : 'hidden' }}
    />
  );
}

export function StructureBlock({ sessionId, source }: BlockProps) {
  const dark = useTheme().palette.mode === 'dark';
  const [showSource, setShowSource] = useState(false);
  const [expanded, setExpanded] = useState(false);
  return (
    <div className="my-2 rounded border p-2" data-rich-block="structure">
      <div className="flex justify-end">
        <ViewSwitch showingSource={showSource} onToggle={() => setShowSource((v) => !v)} rawName="Switch to raw SMILES text" previewName="Switch to SMILES structure preview" />
      </div>
      {showSource ? (
        <pre className="max-h-80 overflow-auto font-mono text-xs">{source}</pre>
      ) : (
        <button type="button" className="cursor-zoom-in" aria-label={`Open larger SMILES structure preview: ${source}`} onClick={() => setExpanded(true)}>
          <StructureDrawing smiles={source} dark={dark} large={false} sessionId={sessionId} />
        </button>
      )}
      <Dialog open={expanded} onClose={() => setExpanded(false)} maxWidth={false} aria-label={`SMILES structure preview: ${source}`}>
        {expanded ? <StructureDrawing smiles={source} dark={dark} large sessionId={sessionId} /> : null}
      </Dialog>
    </div>
  );
}
