// The scheduler form's rules: the schedule being drafted, the text of a schedule, and the
// checks a submission passes before any call.
import dayjs from 'dayjs';
import { UNATTENDED_TOOLS, type CreateTaskInput, type ScheduleSpec, type SchedulerTask, type UnattendedTool, type UpdateTaskInput } from '../../app/clients/scheduler';
import { pickText3, uiLanguageLocaleTag, type UiLanguage } from '../../shared/language';

export type Frequency = 'daily' | 'weekly' | 'hourly' | 'once';

export interface SchedulerForm {
  editingId: string | null;
  name: string;
  prompt: string;
  frequency: Frequency;
  hour: string;
  minute: string;
  weekdays: number[];
  oneTimeAt: string;
  /** The tools an unattended run of the task may use without asking. */
  unattendedAllow: UnattendedTool[];
}

// Short weekday names by day number (0 is Sunday): [zh, en, ja].
const DAY_NAMES: readonly (readonly [string, string, string])[] = [
  ['周日', 'Sun', '日'],
  ['周一', 'Mon', '月'],
  ['周二', 'Tue', '火'],
  ['周三', 'Wed', '水'],
  ['周四', 'Thu', '木'],
  ['周五', 'Fri', '金'],
  ['周六', 'Sat', '土'],
];

export function weekdayName(day: number, language: UiLanguage): string {
  const names = DAY_NAMES[day];
  return names ? pickText3(language, ...names) : String(day);
}

/** Display order of the weekday chips. */
export const WEEKDAYS: readonly { day: number; label: string }[] = [1, 2, 3, 4, 5, 6, 0].map((day) => ({ day, label: weekdayName(day, 'en') }));

/** "YYYY-MM-DDTHH:MM" in local time. */
export function localDateTimeText(date: Date): string {
  return dayjs(date).format('YYYY-MM-DDTHH:mm');
}

export function defaultOneTimeText(now: number): string {
  return localDateTimeText(new Date(now + 10 * 60_000));
}

export function emptyForm(now: number): SchedulerForm {
  return { editingId: null, name: '', prompt: '', frequency: 'daily', hour: '9', minute: '0', weekdays: [1], oneTimeAt: defaultOneTimeText(now), unattendedAllow: [] };
}

export function formForTask(task: SchedulerTask, now: number): SchedulerForm {
  const schedule = task.schedule;
  return {
    editingId: task.id,
    name: task.name,
    prompt: task.prompt,
    frequency: schedule.kind,
    hour: String('hour' in schedule && schedule.hour !== undefined ? schedule.hour : 9),
    minute: String(schedule.minute),
    weekdays: schedule.kind === 'weekly' && schedule.weekdays.length > 0 ? [...schedule.weekdays] : [1],
    oneTimeAt: defaultOneTimeText(now),
    unattendedAllow: [...(task.unattended_allow ?? [])],
  };
}

/** Ticking a tool on or off; the list stays in the order shown. */
export function toggleUnattendedTool(selected: readonly UnattendedTool[], tool: UnattendedTool): UnattendedTool[] {
  const next = selected.includes(tool) ? selected.filter((t) => t !== tool) : [...selected, tool];
  return UNATTENDED_TOOLS.filter((t) => next.includes(t));
}

function readClamped(text: string, low: number, high: number, otherwise: number): number {
  const value = Number.parseInt(text.trim(), 10);
  if (!Number.isFinite(value)) return otherwise;
  return Math.min(high, Math.max(low, value));
}

/** A local "YYYY-MM-DDTHH:MM" as a date; null when it is not one. */
export function parseLocalDateTime(text: string): Date | null {
  const match = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})(?::(\d{2}))?$/.exec(text.trim());
  if (!match) return null;
  const [, y, mo, d, h, mi, s] = match.map(Number) as number[];
  const date = new Date(y, mo - 1, d, h, mi, s || 0, 0);
  if (date.getFullYear() !== y || date.getMonth() !== mo - 1 || date.getDate() !== d || date.getHours() !== h || date.getMinutes() !== mi) return null;
  return date;
}

export interface Draft {
  schedule: ScheduleSpec;
  /** ISO-8601 UTC instant of a one-time run; null when none or invalid. */
  oneTimeAt: string | null;
}

export function draftSchedule(form: SchedulerForm): Draft {
  const minute = readClamped(form.minute, 0, 59, 0);
  const hour = readClamped(form.hour, 0, 23, 9);
  if (form.frequency === 'once') {
    const at = parseLocalDateTime(form.oneTimeAt);
    return at
      ? { schedule: { kind: 'daily', hour: at.getHours(), minute: at.getMinutes() }, oneTimeAt: at.toISOString() }
      : { schedule: { kind: 'daily', hour, minute }, oneTimeAt: null };
  }
  if (form.frequency === 'hourly') return { schedule: { kind: 'hourly', minute }, oneTimeAt: null };
  if (form.frequency === 'weekly') return { schedule: { kind: 'weekly', hour, minute, weekdays: form.weekdays.length > 0 ? [...form.weekdays] : [1] }, oneTimeAt: null };
  return { schedule: { kind: 'daily', hour, minute }, oneTimeAt: null };
}

