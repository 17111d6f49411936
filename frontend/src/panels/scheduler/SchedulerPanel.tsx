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
import { draftText, emptyForm, formatLocalDateTime, formForTask, scheduleText, submission, toggleUnattendedTool, toggleWeekday, weekdayName, WEEKDAYS, type Frequency, type SchedulerForm } from './schedulerDraft';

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

const FREQUENCIES: { value: Frequency; label: [string, string, string] }[] = [
  { value: 'daily', label: ['每天', 'Daily', '毎日'] },
  { value: 'weekly', label: ['每周', 'Weekly', '毎週'] },
  { value: 'hourly', label: ['每小时', 'Hourly', '毎時'] },
  { value: 'once', label: ['一次', 'Once', '1 回'] },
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
      if (mounted.current) setMessage(`${pickText3(uiLanguage, '加载任务失败', 'Failed to load tasks', 'タスクを読み込めませんでした')}: ${errorMessageOf(error)}`);
    } finally {
      linger.current = setTimeout(() => {
        if (mounted.current) setLoading(false);
      }, LOADING_LINGER_MS);
    }
  }, [uiLanguage]);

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
    const next = submission(form, now(), uiLanguage);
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
      setMessage(t('已保存。', 'Saved.', '保存しました。'));
    } catch (error) {
      setMessage(`${t('保存失败', 'Save failed', '保存できませんでした')}: ${errorMessageOf(error)}`);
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
      setMessage(text.includes('Cannot enable one-time task after its scheduled time') ? t('此一次性任务已过期，无法启用。请新建任务。', 'This one-time task has expired and cannot be enabled. Create a new task.', 'この 1 回のみのタスクは期限切れのため有効にできません。新しいタスクを作成してください。') : `${t('切换任务状态失败', 'Failed to toggle task status', 'タスクの状態を切り替えられませんでした')}: ${text}`);
    }
  };

  const runNow = async (task: SchedulerTask) => {
    try {
      const trigger = await runScheduledTaskNow(task.id);
      setMessage(trigger ? t('任务已触发。', 'Task triggered.', 'タスクを実行しました。') : t('任务未触发（可能已去重或已停用）。', 'Task was not triggered (possibly deduplicated or disabled).', 'タスクは実行されませんでした（重複または無効の可能性があります）。'));
      await changed();
    } catch (error) {
      setMessage(`${t('运行失败', 'Run failed', '実行できませんでした')}: ${errorMessageOf(error)}`);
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
      setDeleteError(`${t('删除失败', 'Delete failed', '削除できませんでした')}: ${errorMessageOf(error)}`);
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
        {`${t('上次运行', 'Last run', '前回の実行')}: ${runStatusText(task.last_run_status)}${task.last_run_at ? ` · ${formatLocalDateTime(task.last_run_at, uiLanguage)}` : ''}`}
      </div>
    ) : null;

  const runStatusText = (status: string) => {
    const known: Record<string, [string, string, string]> = {
      queued: ['排队中', 'queued', '待機中'],
      running: ['运行中', 'running', '実行中'],
      success: ['成功', 'success', '成功'],
      succeeded: ['成功', 'succeeded', '成功'],
      completed: ['已完成', 'completed', '完了'],
      failed: ['失败', 'failed', '失敗'],
      error: ['出错', 'error', 'エラー'],
      skipped: ['已跳过', 'skipped', 'スキップ'],
      cancelled: ['已取消', 'cancelled', 'キャンセル'],
    };
    return known[status] ? t(...known[status]) : status;
  };

  const taskCard = (task: SchedulerTask, done: boolean) => (
    <div key={task.id} data-task-id={task.id} className="flex flex-col gap-1 rounded-lg border p-3" style={{ borderColor: 'var(--surface-border)', opacity: done ? 0.75 : 1 }}>
      <div className="truncate text-sm font-medium">{task.name}</div>
      <div className="text-xs" style={{ color: 'var(--surface-text-muted)' }}>
        {scheduleText(task.schedule, task.one_time_at, uiLanguage)}
      </div>
      <div className="text-xs">{`${t('状态', 'Status', '状態')}: ${done ? (hasRunOneTimeTask(task) ? t('已完成（一次性）', 'completed (one-time)', '完了（1 回のみ）') : t('已过期（一次性）', 'expired (one-time)', '期限切れ（1 回のみ）')) : task.enabled ? t('已启用', 'enabled', '有効') : t('已停用', 'disabled', '無効')}`}</div>
      {lastRun(task)}
      <div className="mt-1 flex flex-wrap gap-2">
        {done ? null : (
          <>
            <Hint title={task.enabled ? '' : t('任务已停用，请先启用。', 'Task is disabled. Enable first.', 'タスクは無効です。先に有効にしてください。')}>
              <Button size="small" variant="outlined" disabled={!task.enabled} onClick={() => void runNow(task)}>
                {t('立即运行', 'Run now', '今すぐ実行')}
              </Button>
            </Hint>
            <Button size="small" variant="outlined" onClick={() => void toggle(task)}>
              {task.enabled ? t('停用', 'Disable', '無効にする') : t('启用', 'Enable', '有効にする')}
            </Button>
            <Hint title={isOneTimeTask(task) ? t('一次性任务请删除后重新创建', 'Delete and recreate one-time tasks', '1 回のみのタスクは削除して作り直してください') : ''}>
              <Button
                size="small"
                variant="outlined"
                disabled={isOneTimeTask(task)}
                onClick={() => {
                  setForm(formForTask(task, now()));
                  setMessage('');
                }}
              >
                {t('编辑', 'Edit', '編集')}
              </Button>
            </Hint>
          </>
        )}
        <Button size="small" variant="outlined" color="error" onClick={() => setConfirmTarget(task)}>
          {t('删除', 'Delete', '削除')}
        </Button>
      </div>
    </div>
  );

  const body = (
    <div data-testid="scheduler-panel" className="flex h-full min-h-0 flex-col" style={{ background: 'var(--surface-bg)', color: 'var(--surface-text)' }} onClick={(e) => e.stopPropagation()}>
      <header className="flex shrink-0 items-center gap-2 border-b px-4 py-3" style={{ borderColor: 'var(--surface-border)' }}>
        <ScheduleIcon fontSize="small" />
        <h2 className="m-0 flex-1 text-base font-semibold">{t('计划任务', 'Scheduled Tasks', 'スケジュールされたタスク')}</h2>
        <IconButton size="small" aria-label={t('关闭', 'Close', '閉じる')} onClick={onClose}>
          <CloseIcon fontSize="small" />
        </IconButton>
      </header>
      <div className="grid min-h-0 flex-1 grid-cols-1 gap-4 overflow-auto p-4 md:grid-cols-2">
        <section className="flex flex-col gap-3">
          <h3 className="m-0 text-sm font-semibold">{form.editingId ? t('编辑任务', 'Edit Task', 'タスクを編集') : t('新建任务', 'New Task', '新しいタスク')}</h3>
          <TextField size="small" label={t('任务名称', 'Task name', 'タスク名')} value={form.name} onChange={(e) => update({ name: e.target.value })} />
          <TextField size="small" label={t('提示词', 'Prompt', 'プロンプト')} multiline rows={4} placeholder={t('将作为用户消息自动发送的提示词', 'Prompt that will be auto-sent as user message', 'ユーザーのメッセージとして自動で送られるプロンプト')} value={form.prompt} onChange={(e) => update({ prompt: e.target.value })} />
          <div className="flex flex-col gap-3 rounded-lg border p-3" style={{ borderColor: 'var(--surface-border)' }}>
            <TextField select size="small" label={t('频率', 'Frequency', '頻度')} value={form.frequency} onChange={(e) => update({ frequency: e.target.value as Frequency })}>
              {FREQUENCIES.map((f) => (
                <MenuItem key={f.value} value={f.value}>
                  {t(...f.label)}
                </MenuItem>
              ))}
            </TextField>
            {form.frequency === 'once' ? (
              <TextField size="small" type="datetime-local" label={t('时间', 'When', '日時')} value={form.oneTimeAt} onChange={(e) => update({ oneTimeAt: e.target.value })} slotProps={{ inputLabel: { shrink: true } }} />
            ) : (
              <div className="flex gap-3">
                {form.frequency === 'hourly' ? null : (
                  <TextField size="small" type="number" label={t('小时', 'Hour', '時')} value={form.hour} onChange={(e) => update({ hour: e.target.value })} slotProps={{ htmlInput: { min: 0, max: 23 } }} />
                )}
                <TextField size="small" type="number" label={t('分钟', 'Minute', '分')} value={form.minute} onChange={(e) => update({ minute: e.target.value })} slotProps={{ htmlInput: { min: 0, max: 59 } }} />
              </div>
            )}
            {form.frequency === 'weekly' ? (
              <div className="flex flex-col gap-1">
                <span className="text-xs">{t('星期', 'Weekdays', '曜日')}</span>
                <div className="flex flex-wrap gap-1">
                  {WEEKDAYS.map(({ day }) => (
                    <Chip key={day} size="small" label={weekdayName(day, uiLanguage)} color={form.weekdays.includes(day) ? 'primary' : 'default'} variant={form.weekdays.includes(day) ? 'filled' : 'outlined'} onClick={() => update({ weekdays: toggleWeekday(form.weekdays, day) })} />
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
            {`${t('计划', 'Schedule', 'スケジュール')}: ${draftText(form, uiLanguage)}`}
          </div>
          <div className="flex gap-2">
            <Button variant="contained" size="small" disabled={saving} onClick={() => void submit()} startIcon={saving ? <CircularProgress size={14} /> : null}>
              {form.editingId ? t('保存', 'Save', '保存') : t('创建', 'Create', '作成')}
            </Button>
            {form.editingId ? (
              <Button size="small" onClick={resetForm}>
                {t('取消', 'Cancel', 'キャンセル')}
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
            <h3 className="m-0 flex-1 text-sm font-semibold">{t('任务', 'Tasks', 'タスク')}</h3>
            <IconButton size="small" aria-label={t('刷新', 'Refresh', '更新')} disabled={loading} onClick={() => void load()}>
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
          {tasks.length === 0 ? <div className="text-sm" style={{ color: 'var(--surface-text-muted)' }}>{t('没有计划任务', 'No scheduled tasks', 'スケジュールされたタスクはありません')}</div> : null}
          {tasks.length > 0 && active.length === 0 ? <div className="text-sm" style={{ color: 'var(--surface-text-muted)' }}>{t('没有进行中的任务', 'No active tasks', '有効なタスクはありません')}</div> : null}
          {active.map((task) => taskCard(task, false))}
          {completed.length > 0 ? (
            <div className="flex flex-col gap-2">
              <button type="button" className="text-left text-sm font-semibold" aria-expanded={showCompleted} onClick={() => setShowCompleted((v) => !v)}>
                {`${t('已完成', 'Completed', '完了')} (${completed.length})`}
              </button>
              {showCompleted ? completed.map((task) => taskCard(task, true)) : null}
            </div>
          ) : null}
        </section>
      </div>
      <ConfirmDialog
        open={confirmTarget !== null}
        title={t('删除计划任务', 'Delete Scheduled Task', 'スケジュールされたタスクを削除')}
        message={t(
          `删除“${confirmTarget?.name ?? ''}”后，它将从任务列表中移除，不再自动运行。`,
          `After deleting "${confirmTarget?.name ?? ''}", it will be removed from the task list and will no longer run automatically.`,
          `「${confirmTarget?.name ?? ''}」を削除すると、タスク一覧から消え、自動では実行されなくなります。`,
        )}
        cancelLabel={t('取消', 'Cancel', 'キャンセル')}
        confirmLabel={t('删除', 'Delete', '削除')}
        closeLabel={t('关闭', 'Close', '閉じる')}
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
