// A read-only grid of one workbook: sheet tabs below, only the visible rows and columns
// drawn, each merged area drawn once across its cells. No toolbar, no menu, no editing.
import { useEffect, useMemo, useRef, useState, type CSSProperties } from 'react';
import { utils } from '@e965/xlsx';
import { cellKey, type MergeArea, type PreviewSheet } from './sheetModel';

export const CELL_WIDTH = 100;
export const CELL_HEIGHT = 24;
const HEADER_WIDTH = 48;
const TABS_HEIGHT = 36;
// Rows and columns drawn beyond the visible ones, so a scroll step shows no gap.
const OVERSCAN = 4;

export interface GridWindow {
  firstRow: number;
  lastRow: number;
  firstColumn: number;
  lastColumn: number;
}

/** The rows and columns a viewport shows, clamped to the sheet. */
export function visibleWindow(sheet: Pick<PreviewSheet, 'rowCount' | 'columnCount'>, scrollTop: number, scrollLeft: number, height: number, width: number): GridWindow {
  const firstRow = Math.max(0, Math.floor(scrollTop / CELL_HEIGHT) - OVERSCAN);
  const firstColumn = Math.max(0, Math.floor(scrollLeft / CELL_WIDTH) - OVERSCAN);
  return {
    firstRow,
    lastRow: Math.min(sheet.rowCount - 1, Math.ceil((scrollTop + height) / CELL_HEIGHT) + OVERSCAN),
    firstColumn,
    lastColumn: Math.min(sheet.columnCount - 1, Math.ceil((scrollLeft + width) / CELL_WIDTH) + OVERSCAN),
  };
}

const intersects = (m: MergeArea, w: GridWindow) => m.top <= w.lastRow && m.bottom >= w.firstRow && m.left <= w.lastColumn && m.right >= w.firstColumn;
const inside = (m: MergeArea, r: number, c: number) => r >= m.top && r <= m.bottom && c >= m.left && c <= m.right;

export function SheetGrid({ sheets, height, width }: { sheets: PreviewSheet[]; height: number; width: number }) {
  const [active, setActive] = useState(0);
  const [scroll, setScroll] = useState({ top: 0, left: 0 });
  const scroller = useRef<HTMLDivElement>(null);
  const sheet = sheets[Math.min(active, sheets.length - 1)];
  const viewHeight = Math.max(0, height - TABS_HEIGHT - CELL_HEIGHT);
  const viewWidth = Math.max(0, width - HEADER_WIDTH);

  useEffect(() => {
    setScroll({ top: 0, left: 0 });
    if (scroller.current) {
      scroller.current.scrollTop = 0;
      scroller.current.scrollLeft = 0;
    }
  }, [active]);

  const view = useMemo(() => (sheet ? visibleWindow(sheet, scroll.top, scroll.left, viewHeight, viewWidth) : null), [sheet, scroll, viewHeight, viewWidth]);
  if (!sheet || !view) return null;
  const merges = sheet.mergeAreas.filter((m) => intersects(m, view));
  const cells = [];
  const place = (r: number, c: number, rows: number, columns: number): CSSProperties => ({
    position: 'absolute',
    top: r * CELL_HEIGHT,
    left: c * CELL_WIDTH,
    width: columns * CELL_WIDTH,
    height: rows * CELL_HEIGHT,
  });
  for (const m of merges) {
    const cell = sheet.cells.get(cellKey(m.top, m.left));
    const address = utils.encode_cell({ r: m.top, c: m.left });
    cells.push(
      <div key={`m${address}`} className="sheet-cell sheet-merged" data-cell={address} data-merge={utils.encode_range({ s: { r: m.top, c: m.left }, e: { r: m.bottom, c: m.right } })} style={{ ...place(m.top, m.left, m.bottom - m.top + 1, m.right - m.left + 1), justifyContent: 'center' }}>
        {cell?.text ?? ''}
      </div>,
    );
  }
  for (let r = view.firstRow; r <= view.lastRow; r++) {
    for (let c = view.firstColumn; c <= view.lastColumn; c++) {
      if (merges.some((m) => inside(m, r, c))) continue;
      const cell = sheet.cells.get(cellKey(r, c));
      cells.push(
        <div key={`${r}:${c}`} className="sheet-cell" data-cell={cell ? utils.encode_cell({ r, c }) : undefined} style={place(r, c, 1, 1)} title={cell && cell.text.length > 12 ? cell.text : undefined}>
          {cell?.text ?? ''}
        </div>,
      );
    }
  }
  const columnHeads = [];
  for (let c = view.firstColumn; c <= view.lastColumn; c++) {
    columnHeads.push(
      <div key={c} className="sheet-head" style={{ position: 'absolute', left: c * CELL_WIDTH, width: CELL_WIDTH, height: CELL_HEIGHT }}>
        {utils.encode_col(c)}
      </div>,
    );
  }
  const rowHeads = [];
  for (let r = view.firstRow; r <= view.lastRow; r++) {
    rowHeads.push(
      <div key={r} className="sheet-head" style={{ position: 'absolute', top: r * CELL_HEIGHT, width: HEADER_WIDTH, height: CELL_HEIGHT }}>
        {r + 1}
      </div>,
    );
  }
  return (
    <div data-testid="sheet-grid" className="sheet-grid flex flex-col" style={{ height, width }}>
      <div className="relative min-h-0 flex-1 overflow-hidden">
        <div className="absolute overflow-hidden" style={{ left: HEADER_WIDTH, top: 0, right: 0, height: CELL_HEIGHT }}>
          <div className="relative" style={{ transform: `translateX(${-scroll.left}px)` }}>
            {columnHeads}
          </div>
        </div>
        <div className="absolute overflow-hidden" style={{ left: 0, top: CELL_HEIGHT, width: HEADER_WIDTH, bottom: 0 }}>
          <div className="relative" style={{ transform: `translateY(${-scroll.top}px)` }}>
            {rowHeads}
          </div>
        </div>
        <div ref={scroller} data-testid="sheet-scroll" className="absolute overflow-auto" style={{ left: HEADER_WIDTH, top: CELL_HEIGHT, right: 0, bottom: 0 }} onScroll={(e) => setScroll({ top: e.currentTarget.scrollTop, left: e.currentTarget.scrollLeft })}>
          <div className="relative" style={{ width: sheet.columnCount * CELL_WIDTH, height: sheet.rowCount * CELL_HEIGHT }}>
            {cells}
          </div>
        </div>
      </div>
      <div role="tablist" className="sheet-tabs flex shrink-0 gap-1 overflow-x-auto px-2" style={{ height: TABS_HEIGHT }}>
        {sheets.map((s, i) => (
          <button key={`${i}:${s.name}`} type="button" role="tab" aria-selected={i === active} className="sheet-tab" onClick={() => setActive(i)}>
            {s.name}
          </button>
        ))}
      </div>
    </div>
  );
}
