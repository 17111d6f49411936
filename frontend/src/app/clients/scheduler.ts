// The scheduler client ("Automations"): validated requests and answers of the core's
// scheduler commands. Invalid input fails before any command is sent.
import { z } from '../../shared/schemaConfig';
import { desktopOnlyError, invokeCommand, isDesktopRuntime } from '../../shared/commands';

const FEATURE = 'Automations';

/** "Invalid <label>: <path>: <message>" for the first problem zod reports. */
export function validate<T>(schema: z.ZodType<T>, value: unknown, label: string): T {
  const result = schema.safeParse(value);
  if (result.success) return result.data;
  const issue = result.error.issues[0];
  if (!issue) throw new Error(`Invalid ${label}: unknown schema validation failure`);
  const path = issue.path.length > 0 ? issue.path.map(String).join('.') : '<root>';
  throw new Error(`Invalid ${label}: ${path}: ${issue.message}`);
}

/** A required text, trimmed; blank fails with "Invalid <field>: must not be empty". */
export function requireText(value: unknown, fieldLabel: string): string {
  const text = typeof value === 'string' ? value.trim() : '';
  if (text === '') throw new Error(`Invalid ${fieldLabel}: must not be empty`);
  return text;
}

const optionalText = (value: unknown): string | undefined => {
  const text = typeof value === 'string' ? value.trim() : '';
  return text === '' ? undefined : text;
};

const minute = z.number().int().min(0).max(59);
const hourFor = (kind: string) =>
  z.number({ error: (issue) => (issue.input === undefined ? `hour is required for ${kind} schedule` : undefined) }).int().min(0).max(23);
const weekdays = z
  .array(z.number().int().min(0).max(6), {
    error: (issue) => (issue.input === undefined ? 'weekdays must not be empty for weekly schedule' : undefined),
  })
  .min(1, 'weekdays must not be empty for weekly schedule')
  .transform((days) => [...new Set(days)].sort((a, b) => a - b));

export const scheduleSpecSchema = z.discriminatedUnion('kind', [
  z.object({ kind: z.literal('hourly'), minute }),
  z.object({ kind: z.literal('daily'), hour: hourFor('daily'), minute }),
  z.object({ kind: z.literal('weekly'), hour: hourFor('weekly'), minute, weekdays }),
]);
export type ScheduleSpec = z.infer<typeof scheduleSpecSchema>;

/** An optional text of an answer: kept (trimmed) only when not blank. */
export const readText = z.preprocess((v) => (typeof v === 'string' && v.trim() !== '' ? v.trim() : undefined), z.string().optional());

/** The tools a task may let its unattended runs use without asking, in the order shown. */
export const UNATTENDED_TOOLS = ['exec', 'python', 'skills', 'mcp'] as const;
export type UnattendedTool = (typeof UNATTENDED_TOOLS)[number];
const unattendedAllow = z.array(z.enum(UNATTENDED_TOOLS));

export const schedulerTaskSchema = z.object({
  id: z.string(),
  name: z.string(),
  prompt: z.string(),
  schedule: scheduleSpecSchema,
  enabled: z.boolean(),
  created_at: z.string(),
  updated_at: z.string(),
  one_time_at: readText,
  created_via: readText,
  last_run_at: readText,
  last_run_status: readText,
  unattended_allow: unattendedAllow.optional(),
});
export type SchedulerTask = z.infer<typeof schedulerTaskSchema>;

export const schedulerTriggerSchema = z.object({
  run_id: z.string(),
  task_id: z.string(),
  task_name: z.string(),
  prompt: z.string(),
  trigger_source: z.string(),
  scheduled_at: z.string(),
  triggered_at: z.string(),
});
export type SchedulerTrigger = z.infer<typeof schedulerTriggerSchema>;

export interface CreateTaskInput {
  id?: string | null;
  name: string;
  prompt: string;
  schedule: unknown;
  enabled?: boolean | null;
  one_time_at?: string | null;
  created_via?: string | null;
  unattended_allow?: UnattendedTool[];
}

export interface UpdateTaskInput {
  id: string;
  name?: string | null;
  prompt?: string | null;
  schedule?: unknown;
  enabled?: boolean | null;
  unattended_allow?: UnattendedTool[];
}

const CREATE = 'scheduler create request';
const UPDATE = 'scheduler update request';

function withoutUndefined(record: Record<string, unknown>): Record<string, unknown> {
  return Object.fromEntries(Object.entries(record).filter(([, v]) => v !== undefined));
}

export function buildCreateRequest(input: CreateTaskInput): Record<string, unknown> {
  const name = requireText(input.name, `${CREATE}.name`);
  const prompt = requireText(input.prompt, `${CREATE}.prompt`);
  const schema = z.object({ schedule: scheduleSpecSchema, enabled: z.boolean().optional(), unattended_allow: unattendedAllow.optional() });
  const checked = validate(schema, { schedule: input.schedule, enabled: input.enabled ?? undefined, unattended_allow: input.unattended_allow }, CREATE);
  return withoutUndefined({
    id: optionalText(input.id),
    name,
    prompt,
    schedule: checked.schedule,
    enabled: checked.enabled,
    one_time_at: optionalText(input.one_time_at),
    created_via: optionalText(input.created_via),
    unattended_allow: checked.unattended_allow,
  });
}

