// Which rendered code blocks of an answer are drawn as pictures: chart options, diagrams,
// sequence alignments and chemical structures. Detectors read the rendered `pre` element
// and return the block's source, or null for an ordinary code block.
import type { Element, ElementContent } from 'hast';
import { collectFencedBlocks, type FencedBlock } from '../answerText';

export type AlignmentFormat = 'fasta' | 'clustal';

interface CodeOfPre {
  classes: string[];
  text: string;
  meta: string;
  startLine: number | null;
}

function textOf(node: ElementContent): string {
  if (node.type === 'text') return node.value;
  if (node.type === 'element') return node.children.map(textOf).join('');
  return '';
}

/** The only `code` child of a `pre` element, with its classes, text (final line break removed) and meta. */
function codeOfPre(pre: Element | null | undefined): CodeOfPre | null {
  if (!pre || pre.tagName !== 'pre') return null;
  const children = pre.children.filter((c) => !(c.type === 'text' && c.value.trim() === ''));
  const code = children.length === 1 ? children[0] : null;
  if (!code || code.type !== 'element' || code.tagName !== 'code') return null;
  const raw = code.properties?.className;
  const classes = (Array.isArray(raw) ? raw : typeof raw === 'string' ? String(raw).split(/\s+/) : []).map(String);
  const meta = (code.data as { meta?: unknown } | undefined)?.meta;
  return {
    classes,
    text: textOf(code).replace(/\r?\n$/, ''),
    meta: typeof meta === 'string' ? meta : '',
    startLine: pre.position?.start.line ?? null,
  };
}

// ---- charts ----------------------------------------------------------------------------------

const isObjectJson = (text: string) => {
  try {
    const value: unknown = JSON.parse(text);
    return typeof value === 'object' && value !== null && !Array.isArray(value);
  } catch {
    return false;
  }
};

export function detectChartBlock(pre: Element | null | undefined): string | null {
  const code = codeOfPre(pre);
  if (!code) return null;
  const cls = code.classes.find((c) => c.toLowerCase() === 'language-echarts' || c.toLowerCase().startsWith('language-echarts{'));
  if (!cls) return null;
  const suffix = cls.slice('language-echarts'.length);
  const meta = code.meta;
  let prefix: string;
  if (suffix === '') prefix = meta.trimStart().startsWith('{') ? meta : '';
  else if (meta === '' || isObjectJson(suffix)) prefix = suffix;
  else if (isObjectJson(`${suffix} ${meta}`)) prefix = `${suffix} ${meta}`;
  else if (isObjectJson(`${suffix}${meta}`)) prefix = `${suffix}${meta}`;
  else prefix = `${suffix} ${meta}`;
  return `${prefix}${prefix !== '' && code.text !== '' ? '\n' : ''}${code.text}`.trim();
}

export type ChartOptionResult = { ok: true; option: Record<string, unknown> } | { ok: false; message: string };

export function parseChartOption(source: string): ChartOptionResult {
  const text = (source ?? '').trim();
  if (text === '') return { ok: false, message: 'ECharts option JSON is empty.' };
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch (error) {
    const message = error instanceof Error ? error.message : '';
    return { ok: false, message: message || 'Invalid ECharts option JSON.' };
  }
  if (typeof value !== 'object' || value === null || Array.isArray(value)) return { ok: false, message: 'ECharts option must be a JSON object.' };
  return { ok: true, option: value as Record<string, unknown> };
}

const chartInfo = (info: string): string | null => {
  const first = info.trim().split(/\s+/)[0] ?? '';
  if (first.toLowerCase() === 'echarts') {
    const rest = info.trim().slice(first.length).trim();
    return rest.startsWith('{') ? rest : '';
  }
  if (first.toLowerCase().startsWith('echarts{')) return info.trim().slice(info.trim().indexOf('{'));
  return null;
};

/** Chart fences of a raw answer, each with the JSON that began on its fence line put before its code. */
export function collectChartFences(text: string): FencedBlock[] {
  return collectFencedBlocks(text).flatMap((block) => {
    const prefix = chartInfo(block.info);
    if (prefix === null) return [];
    return [{ ...block, code: prefix === '' ? block.code : `${prefix}\n${block.code}` }];
  });
}

export function collectDiagramFences(text: string): FencedBlock[] {
  return collectFencedBlocks(text).filter((block) => (block.info.trim().split(/\s+/)[0] ?? '').toLowerCase() === 'mermaid');
}

// ---- diagrams --------------------------------------------------------------------------------

export function detectDiagramBlock(pre: Element | null | undefined): string | null {
  const code = codeOfPre(pre);
  return code && code.classes.some((c) => c.toLowerCase() === 'language-mermaid') ? code.text : null;
}

// ---- alignments ------------------------------------------------------------------------------

const FASTA_CLASSES = new Set(['fa', 'faa', 'fasta', 'ffn', 'fna', 'frn']);
const CLUSTAL_CLASSES = new Set(['aln', 'clustal', 'clustalw']);

export function isFastaText(text: string): boolean {
  let headers = 0;
  let sequences = 0;
  let lastHeaderHasSequence = false;
  for (const raw of text.split(/\r?\n/)) {
    const line = raw.trim();
    if (line === '' || line.startsWith(';')) continue;
    if (line.startsWith('>')) {
      if (headers > 0 && !lastHeaderHasSequence) return false;
      headers++;
      lastHeaderHasSequence = false;
      continue;
    }
    if (headers === 0 || !/^[A-Za-z*.\-?]+$/.test(line)) return false;
    sequences++;
    lastHeaderHasSequence = true;
  }
  return headers > 0 && sequences > 0 && lastHeaderHasSequence;
}

export function isClustalText(text: string): boolean {
  if (!/^[\x20-\x7e\t\r\n]*$/.test(text)) return false;
  const first = text.split(/\r?\n/).find((l) => l.trim() !== '') ?? '';
  return /^CLUSTAL/i.test(first.trim());
}

export function detectAlignmentBlock(pre: Element | null | undefined): { format: AlignmentFormat; source: string } | null {
  const code = codeOfPre(pre);
  if (!code || code.text.trim() === '' || /[\u0000-\u0008\u000b\u000c\u000e-\u001f\u007f]/.test(code.text)) return null;
  const language = code.classes.find((c) => c.toLowerCase().startsWith('language-'))?.slice('language-'.length).toLowerCase();
  const format: AlignmentFormat | null = language && FASTA_CLASSES.has(language) ? 'fasta' : language && CLUSTAL_CLASSES.has(language) ? 'clustal' : null;
  if (format === 'fasta') return isFastaText(code.text) ? { format, source: code.text } : null;
  return isClustalText(code.text) ? { format: 'clustal', source: code.text } : null;
}

// ---- structures ------------------------------------------------------------------------------

export function detectStructureBlock(pre: Element | null | undefined, content: string): string | null {
  const code = codeOfPre(pre);
  if (!code) return null;
  const smiles = code.text.trim();
  if (smiles === '' || !/^[\x20-\x7e]+$/.test(smiles)) return null;
  if (code.classes.some((c) => ['language-smiles', 'language-smi'].includes(c.toLowerCase()))) return smiles;
  if (code.startLine === null) return null;
  const lines = (content ?? '').split(/\r?\n/);
  for (let i = code.startLine - 2; i >= 0; i--) {
    if (lines[i].trim() === '') continue;
    const plain = lines[i].replace(/^\s{0,3}#{1,6}\s*/, '').replace(/\*\*/g, '');
    return /(?:^|[^A-Za-z0-9_])SMILES(?![A-Za-z0-9_])/i.test(plain) ? smiles : null;
  }
  return null;
}
