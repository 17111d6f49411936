// A workbook turned into bounded grids: per sheet at most 10,000 rows, 200 columns and
// 200,000 non-empty cells, in coordinates that start at the sheet's used range.
import type { CellObject, WorkBook, WorkSheet } from '@e965/xlsx';
import { utils } from '@e965/xlsx';

export const MAX_ROWS = 10_000;
export const MAX_COLUMNS = 200;
export const MAX_CELLS = 200_000;

export interface SheetCell {
  text: string;
  /** For the top-left cell of a merged area: rows and columns spanned, minus one. */
  span?: { rows: number; columns: number };
}

export interface MergeArea {
  top: number;
  left: number;
  bottom: number;
  right: number;
}

export interface PreviewSheet {
  name: string;
  rowCount: number;
  columnCount: number;
  /** By grid row × MAX_COLUMNS + grid column. */
  cells: Map<number, SheetCell>;
  merges: string[];
  mergeAreas: MergeArea[];
}

export const cellKey = (row: number, column: number) => row * MAX_COLUMNS + column;

function cellText(cell: CellObject): string {
  let shown = '';
  try {
    shown = utils.format_cell(cell);
  } catch {
    shown = '';
  }
  if (shown !== '') return shown;
  const raw = cell.v;
  if (raw === undefined || raw === null) return '';
  return raw instanceof Date ? raw.toISOString() : String(raw);
}

export function convertSheet(name: string, sheet: WorkSheet): PreviewSheet {
  const range = utils.decode_range(sheet['!ref'] ?? 'A1:A1');
  const merges = sheet['!merges'] ?? [];
  let lastRow = range.e.r;
  let lastColumn = range.e.c;
  for (const merge of merges) {
    lastRow = Math.max(lastRow, merge.e.r);
    lastColumn = Math.max(lastColumn, merge.e.c);
  }
  const firstRow = range.s.r;
  const firstColumn = range.s.c;
  const rowCount = Math.min(MAX_ROWS, Math.max(1, lastRow - firstRow + 1));
  const columnCount = Math.min(MAX_COLUMNS, Math.max(1, lastColumn - firstColumn + 1));
  const cells = new Map<number, SheetCell>();
  let stored = 0;
  // Whether a cell at sheet row r, column c is kept; true when the limit is reached too.
  const take = (r: number, c: number, cell: CellObject | undefined): boolean => {
    if (stored >= MAX_CELLS) return true;
    if (!cell || typeof cell !== 'object') return false;
    const row = r - firstRow;
    const column = c - firstColumn;
    if (!(row >= 0 && row < rowCount && column >= 0 && column < columnCount)) return false;
    const text = cellText(cell);
    if (text === '') return false;
    cells.set(cellKey(row, column), { text });
    stored += 1;
    return stored >= MAX_CELLS;
  };
  const dense = (sheet as { '!data'?: (CellObject | undefined)[][] })['!data'];
  if (Array.isArray(dense)) {
    // A dense sheet lists its cells row by row; rows past the kept ones are not visited.
    const lastKept = firstRow + rowCount - 1;
    rows: for (let r = 0; r < dense.length && r <= lastKept; r++) {
      const row = dense[r];
      if (!row) continue;
      for (let c = 0; c < row.length; c++) if (take(r, c, row[c])) break rows;
    }
  } else {
    for (const address of Object.keys(sheet)) {
      if (address.startsWith('!')) continue;
      let at: { r: number; c: number };
      try {
        at = utils.decode_cell(address);
      } catch {
        continue;
      }
      if (take(at.r, at.c, sheet[address] as CellObject | undefined)) break;
    }
  }
  const kept: string[] = [];
  const areas: MergeArea[] = [];
  for (const merge of merges) {
    const top = merge.s.r - firstRow;
    const left = merge.s.c - firstColumn;
    if (top < 0 || top >= rowCount || left < 0 || left >= columnCount) continue;
    const bottom = Math.min(merge.e.r - firstRow, rowCount - 1);
    const right = Math.min(merge.e.c - firstColumn, columnCount - 1);
    const key = cellKey(top, left);
    const cell = cells.get(key) ?? { text: '' };
    cells.set(key, { ...cell, span: { rows: bottom - top, columns: right - left } });
    kept.push(utils.encode_range({ s: { r: top, c: left }, e: { r: bottom, c: right } }));
    areas.push({ top, left, bottom, right });
  }
  return { name, rowCount, columnCount, cells, merges: kept, mergeAreas: areas };
}

export function convertWorkbook(book: WorkBook): PreviewSheet[] {
  return book.SheetNames.map((name) => convertSheet(name, book.Sheets[name]));
}
