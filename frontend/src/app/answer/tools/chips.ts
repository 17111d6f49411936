// The chips of a tool line and the helpers every tool's line builds them with: a collapsed
// text cut to a limit, a prefixed chip, the list that drops empties and repeats, the
// next-step hint, and the runtime and automatic-approval chips that the python, runtime and
// skills lines share.
import { isRecord } from '../../model/chatRecords';
import type { ProgressItem } from '../../model/types';

export interface ActivityChip {
  text: string;
  title?: string;
}

export interface ToolActivityDescriptor {
  headline: string;
  headlineTitle?: string;
  chips: ActivityChip[];
  nextStep: { text: string; title: string } | null;
}

export const CHIP_LIMIT = 6;

export function collapseText(value: unknown): string {
  return typeof value === 'string' ? value.replace(/\s+/g, ' ').trim() : typeof value === 'number' || typeof value === 'boolean' ? String(value) : '';
}

/** A collapsed text cut to `limit` characters with "..."; the full text becomes the title. */
export function cutChip(value: unknown, limit: number): ActivityChip {
  const text = collapseText(value);
  return text.length > limit ? { text: `${text.slice(0, limit)}...`, title: text } : { text };
}

export function prefixedChip(prefix: string, value: unknown, limit: number, fullValue?: string): ActivityChip | null {
  const cut = cutChip(value, limit);
  if (cut.text === '') return null;
  const full = fullValue ?? collapseText(value);
  return { text: `${prefix}${cut.text}`, ...(cut.title || fullValue ? { title: `${prefix}${full}` } : {}) };
}

/** Collects chips: empties, repeats and those past the limit are dropped. */
export class ChipList {
  readonly chips: ActivityChip[] = [];
  constructor(private readonly limit = CHIP_LIMIT) {}
  add(chip: ActivityChip | string | null | undefined): this {
    const value = typeof chip === 'string' ? { text: chip } : chip;
    if (!value || value.text.trim() === '' || this.chips.length >= this.limit || this.chips.some((c) => c.text === value.text)) return this;
    this.chips.push(value);
    return this;
  }
}

export function nextStep(text: string): { text: string; title: string } {
  const cut = cutChip(text, 72);
  return { text: `Next: ${cut.text}`, title: `Next: ${collapseText(text)}` };
}

const chipResultOf = (entry: ProgressItem): Record<string, unknown> => (isRecord(entry.result) ? entry.result : {});
const chipText = (value: unknown) => (typeof value === 'string' ? value.trim() : '');

/** The runtime record of a result: its `runtime_sync` (or `runtime`); the result itself for the runtime tool. */
export function runtimeRecord(result: Record<string, unknown>, isRuntimeTool = false): Record<string, unknown> {
  if (isRecord(result.runtime_sync)) return result.runtime_sync;
  if (isRecord(result.runtime)) return result.runtime;
  return isRuntimeTool ? result : {};
}

/** The runtime chip of a result (see `runtimeRecord`). */
export function runtimeChip(result: Record<string, unknown>, isRuntimeTool = false): string | null {
  const sync = runtimeRecord(result, isRuntimeTool);
  const status = chipText(sync.status);
  const skill = ['skill_system_python', 'isolated'].includes(chipText(sync.mode)) || chipText(sync.scope) === 'skill';
  switch (status) {
    case 'deferred':
      return 'Runtime prepares on first use';
    case 'ready':
      return skill ? 'Skill runtime ready' : 'Session runtime ready';
    case 'applied':
      return skill ? 'Prepared skill runtime' : 'Prepared session runtime';
    case 'failed':
      return 'Runtime setup failed';
    default:
      return null;
  }
}

/** The chip of an automatic approval of this call's runtime preparation, when the turn holds one. */
export function automaticApprovalChip(entry: ProgressItem, turn: readonly ProgressItem[]): string | null {
  const id = `approval::${entry.toolCallId ?? ''}`;
  if (!entry.toolCallId || !['python', 'skills'].includes(entry.toolName ?? '')) return null;
  const approval = [...turn].reverse().find((i) => i.toolCallId === id && (i.type === 'approval_resolved' || i.status === 'completed'));
  const result = approval ? chipResultOf(approval) : null;
  if (!result || result.auto_approved !== true) return null;
  return chipText(result.approval_source) === 'session_memory' ? 'Reused a prior approval to prepare the runtime' : 'System prepared the runtime automatically';
}
