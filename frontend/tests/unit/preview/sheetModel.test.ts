// @vitest-environment node
import { utils, write, type WorkSheet } from '@e965/xlsx';
import { describe, expect, it } from 'vitest';
import { visibleWindow } from '../../../src/preview/renderers/SheetGrid';
import { cellKey, convertSheet, MAX_CELLS } from '../../../src/preview/renderers/sheetModel';
import { readWorkbook } from '../../../src/preview/renderers/SpreadsheetPreview';

describe('sheet conversion', () => {
  it('puts the used range B2:D4 at the grid origin and keeps merges in grid coordinates', () => {
    const sheet = utils.aoa_to_sheet([]);
    utils.sheet_add_aoa(sheet, [['top', null, null], ['x', 1, 2.5], ['y', 3, 4]], { origin: 'B2' });
    sheet['!ref'] = 'B2:D4';
    sheet['!merges'] = [utils.decode_range('B2:D2')];
    const grid = convertSheet('S', sheet);
    expect([grid.rowCount, grid.columnCount]).toEqual([3, 3]);
    expect(grid.cells.get(cellKey(0, 0))).toEqual({ text: 'top', span: { rows: 0, columns: 2 } });
    expect(grid.cells.get(cellKey(2, 2))?.text).toBe('4');
    expect(grid.merges).toEqual(['A1:C1']);
  });

  it('cuts 50,000 rows and 300 columns to 10,000 by 200', () => {
    const sheet: WorkSheet = { '!ref': `A1:${utils.encode_col(299)}50000`, A1: { t: 's', v: 'first' }, [`${utils.encode_col(250)}1`]: { t: 's', v: 'beyond' }, A20000: { t: 'n', v: 5 } };
    const grid = convertSheet('S', sheet);
    expect([grid.rowCount, grid.columnCount]).toEqual([10_000, 200]);
    expect([...grid.cells.values()].map((c) => c.text)).toEqual(['first']);
  });

  it('stores at most 200,000 of 250,000 cells, sparse or dense', () => {
    const sheet: WorkSheet = { '!ref': 'A1:GR1250' };
    const rows: { t: 'n'; v: number }[][] = [];
    for (let r = 0; r < 1250; r++) {
      rows.push([]);
      for (let c = 0; c < 200; c++) {
        sheet[utils.encode_cell({ r, c })] = { t: 'n', v: r };
        rows[r].push({ t: 'n', v: r });
      }
    }
    expect(convertSheet('S', sheet).cells.size).toBe(MAX_CELLS);
    const dense = convertSheet('S', { '!ref': 'A1:GR1250', '!data': rows } as WorkSheet);
    expect(dense.cells.size).toBe(MAX_CELLS);
    expect(dense.cells.get(cellKey(999, 199))?.text).toBe('999');
    expect(dense.cells.has(cellKey(1000, 0))).toBe(false);
  });

  it('cuts a merge at row 10,000 and drops one that starts beyond it', () => {
    const sheet: WorkSheet = { '!ref': 'A1:B3', '!merges': [utils.decode_range('A9999:B12000'), utils.decode_range('A10001:B10002')] };
    const grid = convertSheet('S', sheet);
    expect(grid.rowCount).toBe(10_000);
    expect(grid.merges).toEqual(['A9999:B10000']);
    expect(grid.cells.get(cellKey(9998, 0))).toEqual({ text: '', span: { rows: 1, columns: 1 } });
  });

  it('reads CSV as text and workbooks as bytes', () => {
    const csv = new TextEncoder().encode('name,qty\nÄpfel,3\n');
    expect(readWorkbook(csv, 'csv')[0].cells.get(cellKey(1, 0))?.text).toBe('Äpfel');
    const book = utils.book_new();
    utils.book_append_sheet(book, utils.aoa_to_sheet([['a']]), 'One');
    utils.book_append_sheet(book, utils.aoa_to_sheet([['b']]), 'Two');
    const bytes = new Uint8Array(write(book, { type: 'array', bookType: 'xlsx' }) as ArrayBuffer);
    expect(readWorkbook(bytes, 'xlsx').map((s) => s.name)).toEqual(['One', 'Two']);
  });
});

describe('grid window', () => {
  it('draws only the visible rows and columns', () => {
    expect(visibleWindow({ rowCount: 10_000, columnCount: 200 }, 24 * 100, 0, 240, 500)).toEqual({ firstRow: 96, lastRow: 114, firstColumn: 0, lastColumn: 9 });
    expect(visibleWindow({ rowCount: 3, columnCount: 3 }, 0, 0, 2000, 2000)).toEqual({ firstRow: 0, lastRow: 2, firstColumn: 0, lastColumn: 2 });
  });
});
