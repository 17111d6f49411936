// Preparation of an assistant answer before the Markdown renderer: layout repairs of model
// output (glued headings, lists, labels, fences and table headers), spacing of headings,
// fencing of text drawings, citation markers and the sources section. Every function is
// pure and never throws: a line that matches no rule passes through unchanged.
import { pickText3, type UiLanguage } from '../../shared/language';
import { joinLines, splitLines } from '../../shared/lines';
import { normalizeMarkdownImageLines, type AssetMap } from '../model/imageRefs';


// ---- fence scanning ---------------------------------------------------------------------------

export interface ScannedLine {
  isFenced: boolean;
  line: string;
  lineNumber: number;
  startOffset: number;
}

export interface FencedBlock {
  code: string;
  startLine: number;
  endLine: number;
  fence: string;
  info: string;
  isClosed: boolean;
}

const OPEN_FENCE = /^[ \t]{0,3}(`{3,}|~{3,})(.*)$/;
const closesFence = (line: string, fence: string) => {
  const m = /^[ \t]{0,3}(`{3,}|~{3,})[ \t]*$/.exec(line);
  return !!m && m[1][0] === fence[0] && m[1].length >= fence.length;
};

/** Calls `visit` for every line, telling whether it is a fence line or inside a fenced block. */
export function scanFencedLines(text: string, visit: (line: ScannedLine) => void): void {
  scanLines(text, (line, isFenced, lineNumber, startOffset) => {
    visit({ isFenced, line, lineNumber, startOffset });
    return false;
  });
}

/** The fence state of consecutive lines: `isFenced` of each line in turn. */
function fenceTracker(): (line: string) => boolean {
  let fence: string | null = null;
  return (line) => {
    if (fence === null) {
      const open = OPEN_FENCE.exec(line);
      if (open) fence = open[1];
      return open !== null;
    }
    if (closesFence(line, fence)) fence = null;
    return true;
  };
}

/** The fence scan without a record per line, stopping after the first line for which `visit` returns true. */
function scanLines(text: string, visit: (line: string, isFenced: boolean, lineNumber: number, startOffset: number) => boolean): void {
  const fenced = fenceTracker();
  let lineNumber = 0;
  let start = 0;
  for (;;) {
    const lf = text.indexOf('\n', start);
    const end = lf < 0 ? text.length : lf > start && text[lf - 1] === '\r' ? lf - 1 : lf;
    const line = text.slice(start, end);
    lineNumber++;
    if (visit(line, fenced(line), lineNumber, start) || lf < 0) break;
    start = lf + 1;
  }
}

export function findFirstUnfencedLine(text: string, predicate: (line: string) => boolean): ScannedLine | null {
  let found: ScannedLine | null = null;
  scanLines(text, (line, isFenced, lineNumber, startOffset) => {
    if (!isFenced && predicate(line)) found = { isFenced, line, lineNumber, startOffset };
    return found !== null;
  });
  return found;
}

export function collectFencedBlocks(text: string): FencedBlock[] {
  const blocks: FencedBlock[] = [];
  const lines = text.split(/\r?\n/);
  let open: { fence: string; info: string; startLine: number; code: string[] } | null = null;
  lines.forEach((line, i) => {
    if (!open) {
      const m = OPEN_FENCE.exec(line);
      if (m) open = { fence: m[1], info: m[2].trim(), startLine: i + 1, code: [] };
      return;
    }
    if (closesFence(line, open.fence)) {
      blocks.push({ code: open.code.join('\n'), startLine: open.startLine, endLine: i + 1, fence: open.fence, info: open.info, isClosed: true });
      open = null;
      return;
    }
    open.code.push(line);
  });
  const last = open as { fence: string; info: string; startLine: number; code: string[] } | null;
  if (last) {
    blocks.push({ code: last.code.join('\n'), startLine: last.startLine, endLine: lines.length, fence: last.fence, info: last.info, isClosed: false });
  }
  return blocks;
}

// ---- shared terms of the repairs -------------------------------------------------------------------

