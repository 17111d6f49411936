// The streamed answer text cut into chunks: everything up to the last block that can no longer
// change is stable (drawn once), only the growing tail stays active.

export interface TextChunk {
  id: string;
  text: string;
  step: number;
  state: 'active' | 'stable';
}

export const FINAL_TEXT_STEP = Number.MAX_SAFE_INTEGER;

type LineKind = 'blank' | 'blockquote' | 'table' | 'heading' | 'break' | 'marker' | 'other';

const FENCE = /^[ \t]{0,3}(`{3,}|~{3,})/;
const HEADING = /^[ \t]{0,3}#{1,6}(?:[^#]|$)/;
const BREAK = /^[ \t]{0,3}(?:(?:-[ \t]*){3,}|(?:\*[ \t]*){3,}|(?:_[ \t]*){3,})$/;
const MARKERS = /^\s*(?:\[\s*[Ss]\d+\s*(?:,\s*[Ss]\d+\s*)*\]\s*)+$/;
const LIST_ITEM = /^\s*(?:[-*+]|\d+[.)])\s/;
const DELIMITER = /^\s*\|?\s*:?-+:?\s*(?:\|\s*:?-+:?\s*)*\|?\s*$/;

const isBlank = (line: string) => line.trim() === '';

function isRow(line: string): boolean {
  if (isBlank(line) || FENCE.test(line) || /^\s{0,3}>/.test(line) || HEADING.test(line) || BREAK.test(line) || LIST_ITEM.test(line) || MARKERS.test(line)) return false;
  return /(?:^|[^\\])\|/.test(line);
}

const isDelimiter = (line: string) => line.includes('|') && DELIMITER.test(line);

function plainKind(line: string): LineKind {
  if (isBlank(line)) return 'blank';
  if (/^\s{0,3}>/.test(line)) return 'blockquote';
  if (HEADING.test(line)) return 'heading';
  if (BREAK.test(line)) return 'break';
  if (MARKERS.test(line)) return 'marker';
  return 'other';
}

interface Line {
  text: string;
  start: number;
  end: number;
  hasBreak: boolean;
}

function splitLines(text: string): Line[] {
  const lines: Line[] = [];
  let start = 0;
  while (start < text.length) {
    const lf = text.indexOf('\n', start);
    const end = lf < 0 ? text.length : lf + 1;
    lines.push({ text: text.slice(start, lf < 0 ? text.length : lf).replace(/\r$/, ''), start, end, hasBreak: lf >= 0 });
    start = end;
  }
  return lines;
}

interface Scan {
  boundary: number;
}

function scan(text: string): Scan {
  const lines = splitLines(text);
  let boundary = 0;
  let fence: string | null = null;
  let previous: LineKind | null = null;
  let previousTable = false;
  lines.forEach((line, i) => {
    if (fence !== null) {
      const close = FENCE.exec(line.text);
      if (close && close[1][0] === fence[0] && close[1].length >= fence.length && line.text.trim() === close[1]) {
        fence = null;
        boundary = line.end;
        previous = null;
        previousTable = false;
      }
      return;
    }
    const open = FENCE.exec(line.text);
    if (open) {
      fence = open[1];
      previous = null;
      previousTable = false;
      return;
    }
    const next = lines[i + 1]?.text;
    let table = false;
    if (isRow(line.text)) {
      if (isDelimiter(line.text)) table = previousTable || (next !== undefined && isRow(next));
      else table = previousTable || (next !== undefined && isDelimiter(next));
    }
    const kind: LineKind = table ? 'table' : plainKind(line.text);
    if (previous !== null && kind !== 'blank') {
      const ends =
        (previous === 'blockquote' && kind !== 'blockquote') ||
        (previous === 'table' && kind !== 'table') ||
        ((previous === 'heading' || previous === 'break' || previous === 'marker') && kind !== previous);
      if (ends) boundary = line.start;
    }
    if (kind === 'blank' && line.hasBreak) boundary = line.end;
    previous = kind;
    previousTable = table;
  });
  return { boundary };
}

/** The end of the last block of a text that further text cannot change. */
export function stableBoundary(text: string): number {
  return scan(text).boundary;
}

export interface ChunkState {
  chunks: TextChunk[];
  nextOrdinal: number;
}

/** Appends one delta; returns the ids of the chunks it started (each a new timeline entry). */
export function appendTextDeltaToChunks(state: ChunkState, text: string, step: number | undefined): string[] {
  const chunks = state.chunks;
  let last = chunks[chunks.length - 1];
  const created: string[] = [];
  const itemStep = step ?? 1;
  if (!last || last.state === 'stable') {
    last = { id: `text-chunk-${state.nextOrdinal++}`, text, step: itemStep, state: 'active' };
    chunks.push(last);
    created.push(last.id);
  } else {
    last = { ...last, text: last.text + text, step: itemStep };
    chunks[chunks.length - 1] = last;
  }
  const boundary = stableBoundary(last.text);
  if (boundary > 0) {
    const rest = last.text.slice(boundary);
    chunks[chunks.length - 1] = { ...last, text: last.text.slice(0, boundary), state: 'stable' };
    if (rest !== '') {
      const id = `text-chunk-${state.nextOrdinal++}`;
      chunks.push({ id, text: rest, step: itemStep, state: 'active' });
      created.push(id);
    }
  }
  return created;
}

export function finalizeActiveTextChunks(chunks: TextChunk[]): void {
  for (let i = 0; i < chunks.length; i++) if (chunks[i].state === 'active') chunks[i] = { ...chunks[i], state: 'stable' };
}
