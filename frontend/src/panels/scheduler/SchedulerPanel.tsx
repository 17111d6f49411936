// The scheduled prompts: list, create (recurring or one-time), edit, enable or disable, run
// now and delete, with the finished one-time tasks folded away in a completed list.
import CloseIcon from '@mui/icons-material/Close';
import RefreshIcon from '@mui/icons-material/Refresh';
import ScheduleIcon from '@mui/icons-material/Schedule';
import Button from '@mui/material/Button';
import Checkbox from '@mui/material/Checkbox';
import Chip from '@mui/material/Chip';
import CircularProgress from '@mui/material/CircularProgress';
import Dialog from '@mui/material/Dialog';
import Drawer from '@mui/material/Drawer';
import FormControlLabel from '@mui/material/FormControlLabel';
import IconButton from '@mui/material/IconButton';
import MenuItem from '@mui/material/MenuItem';
import TextField from '@mui/material/TextField';
import Tooltip from '@mui/material/Tooltip';
import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { hasRunOneTimeTask, isFinishedOneTimeTask, isOneTimeTask } from '../../app/clients/controlPlane';
import {
  createScheduledTask,
  deleteScheduledTask,
  getSchedulerWakeupStatus,
  listScheduledTasks,
  runScheduledTaskNow,
  setScheduledTaskEnabled,
  updateScheduledTask,
  UNATTENDED_TOOLS,
  type SchedulerTask,
  type UnattendedTool,
} from '../../app/clients/scheduler';
import { ConfirmDialog } from '../../app/common/ConfirmDialog';
import { errorMessageOf } from '../../shared/errors';
import { pickText3, type UiLanguage } from '../../shared/language';
import { draftText, emptyForm, formatLocalDateTime, formForTask, scheduleText, submission, toggleUnattendedTool, toggleWeekday, WEEKDAYS, type Frequency, type SchedulerForm } from './schedulerDraft';

/** The refresh spinner stays this long after a load, so a fast one still shows. */
export const LOADING_LINGER_MS = 500;

export interface SchedulerPanelProps {
  uiLanguage: UiLanguage;
  open: boolean;
  visible?: boolean;
  onClose: () => void;
  mode?: 'modal' | 'drawer';
  onChanged?: () => void;
  /** Clock seam for tests. */
  now?: () => number;
}

/** Each tool an unattended run may be allowed, with what allowing it lets the run do: [zh, en, ja]. */
const UNATTENDED_TOOL_TEXT: Record<UnattendedTool, { label: [string, string, string]; warning: [string, string, string] }> = {
  exec: {
    label: ['本地命令', 'Local commands', 'ローカルコマンド'],
    warning: [
      '运行可在你的电脑上执行命令，可更改或删除文件。内嵌的 shell 代码仍会被拒绝。',
      'The run may run commands on your computer, which can change or delete files. Embedded shell code is still refused.',
      '実行はこのコンピューターでコマンドを実行でき、ファイルを変更・削除できます。埋め込まれたシェルコードは引き続き拒否されます。',
    ],
  },
  python: {
    label: ['Python 脚本', 'Python scripts', 'Python スクリプト'],
    warning: [
      '运行可执行模型编写的 Python 代码，它能读写你的文件。',
      'The run may run Python code the model wrote, which can read and write your files.',
      '実行はモデルが書いた Python コードを実行でき、ファイルを読み書きできます。',
    ],
  },
  skills: {
    label: ['技能变更', 'Skill changes', 'スキルの変更'],
    warning: [
      '运行可安装、更改或删除技能，这会改变之后每次对话的行为。',
      'The run may install, change or delete skills, which changes how every later chat behaves.',
      '実行はスキルをインストール・変更・削除でき、以降のすべてのチャットの動作が変わります。',
    ],
  },
  mcp: {
    label: ['MCP 服务器变更', 'MCP server changes', 'MCP サーバーの変更'],
    warning: [
      '运行可启用、停用或删除 MCP 服务器。安装新服务器仍需你确认。',
      'The run may enable, disable or delete MCP servers. Installing a new server still needs you.',
      '実行は MCP サーバーを有効化・無効化・削除できます。新しいサーバーのインストールには引き続きあなたの確認が必要です。',
    ],
  },
};