export function buildUpdateRequest(input: UpdateTaskInput): Record<string, unknown> {
  const id = requireText(input.id, `${UPDATE}.id`);
  const name = input.name == null ? undefined : requireText(input.name, `${UPDATE}.name`);
  const prompt = input.prompt == null ? undefined : requireText(input.prompt, `${UPDATE}.prompt`);
  const schema = z.object({ schedule: scheduleSpecSchema.optional(), enabled: z.boolean().optional(), unattended_allow: unattendedAllow.optional() });
  const checked = validate(schema, { schedule: input.schedule ?? undefined, enabled: input.enabled ?? undefined, unattended_allow: input.unattended_allow }, UPDATE);
  return withoutUndefined({ id, name, prompt, schedule: checked.schedule, enabled: checked.enabled, unattended_allow: checked.unattended_allow });
}

function requireDesktop(): void {
  if (!isDesktopRuntime()) throw desktopOnlyError(FEATURE);
}

export async function listScheduledTasks(): Promise<SchedulerTask[]> {
  if (!isDesktopRuntime()) return [];
  return validate(z.array(schedulerTaskSchema), await invokeCommand('scheduler_list_tasks'), 'scheduled task list');
}

export async function createScheduledTask(input: CreateTaskInput): Promise<SchedulerTask> {
  requireDesktop();
  const request = buildCreateRequest(input);
  return validate(schedulerTaskSchema, await invokeCommand('scheduler_create_task', { request }), 'scheduled task');
}

export async function updateScheduledTask(input: UpdateTaskInput): Promise<SchedulerTask> {
  requireDesktop();
  const request = buildUpdateRequest(input);
  return validate(schedulerTaskSchema, await invokeCommand('scheduler_update_task', { request }), 'scheduled task');
}

export async function deleteScheduledTask(taskId: string): Promise<void> {
  requireDesktop();
  await invokeCommand('scheduler_delete_task', { taskId: requireText(taskId, 'scheduler delete taskId') });
}

export async function setScheduledTaskEnabled(taskId: string, enabled: boolean): Promise<SchedulerTask> {
  requireDesktop();
  const answer = await invokeCommand('scheduler_set_enabled', { taskId: requireText(taskId, 'scheduler set-enabled taskId'), enabled });
  return validate(schedulerTaskSchema, answer, 'scheduled task');
}

/** Whether the system can start the program for a task (a crontab on Linux). */
export interface SchedulerWakeupStatus {
  available: boolean;
  reason?: string;
}

const wakeupStatusSchema = z.object({ available: z.boolean(), reason: z.string().optional() });

export async function getSchedulerWakeupStatus(): Promise<SchedulerWakeupStatus> {
  if (!isDesktopRuntime()) return { available: true };
  return validate(wakeupStatusSchema, await invokeCommand('scheduler_wakeup_status'), 'scheduler wake-up status');
}

export async function runScheduledTaskNow(taskId: string): Promise<SchedulerTrigger | null> {
  requireDesktop();
  const answer = await invokeCommand('scheduler_run_now', { taskId: requireText(taskId, 'scheduler run-now taskId') });
  return answer == null ? null : validate(schedulerTriggerSchema, answer, 'scheduler trigger payload');
}

export async function listPendingTriggers(): Promise<SchedulerTrigger[]> {
  if (!isDesktopRuntime()) return [];
  return validate(z.array(schedulerTriggerSchema), await invokeCommand('scheduler_list_pending_triggers'), 'scheduler trigger payload list');
}

export async function ackTrigger(runId: string): Promise<void> {
  requireDesktop();
  await invokeCommand('scheduler_ack_trigger', { runId: requireText(runId, 'scheduler ack runId') });
}

const MARK = 'scheduler mark-run-started request';
const FINISH = 'scheduler finish-run request';

export async function markRunStarted(taskId: string, runId: string, requestId: string): Promise<void> {
  requireDesktop();
  const request = {
    task_id: requireText(taskId, `${MARK}.task_id`),
    run_id: requireText(runId, `${MARK}.run_id`),
    request_id: requireText(requestId, `${MARK}.request_id`),
  };
  await invokeCommand('scheduler_mark_run_started', { request });
}

export type RunStatus = 'completed' | 'failed' | 'stopped' | 'cancelled_before_start';

export async function finishRun(taskId: string, runId: string, status: RunStatus, error?: string | null): Promise<void> {
  requireDesktop();
  const request = withoutUndefined({
    task_id: requireText(taskId, `${FINISH}.task_id`),
    run_id: requireText(runId, `${FINISH}.run_id`),
    status: requireText(status, `${FINISH}.status`),
    error: optionalText(error),
  });
  await invokeCommand('scheduler_finish_run', { request });
}