const CJK = '\\u3400-\\u9fff';
const HAS_CJK = /[\u3400-\u9fff]/;
const HEADING = /^([ \t]{0,3})(#{1,6})(?:[ \t]+|(?=[^\s#]))(.*\S.*)$/;
const NUMBER_MARKER_LEAD = /^(\d+)([.、．])(?!\d)[ \t]*/;
const ANY_FENCE = /^[ \t]{0,3}(`{3,}|~{3,})/;
const SEPARATOR_ROW = /^\s*\|?\s*:?-{3,}:?\s*(?:\|\s*:?-{3,}:?\s*)+\|?\s*$/;

interface Heading {
  indent: string;
  hashes: string;
  body: string;
}

function parseHeading(line: string): Heading | null {
  const m = HEADING.exec(line);
  return m ? { indent: m[1], hashes: m[2], body: m[3] } : null;
}

function rebuildHeading(h: Pick<Heading, 'indent' | 'hashes'>, body: string): string {
  return `${h.indent}${h.hashes} ${body.trimEnd().replace(NUMBER_MARKER_LEAD, '$1$2 ')}`;
}

function takeTrailingRule(text: string): { text: string; rule: boolean } {
  const trimmed = text.trimEnd();
  if (!trimmed.endsWith('---')) return { text, rule: false };
  return { text: trimmed.slice(0, -3), rule: true };
}

const NUMBERED_COMPACT = new RegExp(`(?<!\\d)\\d+\\.(?=[\\s${CJK}*\`])`, 'g');
const NUMBERED = /(?<!\d)\d+\.(?=\s)/g;

function numberedPositions(text: string, compact: boolean): number[] {
  return [...text.matchAll(compact ? NUMBERED_COMPACT : NUMBERED)].map((m) => m.index!);
}

/** The items of a numbered run (with "---" after them for a trailing rule), or null. */
function numberedRun(raw: string, compact: boolean, single: boolean): string[] | null {
  if (!/^\d/.test(raw)) return null;
  const { text, rule } = takeTrailingRule(raw);
  const at = numberedPositions(text, compact);
  if (at[0] !== 0 || !(at.length >= 2 || single || rule)) return null;
  const items = at.map((p, i) => text.slice(p, at[i + 1] ?? text.length).trim().replace(/^(\d+\.)\s*/, '$1 '));
  return rule ? [...items, '---'] : items;
}

const DASH = new RegExp(`-(?=[${CJK}\\s])`, 'g');

function dashPositions(text: string): number[] {
  const out: number[] = [];
  if (!text.includes('-')) return out;
  for (const m of text.matchAll(DASH)) {
    const p = m.index!;
    if (HAS_CJK.test(text[p + 1])) out.push(p);
    else if (p === 0 || text.slice(p + 1).trimStart().startsWith('**')) out.push(p);
  }
  return out;
}

function dashRun(raw: string): string[] | null {
  if (raw[0] !== '-') return null;
  const { text, rule } = takeTrailingRule(raw);
  const at = dashPositions(text);
  if (at[0] !== 0 || !(at.length >= 2 || rule)) return null;
  const items = at.map((p, i) => `- ${text.slice(p + 1, at[i + 1] ?? text.length).trim()}`);
  return rule ? [...items, '---'] : items;
}

const NOT_BEFORE_GLUED = /[\sA-Za-z0-9_/%?&=.+-]/;
const ENDS_IN_ADDRESS = /(?:https?:\/\/|www\.)\S*$/;

/** The first run of 2 to 6 "#" glued into a text that starts a heading. */
function findGluedHeading(text: string): { at: number; heading: Heading } | null {
  if (!text.includes('##')) return null;
  const re = /(?<!#)#{2,6}(?=[^#])/g;
  for (const m of text.matchAll(re)) {
    const at = m.index!;
    if (at === 0 || NOT_BEFORE_GLUED.test(text[at - 1])) continue;
    if (ENDS_IN_ADDRESS.test(text.slice(0, at))) continue;
    const heading = parseHeading(text.slice(at));
    if (heading) return { at, heading };
  }
  return null;
}

const cellsOf = (row: string) => row.trim().replace(/^\|/, '').replace(/\|$/, '').split('|');

/** Where a heading's body holds a table header row matching the separator on the next line. */
function findGluedTableHeader(body: string, next: string | undefined): { before: string; row: string } | null {
  if (next === undefined || !SEPARATOR_ROW.test(next)) return null;
  const want = cellsOf(next).length;
  for (let i = body.indexOf('|'); i >= 0; i = body.indexOf('|', i + 1)) {
    const before = body.slice(0, i);
    if (before.trim() === '') continue;
    const row = body.slice(i);
    const cells = cellsOf(row);
    if (cells.length === want && cells.some((c) => c.trim() !== '')) return { before, row: row.trim() };
    return null;
  }
  return null;
}

const LABEL_RUN = /\*\*[^*\n]{1,32}\*\*[:：]/g;
const ENDING_LABEL = /\*\*([^*\n]{1,80}[:：])\*\*\s*$/;

// Lead words of rule 6 (prose glued to a numbered CJK heading).
const NUMERALS = '一二三四五六七八九十百千万两';
const LEAD_WORDS = [
  new RegExp(`在(?=[${CJK}（(])`),
  new RegExp(`通过(?=[\\d${NUMERALS}])`),
  new RegExp(`采用(?=[${CJK}（(])`),
  new RegExp(`(?:基于|根据|围绕|结合)(?=[${CJK}A-Za-z0-9（(])`),
  new RegExp(`[${NUMERALS}\\d]+[个组项条类种份次](?=[${CJK}A-Za-z0-9（(])`),
];
const countChars = (s: string) => [...s.replace(/[*_~#[\]()`]/g, '')].length;

function splitCjkProse(body: string): { marker: string; before: string; after: string } | null {
  const m = NUMBER_MARKER_LEAD.exec(body);
  if (!m) return null;
  const marker = body.slice(0, m[0].length);
  const rest = body.slice(m[0].length);
  const candidates = LEAD_WORDS.map((re) => re.exec(rest)?.index).filter((i): i is number => i !== undefined && i > 0);
  for (const at of [...new Set(candidates)].sort((a, b) => a - b)) {
    const before = rest.slice(0, at);
    const after = rest.slice(at);
    const n = countChars(before);
    if (n < 2 || n > 30 || !HAS_CJK.test(before) || !HAS_CJK.test(after) || /[。！？!?：:；;]/.test(before)) continue;
    if (countChars(after) >= 18 || /[，,。；;：:]/.test(after)) return { marker, before, after };
  }
  return null;
}

const LABEL_AFTER_SENTENCE = /([。！？!?])(?=[^\s。！？!?，,；;：:]{1,17}[:：])/g;

function proseParagraphs(text: string): string[] {
  const withBreaks = text.replace(LABEL_AFTER_SENTENCE, (whole, mark: string, offset: number) => {
    const label = /^[^\s。！？!?，,；;：:]{1,17}[:：]/.exec(text.slice(offset + 1))![0];
    return [...label].length >= 2 && HAS_CJK.test(label) ? `${mark}\n\n` : whole;
  });
  return withBreaks.split('\n');
}

// ---- A: repairing the answer's Markdown ----------------------------------------------------------------

function repairHeadingLine(h: Heading, lines: readonly string[], index: number): { lines: string[]; fence?: string } | null {
  const next = lines[index + 1];
  const body = h.body;
  // 1. A code fence glued to the heading, closed later in the text.
  const fenceAt = /(`{3,}|~{3,})/.exec(body);
  if (fenceAt && body.slice(0, fenceAt.index).trim() !== '') {
    const marker = fenceAt[1];
    let closes = false;
    for (let j = index + 1; j < lines.length && !closes; j++) {
      const f = ANY_FENCE.exec(lines[j]);
      closes = !!f && f[1][0] === marker[0] && f[1].length >= marker.length;
    }
    if (closes) {
      return {
        lines: [rebuildHeading(h, body.slice(0, fenceAt.index)), `${marker}${body.slice(fenceAt.index + marker.length).trimEnd()}`],
        fence: marker,
      };
    }
  }
  // 2. "**Label**:" runs glued to the heading.
  const { text: ruleless, rule } = takeTrailingRule(body);
  const runs = [...ruleless.matchAll(LABEL_RUN)].map((m) => m.index!);
  if (runs.length > 0 && runs[0] > 0) {
    const first = runs[0];
    const listBefore =
      numberedPositions(ruleless, true).some((p) => p > 0 && p <= first) || dashPositions(ruleless).some((p) => p > 0 && p <= first);
    if (!listBefore && (runs.length >= 2 || rule)) {
      const segments = runs.map((p, i) => ruleless.slice(p, runs[i + 1] ?? ruleless.length).trim().replace(/\|$/, '').trimEnd());
      const lines = [rebuildHeading(h, ruleless.slice(0, first)), '', ...segments.map((s, i) => (i < segments.length - 1 ? `${s}  ` : s))];
      if (rule) lines.push('', '---');
      return { lines };
    }
  }
  // 3. A bold label ending the heading.
  const ending = ENDING_LABEL.exec(body);
  if (ending && body.slice(0, ending.index).trim() !== '') {
    return { lines: [rebuildHeading(h, body.slice(0, ending.index)), '', `**${ending[1]}**`] };
  }
  // 4. Another heading glued into the body.
  const glued = findGluedHeading(body);
  if (glued) return { lines: [rebuildHeading(h, body.slice(0, glued.at)), '', rebuildHeading(glued.heading, glued.heading.body)] };
  // 5. A list glued to the heading.
  const numbered = numberedPositions(body, true).find((p) => p > 0);
  if (numbered !== undefined) {
    const items = numberedRun(body.slice(numbered), true, true);
    if (items) return { lines: [rebuildHeading(h, body.slice(0, numbered)), '', ...items] };
  } else {
    const dash = dashPositions(body).find((p) => p > 0);
    if (dash !== undefined) {
      const items = dashRun(body.slice(dash));
      if (items) return { lines: [rebuildHeading(h, body.slice(0, dash)), '', ...items] };
    }
  }
  // 6. Prose glued to a numbered CJK heading.
  const prose = splitCjkProse(ruleless);
  if (prose) {
    const lines = [rebuildHeading(h, prose.marker + prose.before), '', ...proseParagraphs(prose.after.trim())];
    if (rule) lines.push('', '---');
    return { lines };
  }
  // 7. A rule glued to the end.
  if (rule && ruleless.trim() !== '') return { lines: [rebuildHeading(h, ruleless), '', '---'] };
  // 11. A table header glued to the heading.
  const header = findGluedTableHeader(body, next);
  if (header) return { lines: [rebuildHeading(h, header.before), '', header.row] };
  return null;
}

function repairPlainLine(line: string, next: string | undefined): string[] | null {
  // 8. A heading glued into a line that is not one.
  const glued = findGluedHeading(line);
  if (glued) {
    const before = line.slice(0, glued.at);
    const beforeLines = numberedRun(before, false, false) ?? dashRun(before) ?? [before.trimEnd()];
    const header = findGluedTableHeader(glued.heading.body, next);
    if (header) return [...beforeLines, '', rebuildHeading(glued.heading, header.before), '', header.row];
    return [...beforeLines, '', rebuildHeading(glued.heading, glued.heading.body)];
  }
  // 9, 10. A numbered or dash run on its own line.
  return numberedRun(line, false, false) ?? dashRun(line);
}

export function repairAnswerMarkdown(text: string): string {
  if (!text) return '';
  return joinLines(repairAnswerLines(splitLines(text)));
}

function repairAnswerLines(lines: readonly string[]): string[] {
  const out: string[] = [];
  let fence: string | null = null;
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i];
    const f = ANY_FENCE.exec(line);
    if (f) {
      if (fence === null) fence = f[1];
      else if (f[1][0] === fence[0] && f[1].length >= fence.length) fence = null;
      out.push(line);
      continue;
    }
    if (fence !== null) {
      out.push(line);
      continue;
    }
    const heading = line.includes('#') ? parseHeading(line) : null;
    if (heading) {
      const repaired = repairHeadingLine(heading, lines, i);
      if (repaired) {
        out.push(...repaired.lines);
        if (repaired.fence) fence = repaired.fence;
        continue;
      }
    } else {
      const repaired = repairPlainLine(line, lines[i + 1]);
      if (repaired) {
        out.push(...repaired);
        continue;
      }
    }
    out.push(line);
  }
  return out;
}

// ---- B: heading spacing -------------------------------------------------------------------------------

export function repairHeadingSpacing(text: string): string {
  if (!text) return '';
  const parts = text.split(/(\r?\n)/);
  const lines: string[] = [];
  for (let i = 0; i < parts.length; i += 2) lines.push(parts[i]);
  const spaced = spaceHeadingLines(lines);
  for (let i = 0; i < spaced.length; i++) parts[2 * i] = spaced[i];
  return joinLines(parts, '');
}

const LOOSE_FENCE = /^\s*(`{3,}|~{3,})/;

function spaceHeadingLines(lines: readonly string[]): string[] {
  const out = lines.slice();
  let fence: string | null = null;
  for (let i = 0; i < out.length; i++) {
    const line = out[i];
    const f = LOOSE_FENCE.exec(line);
    if (f) {
      if (fence === null) fence = f[1];
      else if (f[1][0] === fence[0] && f[1].length >= fence.length) fence = null;
      continue;
    }
    if (fence !== null || !line.includes('#')) continue;
    let next = line.replace(/^([ \t]{0,3}#{1,6})(?=[^\s#])/, '$1 ');
    next = next.replace(/^([ \t]{0,3}#{1,6}[ \t]+)(\d+)([.、．])(?!\d)[ \t]*/, '$1$2$3 ');
    out[i] = next;
  }
  return out;
}

// ---- C: fencing text drawings ---------------------------------------------------------------------------

const BOX = /[│─┌┐└┘├┤┬┴┼╭╮╰╯]/;
const BLOCKS = /[█▇▆▅▄▃▂▁▉▊▋▌▍▎▏▓▒░]/;
const ASCII_FRAME = /\+-[-+]{2,}\+|[-]{4,}|={4,}/;

function isTextArt(block: readonly string[]): boolean {
  if (block.length < 2 || block.some((l) => SEPARATOR_ROW.test(l))) return false;
  if (block.some((l) => BOX.test(l) || BLOCKS.test(l) || ASCII_FRAME.test(l))) return true;
  return block.filter((l) => (l.match(/\|/g) ?? []).length >= 2).length >= 2;
}

export function fenceTextArt(text: string): string {
  if (!text) return '';
  return joinLines(fenceTextArtLines(splitLines(text)));
}

function fenceTextArtLines(lines: readonly string[]): string[] {
  const out: string[] = [];
  let fence: string | null = null;
  let block: string[] = [];
  const flush = () => {
    if (isTextArt(block)) out.push('```text', ...block, '```');
    else out.push(...block);
    block = [];
  };
  for (const line of lines) {
    const f = LOOSE_FENCE.exec(line);
    if (fence !== null) {
      if (f && f[1][0] === fence[0] && f[1].length >= fence.length) fence = null;
      out.push(line);
      continue;
    }
    if (f) {
      flush();
      fence = f[1];
      out.push(line);
      continue;
    }
    if (line.trim() === '' || /^(?: {4}|\t)/.test(line)) {
      flush();
      out.push(line);
      continue;
    }
    block.push(line);
  }
  flush();
  return out;
}

/**
 * Steps A, B and C and the image rewrite, handing lines from step to step: the same result
 * as passing the joined text, without splitting and joining it at every step.
 */
export function normalizeAnswerMarkdown(text: string, imageAssetMap: AssetMap = new Map()): string {
  if (!text) return '';
  return joinLines(normalizeAnswerLines(splitLines(text), imageAssetMap));
}

function normalizeAnswerLines(lines: readonly string[], imageAssetMap: AssetMap): string[] {
  // A kept line may end in a CR (the text had CR CR LF); joined and split again, that CR
  // and the LF after it form one break, as the later steps would see it.
  const repaired = resplitAtCarriageReturns(repairAnswerLines(lines));
  return normalizeMarkdownImageLines(fenceTextArtLines(spaceHeadingLines(repaired)), imageAssetMap);
}

// ---- citation markers ---------------------------------------------------------------------------------

export type MarkerSegment = { kind: 'text'; value: string } | { kind: 'markers'; value: string[] };

const MARKER_GROUP = /\[\s*[Ss]\d+\s*(?:,\s*[Ss]\d+\s*)*\](?!\()/g;

export function normalizeSourceId(text: unknown): string | null {
  if (typeof text !== 'string') return null;
  const m = /^[Ss](\d+)$/.exec(text.trim());
  if (!m) return null;
  const n = BigInt(m[1]);
  return n > 0n ? `S${n}` : null;
}

function groupIds(group: string): string[] {
  const ids: string[] = [];
  for (const part of group.slice(1, -1).split(',')) {
    const id = normalizeSourceId(part);
    if (id && !ids.includes(id)) ids.push(id);
  }
  return ids;
}

export function splitAtSourceMarkers(text: string): MarkerSegment[] {
  const out: MarkerSegment[] = [];
  let last = 0;
  let pending = '';
  for (const m of (text ?? '').matchAll(MARKER_GROUP)) {
    const ids = groupIds(m[0]);
    if (ids.length === 0) continue;
    pending += text.slice(last, m.index);
    if (pending !== '') out.push({ kind: 'text', value: pending });
    pending = '';
    out.push({ kind: 'markers', value: ids });
    last = m.index! + m[0].length;
  }
  pending += (text ?? '').slice(last);
  if (pending !== '') out.push({ kind: 'text', value: pending });
  return out;
}

export function replaceSourceMarkers(text: string, replace: (ids: string[]) => string): string {
  return (text ?? '').replace(MARKER_GROUP, (group) => {
    const ids = groupIds(group);
    return ids.length === 0 ? group : replace(ids);
  });
}

export function stripTrailingSourceMarkers(text: string): { text: string; ids: string[] } {
  let rest = text ?? '';
  const groups: string[][] = [];
  for (;;) {
    const m = /\[\s*[Ss]\d+\s*(?:,\s*[Ss]\d+\s*)*\]\s*$/.exec(rest);
    if (!m) break;
    const ids = groupIds(m[0].trim());
    if (ids.length === 0) break;
    groups.unshift(ids);
    rest = rest.slice(0, m.index).replace(/\s+$/, '');
  }
  if (groups.length === 0 || rest.trim() === '') return { text: text ?? '', ids: [] };
  return { text: rest, ids: groups.flat() };
}

function hasVisibleMarker(text: string, hidden: ReadonlySet<string>): boolean {
  for (const m of text.matchAll(MARKER_GROUP)) if (groupIds(m[0]).some((id) => !hidden.has(id))) return true;
  return false;
}

/**
 * `hasVisibleMarker` of the joined lines. A group spans a line break only from a line with a
 * "[" that no "]" follows; without one, each line is searched on its own.
 */
function hasVisibleMarkerInLines(lines: readonly string[], hidden: ReadonlySet<string>): boolean {
  let dangling = false;
  for (const line of lines) {
    const open = line.lastIndexOf('[');
    if (open >= 0 && line.indexOf(']', open) < 0) dangling = true;
  }
  if (dangling) return hasVisibleMarker(joinLines(lines), hidden);
  return lines.some((line) => line.includes('[') && hasVisibleMarker(line, hidden));
}

export function collectMarkerIds(text: string): string[] {
  const ids: string[] = [];
  for (const m of (text ?? '').matchAll(MARKER_GROUP)) ids.push(...groupIds(m[0]));
  return ids;
}

// ---- the sources section ---------------------------------------------------------------------------------

export const SOURCE_TYPES = ['patent', 'paper', 'news', 'web', 'internal_doc', 'notice'] as const;
export type SourceType = (typeof SOURCE_TYPES)[number];

export interface SourceEntry {
  id: string;
  raw: string;
  title?: string;
  url?: string;
  locator?: string;
  sourceType?: SourceType;
  sourceId?: string;
}

export interface SourceCard {
  id: string;
  label: string;
  isIntermediate: boolean;
}

const ENTRY_LINE = /^\s*(?:[-*+]|\d+\.)\s+\[\s*([Ss]\d+)\s*\]\s*(.*)$/;
const URL = /https?:\/\/[^\s)]+/;
const TITLE = /"([^"]+)"|“([^”]+)”/;

function describeEntry(id: string, raw: string, line: string): SourceEntry {
  const entry: SourceEntry = { id, raw };
  const url = URL.exec(line)?.[0];
  if (url) entry.url = url;
  const title = TITLE.exec(line);
  if (title) entry.title = title[1] ?? title[2];
  const locator = /locator:(.*)$/.exec(line);
  if (locator) entry.locator = locator[1].trim();
  return entry;
}

export function parseSourceEntries(text: string): Map<string, SourceEntry> {
  const entries = new Map<string, SourceEntry>();
  const lines = (text ?? '').split(/\r?\n/);
  const entryLines = new Set<number>();
  lines.forEach((line, i) => {
    const m = ENTRY_LINE.exec(line);
    const id = m ? normalizeSourceId(m[1]) : null;
    if (!m || !id) return;
    entryLines.add(i);
    const raw = m[2].trim();
    const entry = describeEntry(id, raw, raw);
    const type = SOURCE_TYPES.find((t) => raw.toLowerCase().startsWith(t) && !/[A-Za-z0-9_]/.test(raw.charAt(t.length)));
    if (type) {
      entry.sourceType = type;
      const after = raw.slice(type.length).replace(/^\s*:?\s*/, '');
      const sourceId = after.split(',')[0].trim().replace(/^["'`“”]+|["'`“”]+$/g, '').trim();
      if (sourceId !== '' && !sourceId.startsWith('http')) entry.sourceId = sourceId;
    }
    entries.set(id, entry);
  });
  lines.forEach((line, i) => {
    if (entryLines.has(i)) return;
    for (const id of collectMarkerIds(line)) {
      if (entries.has(id)) continue;
      const raw = line.trim();
      const entry = describeEntry(id, raw, raw);
      const type = new RegExp(`\\b(${SOURCE_TYPES.join('|')})\\b`).exec(raw)?.[1] as SourceType | undefined;
      if (type) entry.sourceType = type;
      entries.set(id, entry);
    }
  });
  return entries;
}

export function listedSourceIds(text: string): string[] {
  const ids: string[] = [];
  for (const line of (text ?? '').split(/\r?\n/)) {
    const m = ENTRY_LINE.exec(line);
    const id = m ? normalizeSourceId(m[1]) : null;
    if (id && !ids.includes(id)) ids.push(id);
  }
  return ids;
}

export function isIntermediateSource(entry: SourceEntry): boolean {
  const raw = entry.raw ?? '';
  const lower = raw.toLowerCase();
  const sourceId = (entry.sourceId ?? '').toLowerCase();
  if (sourceId.startsWith('artifact:') || lower.startsWith('artifact:') || (entry.sourceId ?? '').startsWith('metric:')) return true;
  const internal = ['search_summary', 'search_overlap'];
  if (internal.includes(entry.sourceType as string) || internal.includes((entry.locator ?? '').trim())) return true;
  if (['search summary:', '检索汇总:', '検索サマリー:'].some((p) => raw.startsWith(p))) return true;
  if (['matched_total', 'returned_count', 'total_available'].some((k) => raw.includes(k)) && raw.includes('artifact:')) return true;
  if (['tool provenance:', '工具追溯:', 'ツール追跡:'].some((p) => raw.startsWith(p))) return true;
  if ((raw.includes('recovery_ref=') || raw.includes('recovery_entry_ref=')) && raw.includes('@session/tool_bundles')) return true;
  return lower.includes('tool evidence:') || lower.includes('full tool output artifact');
}

export type AppendixKind = 'sources' | 'verification' | 'search_metrics';

const APPENDIX_WORDS: [AppendixKind, string[]][] = [
  ['sources', ['source', 'sources', 'reference', 'references', '来源', '引用', '参考', '参照元']],
  ['verification', ['verification', '验证', '核验', '検証']],
  ['search_metrics', ['search traceability', 'search statistics', '检索统计', '检索追溯', '検索統計', '検索追跡']],
];
const APPENDIX_KINDS = new Map<string, AppendixKind>(APPENDIX_WORDS.flatMap(([kind, words]) => words.map((w) => [w, kind] as [string, AppendixKind])));
// Longer than any keyword with its heading marks, emphasis, colon and blanks.
const APPENDIX_HEADING_MAX = 64;
// Characters that neither a keyword nor the marks around it hold: table rows, list numbers
// and most sentences are ruled out without the full parse.
const NOT_IN_APPENDIX_HEADING = /[|\d.,;!?()[\]`"'=/<>-]/;

/**
 * A whole line of at most three leading blanks, an optional "#" run, optional "**", the
 * keyword, optional "**" and an optional colon (which may also sit inside the emphasis).
 */
export function classifyAppendixHeading(line: string): AppendixKind | null {
  if (!line || line.length > APPENDIX_HEADING_MAX || NOT_IN_APPENDIX_HEADING.test(line)) return null;
  const lead = /^ {0,3}(?! )/.exec(line);
  if (!lead) return null;
  let s = line.slice(lead[0].length).replace(/^#{1,6}[ \t]*/, '').trim();
  if (s.startsWith('**')) s = s.slice(2).trimStart();
  if (/[:：]$/.test(s)) s = s.slice(0, -1).trimEnd();
  if (s.endsWith('**')) s = s.slice(0, -2).trimEnd();
  if (/[:：]$/.test(s)) s = s.slice(0, -1).trimEnd();
  return APPENDIX_KINDS.get(s.toLowerCase()) ?? null;
}

export function splitSourcesSection(text: string): { body: string; sources: string } {
  const found = findFirstUnfencedLine(text ?? '', (line) => classifyAppendixHeading(line) === 'sources');
  if (!found) return { body: text ?? '', sources: '' };
  return { body: text.slice(0, found.startOffset).trimEnd(), sources: text.slice(found.startOffset).trim() };
}

const MARKDOWN_HEADING = /^ {0,3}#{1,6}\s/;

export function removeAppendixSections(text: string, kinds: ReadonlySet<AppendixKind> | readonly AppendixKind[]): string {
  return joinLines(removeAppendixLines(splitLines(text ?? ''), kinds));
}

function removeAppendixLines(lines: readonly string[], kinds: ReadonlySet<AppendixKind> | readonly AppendixKind[]): string[] {
  const drop = new Set(kinds);
  const fenced = fenceTracker();
  const out: string[] = [];
  let dropping = false;
  for (const line of lines) {
    if (!fenced(line)) {
      const kind = classifyAppendixHeading(line);
      if (kind) dropping = drop.has(kind);
      else if (MARKDOWN_HEADING.test(line)) dropping = false;
    }
    if (!dropping) out.push(line);
  }
  return trimEndLines(collapseBlankLines(out));
}

/** The first line outside fences that heads the sources section, or -1. */
function sourcesHeadingIndex(lines: readonly string[]): number {
  const fenced = fenceTracker();
  for (let i = 0; i < lines.length; i++) if (!fenced(lines[i]) && classifyAppendixHeading(lines[i]) === 'sources') return i;
  return -1;
}

function sourceNumber(id: string): number {
  const m = /^S(\d+)$/.exec(id);
  return m ? Number(m[1]) : NaN;
}

const PATENT_NUMBER = /[A-Za-z]{2}\d{5,}[A-Za-z0-9/.-]{0,6}/;

function cardLabel(entry: SourceEntry, lang: UiLanguage): string {
  if (entry.sourceType === 'patent' && entry.sourceId && !entry.sourceId.startsWith('patent:')) return entry.sourceId.toUpperCase();
  const patent = PATENT_NUMBER.exec(entry.title ?? '') ?? PATENT_NUMBER.exec(entry.raw);
  if (patent) return patent[0].toUpperCase();
  if (entry.title) return entry.title;
  if (entry.sourceId) return entry.sourceId;
  const raw = entry.raw.replace(/\s+/g, ' ').trim();
  if (raw === '') return pickText3(lang, '来源详情', 'Source detail', 'ソース詳細');
  return raw.length > 72 ? `${raw.slice(0, 72)}...` : raw;
}

export function buildSourceCards(text: string, lang: UiLanguage): SourceCard[] {
  const entries = [...parseSourceEntries(text).values()];
  entries.sort((a, b) => {
    const na = sourceNumber(a.id);
    const nb = sourceNumber(b.id);
    return Number.isFinite(na) && Number.isFinite(nb) ? na - nb : a.id.localeCompare(b.id);
  });
  return entries.map((entry) => ({ id: entry.id, label: cardLabel(entry, lang), isIntermediate: isIntermediateSource(entry) }));
}

// ---- preparing a message --------------------------------------------------------------------------------

export interface PrepareOptions {
  hiddenIntermediateIds?: ReadonlySet<string> | readonly string[];
  variant?: 'message' | 'streaming';
  showSourceCards?: boolean;
  hideAppendixSections?: boolean;
  imageAssetMap?: AssetMap;
}

const BARE_MARKER_END = /[-*+.]$/;

function hideMarkerLines(input: readonly string[], hidden: ReadonlySet<string>): string[] {
  const lines: string[] = [];
  for (const line of input) {
    let next = line.includes('[')
      ? replaceSourceMarkers(line, (ids) => {
          const kept = ids.filter((id) => !hidden.has(id));
          return kept.length > 0 ? `[${kept.join(',')}]` : '';
        })
      : line;
    if (next.includes('(')) next = next.replace(/\(\s*\)/g, '');
    next = next.replace(/\s{2,}/g, ' ').trimEnd();
    if (BARE_MARKER_END.test(next) && /^\s*(?:[-*+]|\d+\.)$/.test(next)) continue;
    lines.push(next);
  }
  return trimEndLines(collapseBlankLines(lines));
}

// The first character of a numbered item of at most three leading blanks.
const LIST_START = /^[ \d]/;

function renumberOrderedLines(lines: readonly string[]): string[] {
  let previous: number | null = null;
  return lines.map((line) => {
      const m = LIST_START.test(line) ? /^( {0,3})(\d+)\. /.exec(line) : null;
      if (m) {
        const n: number = previous === null ? 1 : previous + 1;
        previous = n;
        return `${m[1]}${n}. ${line.slice(m[0].length)}`;
      }
      if (line.trim() === '' || /^\s*[-*+]\s/.test(line)) return line;
      previous = null;
      return line;
  });
}

// The steps below pass lines on, as the joined text would split again: no line holds a LF
// and only the last may end in a CR. An empty text is one empty line.

/** Lines of a text joined with LF, the lines split again where a kept CR ends one. */
function resplitAtCarriageReturns(lines: string[]): string[] {
  for (let i = 0; i < lines.length - 1; i++) if (lines[i].charCodeAt(lines[i].length - 1) === 13) return splitLines(joinLines(lines));
  return lines;
}

/** The lines of the joined text with its end trimmed. */
function trimEndLines(lines: string[]): string[] {
  let end = lines.length;
  while (end > 0 && lines[end - 1].trim() === '') end--;
  if (end === 0) return [''];
  const out = end === lines.length ? lines.slice() : lines.slice(0, end);
  out[end - 1] = out[end - 1].trimEnd();
  return out;
}

/** The lines of the joined text trimmed at both ends. */
function trimLines(lines: string[]): string[] {
  const out = trimEndLines(lines);
  let start = 0;
  while (start < out.length - 1 && out[start].trim() === '') start++;
  const kept = start === 0 ? out : out.slice(start);
  kept[0] = kept[0].trimStart();
  return kept;
}

/** Three or more consecutive line breaks of the joined text become two. */
function collapseBlankLines(lines: string[]): string[] {
  const out: string[] = [];
  for (let i = 0; i < lines.length; ) {
    if (lines[i] !== '') {
      out.push(lines[i++]);
      continue;
    }
    let end = i;
    while (end < lines.length && lines[end] === '') end++;
    // A run of empty lines stands for one break per line, less one, plus one at each side
    // that has a line.
    const before = i > 0 ? 1 : 0;
    const after = end < lines.length ? 1 : 0;
    const breaks = end - i - 1 + before + after;
    const keep = breaks >= 3 ? 3 - before - after : end - i;
    for (let k = 0; k < keep; k++) out.push('');
    i = end;
  }
  return out;
}

export function prepareMessageMarkdown(text: string, options: PrepareOptions = {}): string {
  if (!text) return '';
  const hidden = new Set(options.hiddenIntermediateIds ?? []);
  const variant = options.variant ?? 'message';
  // 1.
  let lines = resplitAtCarriageReturns(repairAnswerLines(splitLines(text)));
  // 2.
  if (options.showSourceCards || variant === 'streaming') {
    const at = sourcesHeadingIndex(lines);
    if (at >= 0) {
      const dropSources = options.showSourceCards || isAllIntermediate(joinLines(lines.slice(at)).trim());
      if (dropSources) lines = trimEndLines(lines.slice(0, at));
    }
  }
  // 3.
  if (options.hideAppendixSections) lines = removeAppendixLines(lines, ['sources', 'verification', 'search_metrics']);
  // 4.
  if (hidden.size > 0) lines = hideMarkerLines(lines, hidden);
  // 5.
  if (variant === 'streaming') {
    lines = renumberOrderedLines(lines);
    if (!hasVisibleMarkerInLines(lines, hidden)) lines = trimLines(removeAppendixLines(lines, ['verification']));
  }
  // 6.
  const normalized = joinLines(normalizeAnswerLines(lines, options.imageAssetMap ?? new Map())).trim();
  return normalized !== '' ? normalized : joinLines(lines).trim();
}

function isAllIntermediate(sources: string): boolean {
  const entries = [...parseSourceEntries(sources).values()];
  return sources !== '' && entries.length > 0 && entries.every(isIntermediateSource);
}

export function prepareStreamingMarkdown(
  text: string,
  showSourceCards = false,
  hiddenIntermediateIds: ReadonlySet<string> | readonly string[] = [],
  imageAssetMap?: AssetMap,
  hideAppendixSections = false,
  variant: 'message' | 'streaming' = 'streaming',
): string {
  if (!text) return '';
  return prepareMessageMarkdown(text, { showSourceCards, hiddenIntermediateIds, imageAssetMap, hideAppendixSections, variant });
}