const FREQUENCIES: { value: Frequency; label: string }[] = [
  { value: 'daily', label: 'Daily' },
  { value: 'weekly', label: 'Weekly' },
  { value: 'hourly', label: 'Hourly' },
  { value: 'once', label: 'Once' },
];

export default function SchedulerPanel({ uiLanguage, open, visible = open, onClose, mode = 'modal', onChanged, now = Date.now }: SchedulerPanelProps) {
  const t = (zh: string, en: string, ja: string) => pickText3(uiLanguage, zh, en, ja);
  const [tasks, setTasks] = useState<SchedulerTask[]>([]);
  const [loading, setLoading] = useState(false);
  const [saving, setSaving] = useState(false);
  const [message, setMessage] = useState('');
  const [showCompleted, setShowCompleted] = useState(false);
  const [form, setForm] = useState<SchedulerForm>(() => emptyForm(now()));
  const [confirmTarget, setConfirmTarget] = useState<SchedulerTask | null>(null);
  const [deleteError, setDeleteError] = useState<string | null>(null);
  const [deletingId, setDeletingId] = useState<string | null>(null);
  const [wakeupAvailable, setWakeupAvailable] = useState(true);
  const linger = useRef<ReturnType<typeof setTimeout> | null>(null);
  const mounted = useRef(true);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
      if (linger.current) clearTimeout(linger.current);
    };
  }, []);

  const load = useCallback(async () => {
    if (linger.current) clearTimeout(linger.current);
    setLoading(true);
    try {
      const [list, wakeup] = await Promise.all([
        listScheduledTasks(),
        getSchedulerWakeupStatus().catch(() => ({ available: true })),
      ]);
      if (mounted.current) {
        setTasks(list);
        setWakeupAvailable(wakeup.available);
      }
    } catch (error) {
      if (mounted.current) setMessage(`Failed to load tasks: ${errorMessageOf(error)}`);
    } finally {
      linger.current = setTimeout(() => {
        if (mounted.current) setLoading(false);
      }, LOADING_LINGER_MS);
    }
  }, []);

  useEffect(() => {
    if (open) {
      setShowCompleted(false);
      void load();
    } else {
      setConfirmTarget(null);
      setDeleteError(null);
      setDeletingId(null);
    }
  }, [open, load]);

  const changed = async () => {
    await load();
    onChanged?.();
  };

  const update = (patch: Partial<SchedulerForm>) => setForm((f) => ({ ...f, ...patch }));
  const resetForm = () => setForm(emptyForm(now()));

  const submit = async () => {
    const next = submission(form, now());
    if (next.kind === 'refused') {
      setMessage(next.message);
      return;
    }
    setSaving(true);
    setMessage('');
    try {
      if (next.kind === 'update') await updateScheduledTask(next.input);
      else await createScheduledTask(next.input);
      await changed();
      resetForm();
      setMessage('Saved.');
    } catch (error) {
      setMessage(`Save failed: ${errorMessageOf(error)}`);
    } finally {
      setSaving(false);
    }
  };

  const toggle = async (task: SchedulerTask) => {
    try {
      await setScheduledTaskEnabled(task.id, !task.enabled);
      await changed();
    } catch (error) {
      const text = errorMessageOf(error);
      setMessage(text.includes('Cannot enable one-time task after its scheduled time') ? 'This one-time task has expired and cannot be enabled. Create a new task.' : `Failed to toggle task status: ${text}`);
    }
  };

  const runNow = async (task: SchedulerTask) => {
    try {
      const trigger = await runScheduledTaskNow(task.id);
      setMessage(trigger ? 'Task triggered.' : 'Task was not triggered (possibly deduplicated or disabled).');
      await changed();
    } catch (error) {
      setMessage(`Run failed: ${errorMessageOf(error)}`);
    }
  };

  const confirmDelete = async () => {
    const target = confirmTarget;
    if (!target) return;
    setDeleteError(null);
    setDeletingId(target.id);
    try {
      await deleteScheduledTask(target.id);
      await changed();
      if (form.editingId === target.id) resetForm();
      setConfirmTarget(null);
    } catch (error) {
      setDeleteError(`Delete failed: ${errorMessageOf(error)}`);
    } finally {
      setDeletingId(null);
    }
  };

  const at = now();
  const active = tasks.filter((task) => !isFinishedOneTimeTask(task, at));
  const completed = tasks.filter((task) => isFinishedOneTimeTask(task, at));
  const lastRun = (task: SchedulerTask) =>
    task.last_run_status ? (
      <div className="text-xs" style={{ color: 'var(--surface-text-muted)' }}>
        {`Last run: ${task.last_run_status}${task.last_run_at ? ` · ${formatLocalDateTime(task.last_run_at, uiLanguage)}` : ''}`}
      </div>
    ) : null;

  const taskCard = (task: SchedulerTask, done: boolean) => (
    <div key={task.id} data-task-id={task.id} className="flex flex-col gap-1 rounded-lg border p-3" style={{ borderColor: 'var(--surface-border)', opacity: done ? 0.75 : 1 }}>
      <div className="truncate text-sm font-medium">{task.name}</div>
      <div className="text-xs" style={{ color: 'var(--surface-text-muted)' }}>
        {scheduleText(task.schedule, task.one_time_at, uiLanguage)}
      </div>
      <div className="text-xs">{done ? (hasRunOneTimeTask(task) ? 'Status: completed (one-time)' : 'Status: expired (one-time)') : task.enabled ? 'Status: enabled' : 'Status: disabled'}</div>
      {lastRun(task)}
      <div className="mt-1 flex flex-wrap gap-2">
        {done ? null : (
          <>
            <Hint title={task.enabled ? '' : 'Task is disabled. Enable first.'}>
              <Button size="small" variant="outlined" disabled={!task.enabled} onClick={() => void runNow(task)}>
                Run now
              </Button>
            </Hint>
            <Button size="small" variant="outlined" onClick={() => void toggle(task)}>
              {task.enabled ? 'Disable' : 'Enable'}
            </Button>
            <Hint title={isOneTimeTask(task) ? 'Delete and recreate one-time tasks' : ''}>
              <Button
                size="small"
                variant="outlined"
                disabled={isOneTimeTask(task)}
                onClick={() => {
                  setForm(formForTask(task, now()));
                  setMessage('');
                }}
              >
                Edit
              </Button>
            </Hint>
          </>
        )}
        <Button size="small" variant="outlined" color="error" onClick={() => setConfirmTarget(task)}>
          Delete
        </Button>
      </div>
    </div>
  );

  const body = (
    <div data-testid="scheduler-panel" className="flex h-full min-h-0 flex-col" style={{ background: 'var(--surface-bg)', color: 'var(--surface-text)' }} onClick={(e) => e.stopPropagation()}>
      <header className="flex shrink-0 items-center gap-2 border-b px-4 py-3" style={{ borderColor: 'var(--surface-border)' }}>
        <ScheduleIcon fontSize="small" />
        <h2 className="m-0 flex-1 text-base font-semibold">Scheduled Tasks</h2>
        <IconButton size="small" aria-label={t('关闭', 'Close', '閉じる')} onClick={onClose}>
          <CloseIcon fontSize="small" />
        </IconButton>
      </header>
      <div className="grid min-h-0 flex-1 grid-cols-1 gap-4 overflow-auto p-4 md:grid-cols-2">
        <section className="flex flex-col gap-3">
          <h3 className="m-0 text-sm font-semibold">{form.editingId ? 'Edit Task' : 'New Task'}</h3>
          <TextField size="small" label="Task name" value={form.name} onChange={(e) => update({ name: e.target.value })} />
          <TextField size="small" label="Prompt" multiline rows={4} placeholder="Prompt that will be auto-sent as user message" value={form.prompt} onChange={(e) => update({ prompt: e.target.value })} />
          <div className="flex flex-col gap-3 rounded-lg border p-3" style={{ borderColor: 'var(--surface-border)' }}>
            <TextField select size="small" label="Frequency" value={form.frequency} onChange={(e) => update({ frequency: e.target.value as Frequency })}>
              {FREQUENCIES.map((f) => (
                <MenuItem key={f.value} value={f.value}>
                  {f.label}
                </MenuItem>
              ))}
            </TextField>
            {form.frequency === 'once' ? (
              <TextField size="small" type="datetime-local" label="When" value={form.oneTimeAt} onChange={(e) => update({ oneTimeAt: e.target.value })} slotProps={{ inputLabel: { shrink: true } }} />
            ) : (
              <div className="flex gap-3">
                {form.frequency === 'hourly' ? null : (
                  <TextField size="small" type="number" label="Hour" value={form.hour} onChange={(e) => update({ hour: e.target.value })} slotProps={{ htmlInput: { min: 0, max: 23 } }} />
                )}
                <TextField size="small" type="number" label="Minute" value={form.minute} onChange={(e) => update({ minute: e.target.value })} slotProps={{ htmlInput: { min: 0, max: 59 } }} />
              </div>
            )}
            {form.frequency === 'weekly' ? (
              <div className="flex flex-col gap-1">
                <span className="text-xs">Weekdays</span>
                <div className="flex flex-wrap gap-1">
                  {WEEKDAYS.map(({ day, label }) => (
                    <Chip key={day} size="small" label={label} color={form.weekdays.includes(day) ? 'primary' : 'default'} variant={form.weekdays.includes(day) ? 'filled' : 'outlined'} onClick={() => update({ weekdays: toggleWeekday(form.weekdays, day) })} />
                  ))}
                </div>
              </div>
            ) : null}
          </div>
          <fieldset data-testid="scheduler-unattended" className="m-0 flex flex-col gap-1 rounded-lg border p-3" style={{ borderColor: 'var(--surface-border)' }}>
            <legend className="px-1 text-xs font-semibold">{t('无人值守运行', 'Unattended runs', '無人実行')}</legend>
            <p className="m-0 text-xs" style={{ color: 'var(--surface-text-muted)' }}>
              {t(
                '定时运行时无人回答确认。除非在此允许，需要你批准的操作都会被拒绝，运行会在没有它们的情况下继续。',
                'Nobody is there to answer when a task runs on its schedule. Actions that need your approval are refused unless you allow them here, and the run carries on without them.',
                '予定どおりに実行されるとき、確認に答える人はいません。ここで許可しない限り、承認が必要な操作は拒否され、実行はそれなしで続きます。',
              )}
            </p>
            {UNATTENDED_TOOLS.map((tool) => {
              const text = UNATTENDED_TOOL_TEXT[tool];
              const checked = form.unattendedAllow.includes(tool);
              return (
                <div key={tool} className="flex flex-col">
                  <FormControlLabel
                    control={<Checkbox size="small" checked={checked} onChange={() => update({ unattendedAllow: toggleUnattendedTool(form.unattendedAllow, tool) })} />}
                    label={<span className="text-sm">{t(...text.label)}</span>}
                  />
                  <span data-testid={`scheduler-unattended-warning-${tool}`} className="ml-8 text-xs" style={{ color: checked ? 'var(--surface-text-warning, #b45309)' : 'var(--surface-text-muted)' }}>
                    {t(...text.warning)}
                  </span>
                </div>
              );
            })}
          </fieldset>
          <div data-testid="scheduler-draft" className="text-xs" style={{ color: 'var(--surface-text-muted)' }}>
            {`Schedule: ${draftText(form, uiLanguage)}`}
          </div>
          <div className="flex gap-2">
            <Button variant="contained" size="small" disabled={saving} onClick={() => void submit()} startIcon={saving ? <CircularProgress size={14} /> : null}>
              {form.editingId ? 'Save' : 'Create'}
            </Button>
            {form.editingId ? (
              <Button size="small" onClick={resetForm}>
                Cancel
              </Button>
            ) : null}
          </div>
          {message ? (
            <div role="status" data-testid="scheduler-message" className="text-sm">
              {message}
            </div>
          ) : null}
        </section>
        <section className="flex flex-col gap-3">
          <div className="flex items-center gap-2">
            <h3 className="m-0 flex-1 text-sm font-semibold">Tasks</h3>
            <IconButton size="small" aria-label="Refresh" disabled={loading} onClick={() => void load()}>
              {loading ? <CircularProgress size={16} /> : <RefreshIcon fontSize="small" />}
            </IconButton>
          </div>
          {wakeupAvailable ? null : (
            <div role="note" data-testid="scheduler-wakeup-notice" className="rounded-md border px-3 py-2 text-sm" style={{ borderColor: 'var(--surface-border)' }}>
              {t(
                '计划任务只会在 Halvet Desktop 运行时执行：未找到可唤醒它的 crontab。',
                'Scheduled tasks run only while Halvet Desktop is running: no crontab was found to wake it.',
                'スケジュールされたタスクは Halvet Desktop の実行中にのみ動作します：起動に使う crontab が見つかりません。',
              )}
            </div>
          )}
          {tasks.length === 0 ? <div className="text-sm" style={{ color: 'var(--surface-text-muted)' }}>No scheduled tasks</div> : null}
          {tasks.length > 0 && active.length === 0 ? <div className="text-sm" style={{ color: 'var(--surface-text-muted)' }}>No active tasks</div> : null}
          {active.map((task) => taskCard(task, false))}
          {completed.length > 0 ? (
            <div className="flex flex-col gap-2">
              <button type="button" className="text-left text-sm font-semibold" aria-expanded={showCompleted} onClick={() => setShowCompleted((v) => !v)}>
                {`Completed (${completed.length})`}
              </button>
              {showCompleted ? completed.map((task) => taskCard(task, true)) : null}
            </div>
          ) : null}
        </section>
      </div>
      <ConfirmDialog
        open={confirmTarget !== null}
        title="Delete Scheduled Task"
        message={`After deleting "${confirmTarget?.name ?? ''}", it will be removed from the task list and will no longer run automatically.`}
        cancelLabel="Cancel"
        confirmLabel="Delete"
        closeLabel="Close"
        loading={deletingId !== null}
        error={deleteError}
        onClose={() => {
          setConfirmTarget(null);
          setDeleteError(null);
        }}
        onConfirm={() => void confirmDelete()}
      />
    </div>
  );

  const backdrop = { backdrop: { style: { background: 'rgba(0, 0, 0, 0.4)' } } };
  if (mode === 'drawer') {
    return (
      <Drawer anchor="right" open={visible} onClose={onClose} transitionDuration={{ enter: 300, exit: 200 }} slotProps={{ ...backdrop, paper: { style: { width: 'min(900px, 100%)', height: '100%' } } }}>
        {body}
      </Drawer>
    );
  }
  return (
    <Dialog open={visible} onClose={onClose} maxWidth={false} slotProps={{ ...backdrop, paper: { style: { width: 900, maxWidth: '100%', maxHeight: '85vh' } } }}>
      {body}
    </Dialog>
  );
}

function Hint({ title, children }: { title: string; children: ReactNode }) {
  if (!title) return <>{children}</>;
  return (
    <Tooltip title={title}>
      <span>{children}</span>
    </Tooltip>
  );
}