/** Selecting or deselecting a weekday chip: the last selected day stays; the selection is sorted. */
export function toggleWeekday(selected: readonly number[], day: number): number[] {
  if (selected.includes(day)) return selected.length === 1 ? [...selected] : selected.filter((d) => d !== day);
  return [...selected, day].sort((a, b) => a - b);
}

export function formatLocalDateTime(iso: string, language: UiLanguage): string {
  const at = Date.parse(iso);
  if (!Number.isFinite(at)) return iso;
  return new Date(at).toLocaleString(uiLanguageLocaleTag(language), { year: 'numeric', month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit' });
}

const clockAt = (hour: number | undefined, minute: number | undefined) => dayjs().startOf('day').hour(hour ?? 0).minute(minute ?? 0);
const time = (hour: number | undefined, minute: number | undefined) => clockAt(hour, minute).format('HH:mm');

export function scheduleText(schedule: ScheduleSpec, oneTimeAt: string | undefined | null, language: UiLanguage): string {
  const t = (zh: string, en: string, ja: string) => pickText3(language, zh, en, ja);
  if (oneTimeAt) return `${t('一次性', 'One-time', '1 回のみ')} ${formatLocalDateTime(oneTimeAt, language)}`;
  const minute = clockAt(0, schedule.minute).format('mm');
  if (schedule.kind === 'hourly') return t(`每小时第 ${minute} 分`, `Hourly at :${minute}`, `毎時 ${minute} 分`);
  const at = time(schedule.hour, schedule.minute);
  if (schedule.kind === 'daily') return `${t('每天', 'Daily', '毎日')} ${at}`;
  const days = (schedule.weekdays.length > 0 ? schedule.weekdays : [1]).map((d) => weekdayName(d, language)).join(t('、', ', ', '・'));
  return `${t('每周', 'Weekly', '毎週')} ${days} ${at}`;
}

export function draftText(form: SchedulerForm, language: UiLanguage): string {
  const draft = draftSchedule(form);
  if (form.frequency === 'once') {
    return draft.oneTimeAt ? scheduleText(draft.schedule, draft.oneTimeAt, language) : pickText3(language, '一次性（请选择日期和时间）', 'One-time (select date and time)', '1 回のみ（日時を選んでください）');
  }
  return scheduleText(draft.schedule, null, language);
}

export type Submission =
  | { kind: 'refused'; message: string }
  | { kind: 'create'; input: CreateTaskInput }
  | { kind: 'update'; input: UpdateTaskInput };

export function submission(form: SchedulerForm, now: number, language: UiLanguage = 'en'): Submission {
  const t = (zh: string, en: string, ja: string) => pickText3(language, zh, en, ja);
  const name = form.name.trim();
  const prompt = form.prompt.trim();
  if (name === '' || prompt === '') return { kind: 'refused', message: t('名称和提示词为必填项。', 'Name and prompt are required.', '名前とプロンプトは必須です。') };
  const draft = draftSchedule(form);
  // A new task that allows nothing leaves the list out; an edit always sends it, so
  // unticking the last tool clears it.
  const allowed = form.unattendedAllow.length > 0 ? { unattended_allow: [...form.unattendedAllow] } : {};
  if (form.editingId !== null) {
    if (form.frequency === 'once') return { kind: 'refused', message: t('编辑时暂不能改为一次性任务。请取消编辑并新建任务。', 'Editing cannot convert a task to one-time yet. Cancel edit and create a new task.', '編集では 1 回のみのタスクに変更できません。編集をやめて新しいタスクを作成してください。') };
    return { kind: 'update', input: { id: form.editingId, name, prompt, schedule: draft.schedule, unattended_allow: [...form.unattendedAllow] } };
  }
  if (form.frequency === 'once') {
    if (draft.oneTimeAt === null) return { kind: 'refused', message: t('请选择有效的一次性执行时间。', 'Pick a valid one-time execution datetime.', '有効な実行日時を選んでください。') };
    if (Date.parse(draft.oneTimeAt) <= now) return { kind: 'refused', message: t('一次性执行时间必须在将来。', 'One-time execution datetime must be in the future.', '実行日時は未来の日時にしてください。') };
    return { kind: 'create', input: { name, prompt, schedule: draft.schedule, enabled: true, one_time_at: draft.oneTimeAt, ...allowed } };
  }
  return { kind: 'create', input: { name, prompt, schedule: draft.schedule, enabled: true, ...allowed } };
}
