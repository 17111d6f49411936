// A small sequence alignment viewer: FASTA and Clustal readers and an SVG drawing with the
// Taylor residue colours, a left label column and position markers.

export interface AlignedSequence {
  name: string;
  seq: string;
  height?: number;
}

export const ALIGNMENT_LAYOUT = {
  columnWidth: 16,
  rowHeight: 21,
  labelFontSize: 12,
  markerFontSize: 10,
  markerHeight: 18,
  residueFontSize: 15,
} as const;

const TAYLOR: Record<string, string> = {
  A: '#ccff00', R: '#0000ff', N: '#cc00ff', D: '#ff0000', C: '#ffff00', Q: '#ff00cc', E: '#ff0066',
  G: '#ff9900', H: '#0066ff', I: '#66ff00', L: '#33ff00', K: '#6600ff', M: '#00ff00', F: '#00ff66',
  P: '#ffcc00', S: '#ff3300', T: '#ff6600', W: '#00ccff', Y: '#00ffcc', V: '#99ff00',
};

const headerName = (header: string) => {
  const word = header.replace(/^[>;]\s*/, '').split(/\s+/)[0] ?? '';
  const parts = word.split('|').filter((p) => p !== '');
  return word.includes('|') ? (parts[parts.length - 1] ?? '') : word;
};

export function parseFasta(text: string): AlignedSequence[] {
  const out: AlignedSequence[] = [];
  let current: AlignedSequence | null = null;
  for (const raw of text.split(/\r?\n/)) {
    const line = raw.trim();
    if (line === '') continue;
    if (line.startsWith('>')) {
      current = { name: headerName(line), seq: '' };
      out.push(current);
    } else if (!line.startsWith(';') && current) {
      current.seq += line;
    }
  }
  return out.filter((s) => s.seq !== '');
}

export function parseClustal(text: string): AlignedSequence[] {
  const byName = new Map<string, AlignedSequence>();
  const lines = text.split(/\r?\n/);
  for (const raw of lines.slice(1)) {
    if (raw.trim() === '' || /^\s/.test(raw)) continue;
    const [name, seq] = raw.trim().split(/\s+/);
    if (!name || !seq || !/^[A-Za-z*.\-?]+$/.test(seq)) continue;
    const entry = byName.get(name) ?? { name, seq: '' };
    entry.seq += seq;
    byName.set(name, entry);
  }
  return [...byName.values()];
}

const clamp = (value: number, low: number, high: number) => Math.min(high, Math.max(low, value));

export function alignmentHeight(sequences: readonly AlignedSequence[]): number {
  return clamp(sequences.reduce((sum, s) => sum + (s.height ?? 1), 0) * ALIGNMENT_LAYOUT.rowHeight, 42, 220);
}

export function labelWidth(sequences: readonly AlignedSequence[]): number {
  return clamp(Math.max(0, ...sequences.map((s) => s.name.length)) * 7 + 16, 56, 180);
}

const SVG_NS = 'http://www.w3.org/2000/svg';

function svgElement(name: string, attributes: Record<string, string | number>, text?: string): SVGElement {
  const node = document.createElementNS(SVG_NS, name);
  for (const [key, value] of Object.entries(attributes)) node.setAttribute(key, String(value));
  if (text !== undefined) node.textContent = text;
  return node;
}

/** Draws the sequences into `host` (replacing its content); throws when none was parsed. */
export function drawAlignment(host: HTMLElement, sequences: readonly AlignedSequence[]): void {
  if (sequences.length === 0) throw new Error('No sequences were parsed from this block.');
  const { columnWidth, rowHeight, markerHeight, labelFontSize, markerFontSize, residueFontSize } = ALIGNMENT_LAYOUT;
  const left = labelWidth(sequences);
  const columns = Math.max(...sequences.map((s) => s.seq.length));
  const width = left + columns * columnWidth;
  const height = markerHeight + sequences.length * rowHeight;
  const svg = svgElement('svg', { width, height, viewBox: `0 0 ${width} ${height}` });
  for (let c = 0; c < columns; c += 10) {
    svg.appendChild(svgElement('text', { x: left + c * columnWidth + 2, y: markerHeight - 5, 'font-size': markerFontSize, fill: '#6b7280' }, String(c + 1)));
  }
  sequences.forEach((sequence, row) => {
    const y = markerHeight + row * rowHeight;
    svg.appendChild(svgElement('text', { x: 4, y: y + rowHeight - 6, 'font-size': labelFontSize, fill: 'currentColor' }, sequence.name));
    [...sequence.seq].forEach((residue, c) => {
      const colour = TAYLOR[residue.toUpperCase()];
      const x = left + c * columnWidth;
      if (colour) svg.appendChild(svgElement('rect', { x, y, width: columnWidth, height: rowHeight, fill: colour }));
      svg.appendChild(svgElement('text', { x: x + columnWidth / 2, y: y + rowHeight - 5, 'font-size': residueFontSize, 'text-anchor': 'middle', 'font-family': 'monospace', fill: '#111827' }, residue));
    });
  });
  host.replaceChildren(svg);
  host.style.maxHeight = `${alignmentHeight(sequences) + markerHeight}px`;
}
