// Spreadsheets (XLSX, XLSM, XLS, ODS, CSV): every sheet read into a bounded grid model and
// shown in the read-only grid with sheet tabs.
import { read } from '@e965/xlsx';
import { useEffect, useRef, useState } from 'react';
import type { RendererProps } from './rendererProps';
import { previewFailureText, readPreviewBytes } from '../previewIo';
import { PreviewError, PreviewLoadingOverlay } from '../PreviewViews';
import { SheetGrid } from './SheetGrid';
import { convertWorkbook, type PreviewSheet } from './sheetModel';

// Dense sheets, and neither formulas nor rich-text HTML: the grid shows display texts only.
const READ_OPTIONS = { dense: true, cellHTML: false, cellFormula: false } as const;

export function readWorkbook(bytes: Uint8Array, format: string): PreviewSheet[] {
  const book = format === 'csv' ? read(new TextDecoder('utf-8').decode(bytes), { type: 'string', ...READ_OPTIONS }) : read(bytes, { type: 'array', cellDates: true, ...READ_OPTIONS });
  return convertWorkbook(book);
}

function gridSize(host: HTMLElement): { width: number; height: number } {
  return { width: host.clientWidth || window.innerWidth, height: host.clientHeight || window.innerHeight - 88 };
}

export default function SpreadsheetPreview({ descriptor }: RendererProps) {
  const hostRef = useRef<HTMLDivElement>(null);
  const [sheets, setSheets] = useState<PreviewSheet[] | null>(null);
  const [size, setSize] = useState({ width: 0, height: 0 });
  const [error, setError] = useState<string | null>(null);
  const [loading, setLoading] = useState(true);

  useEffect(() => {
    let live = true;
    setError(null);
    setLoading(true);
    setSheets(null);
    (async () => {
      try {
        const bytes = await readPreviewBytes(descriptor);
        if (!live) return;
        const host = hostRef.current;
        if (!host) throw new Error('Spreadsheet render container is unavailable');
        const converted = readWorkbook(bytes, descriptor.format);
        if (!live) return;
        setSize(gridSize(host));
        setSheets(converted);
      } catch (failure) {
        if (live) setError(previewFailureText('表格预览失败：', failure));
      } finally {
        if (live) setLoading(false);
      }
    })();
    return () => {
      live = false;
      setSheets(null);
    };
  }, [descriptor.resourceUrl, descriptor.format]);

  useEffect(() => {
    const host = hostRef.current;
    if (!host || !sheets) return;
    const observer = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(() => setSize(gridSize(host)));
    observer?.observe(host);
    return () => observer?.disconnect();
  }, [sheets]);

  if (error !== null) return <PreviewError message={error} />;
  return (
    <div className="relative h-full">
      <div ref={hostRef} className="h-full w-full overflow-hidden" style={{ background: '#ffffff' }}>
        {sheets ? <SheetGrid sheets={sheets} width={size.width} height={size.height} /> : null}
      </div>
      {loading ? <PreviewLoadingOverlay message="正在加载表格..." /> : null}
    </div>
  );
}
