import { describe, expect, it } from 'vitest';
import { buildTurnRenderModel } from '../../../src/app/answer/renderModel/renderModel';
import { toolLineText } from '../../../src/app/answer/tools/activityLines';
import {
  buildSkillOperationDisplayProgress,
  buildSkillOperationSnapshots,
  describeSkillsActivity,
  extractSkillMutationReceiptPaths,
  hiddenSkillsLines,
} from '../../../src/app/answer/tools/skillOperations';
import type { ProgressItem } from '../../../src/app/model/types';

let clock = 0;
const skills = (id: string, status: string, args: Record<string, unknown>, result?: unknown): ProgressItem => ({
  type: 'tool',
  toolCallId: id,
  toolName: 'skills',
  status,
  args,
  ...(result !== undefined ? { result } : {}),
  step: 1,
  timestamp: ++clock,
});
const text = (t: string): ProgressItem => ({ type: 'text_delta', text: t, step: 1, timestamp: ++clock });

/** The one line an operation shows after each prefix of its stream. */
function headlinesAlong(stream: ProgressItem[]): string[] {
  return stream.map((_, i) => {
    const history = stream.slice(0, i + 1);
    const model = buildTurnRenderModel({ history, isStreaming: true });
    const tools = model.timelineItems.filter((t) => t.kind === 'tool');
    expect(tools).toHaveLength(1);
    const entry = model.toolMap.get((tools[0] as { toolCallId: string }).toolCallId)!;
    return toolLineText(entry, history).headline;
  });
}

describe('skill operations', () => {
  it('folds authoring, a create mutation with stages and the receipt into one line that moves through the stages', () => {
    const op = { operation_id: 'op-1', skill: 'pdf-tools' };
    const stream = [
      skills('draft', 'executing', { ...op, progress_origin: 'authoring', action: 'create', phase: 'authoring' }),
      skills('call-1', 'executing', { ...op, action: 'create' }),
      skills('call-1::stage::1', 'executing', { ...op, action: 'create', phase: 'awaiting_approval' }),
      skills('call-1::stage::2', 'executing', { ...op, action: 'create', phase: 'writing', current_path: 'skills/pdf-tools/SKILL.md', file_index: 1, file_total: 3 }),
      skills('call-1', 'completed', { ...op, action: 'create' }, { path: '/home/ana/skills/pdf-tools', applied_text_paths: ['SKILL.md', 'scripts/run.py'] }),
    ];
    expect(headlinesAlong(stream)).toEqual(['Drafting skill payload', 'Drafting skill payload', 'Awaiting create approval', 'Writing SKILL.md (1/3)', 'Creating skill']);

    const model = buildTurnRenderModel({ history: stream, isStreaming: false, finalText: 'Done.' });
    expect(model.timelineItems.map((i) => (i.kind === 'file' ? `file:${i.path}` : i.kind))).toEqual([
      'tool',
      'file:/home/ana/skills/pdf-tools',
      'file:/home/ana/skills/pdf-tools/SKILL.md',
      'file:/home/ana/skills/pdf-tools/scripts/run.py',
      'text',
    ]);
  });

  it('numbers two attempts 1 and 2 with a retry count of 1, the second without attempt_seq', () => {
    const [op] = buildSkillOperationSnapshots([
      skills('a::1', 'failed', { operation_id: 'op', action: 'update', phase: 'validating', attempt_id: 'a', attempt_seq: 1 }),
      skills('b::1', 'executing', { operation_id: 'op', action: 'update', phase: 'writing', attempt_id: 'b' }),
    ]);
    expect(op.attempts.map((a) => [a.attemptId, a.attemptSeq])).toEqual([
      ['a', 1],
      ['b', 2],
    ]);
    expect(op.retryCount).toBe(1);
    expect(op.currentAttemptId).toBe('b');
    expect(buildSkillOperationDisplayProgress(op)!.args).toMatchObject({ attempt_seq: 2, retry_count: 1, action: 'update', presentation_role: 'stage' });
  });

  it('files an entry under the operation its attempt belongs to, even when it names none', () => {
    const ops = buildSkillOperationSnapshots([
      skills('c1', 'executing', { operation_id: 'op-x', attempt_id: 'att', action: 'create', skill: 's' }),
      skills('c1::stage', 'executing', { attempt_id: 'att', action: 'create', phase: 'writing', skill: 's' }),
    ]);
    expect(ops.map((o) => [o.operationId, o.toolCallIds])).toEqual([['op-x', ['c1', 'c1::stage']]]);
  });

  it('keeps the current stage when a later stage entry has no phase outside the authoring family', () => {
    const [op] = buildSkillOperationSnapshots([
      skills('c', 'executing', { operation_id: 'op', action: 'create', phase: 'validating' }),
      skills('c', 'executing', { operation_id: 'op', action: 'create' }),
    ]);
    expect(op.currentStage).toBe('validating');
  });

  it.each([
    ['two relative artifacts under a Windows base', 'create', { path: 'C:\\Users\\ana\\skills\\s', artifacts: ['SKILL.md', 'scripts/run.py'] }, ['C:\\Users\\ana\\skills\\s\\SKILL.md', 'C:\\Users\\ana\\skills\\s\\scripts\\run.py']],
    ['an absolute artifact kept, a repeat dropped', 'create', { path: '/s', artifacts: ['/tmp/x.md', 'a.md', '/tmp/x.md'] }, ['/tmp/x.md', '/s/a.md']],
    ['an install without artifacts gives its base', 'install', { path: '/home/ana/skills/pkg' }, ['/home/ana/skills/pkg']],
    ['changed paths when nothing was applied', 'update', { path: '/s/', changed_paths: ['\\lib\\a.py'] }, ['/s/lib/a.py']],
    ['another action has none', 'load', { path: '/s', changed_paths: ['a'] }, []],
  ])('receipt paths: %s', (_name, action, result, paths) => {
    expect(extractSkillMutationReceiptPaths(skills('r', 'completed', { action }, result))).toEqual(paths);
  });

  it.each([
    [
      'authoring without attempt once a mutation exists',
      [skills('auth', 'executing', { progress_origin: 'authoring', action: 'create' }), skills('m', 'executing', { action: 'create' })],
      ['auth'],
    ],
    [
      'authoring whose attempt has stages',
      [skills('auth', 'executing', { progress_origin: 'authoring', attempt_id: 'm' }), skills('m::s', 'executing', { action: 'create', phase: 'writing' })],
      ['auth'],
    ],
    [
      'a waiting mutation call behind a shown authoring entry without stages',
      [skills('auth', 'executing', { progress_origin: 'authoring', attempt_id: 'm' }), skills('m', 'executing', { action: 'update' })],
      ['m'],
    ],
    [
      'an entry with neither phase nor action while authoring shows',
      [skills('auth', 'completed', { progress_origin: 'authoring' }), skills('x', 'executing', {})],
      ['x'],
    ],
    ['nothing while no authoring or mutation runs', [skills('l', 'completed', { action: 'load', name: 'a' })], []],
  ])('hides %s', (_name, history, hidden) => {
    expect([...hiddenSkillsLines(history)].sort()).toEqual(hidden);
  });

  it.each([
    ['install validating', { action: 'install', phase: 'validating', package_ref: 'pkg.skill' }, { validation: { message: 'ok' } }, 'Validating installed skill', ['Target: pkg.skill', 'Result: ok']],
    ['install unknown phase', { action: 'install', phase: 'unpacking', skill: 's' }, undefined, 'Processing skill package install', ['Skill: s', 'Phase: unpacking']],
    ['update prepare_write', { action: 'update', phase: 'prepare_write', skill: 's', file_total: 4 }, undefined, 'Preparing updated skill files', ['Skill: s', 'Files 4']],
    ['update writing without file', { action: 'update', phase: 'writing', skill: 's', file_index: 2 }, undefined, 'Writing updated skill file (2)', ['Skill: s']],
    ['read_resource by id', { action: 'read_resource', name: 's', resource_kind: 'skill_md', resource_id: 'skill:s:docs/SKILL.md' }, undefined, 'Reading skill instructions SKILL.md', ['Skill: s', 'Type: instructions']],
    ['run_script', { action: 'run_script', name: 's', script_ref: '@skillfs:s/scripts/go.py', runner: 'python' }, undefined, 'Running skill script go.py', ['Skill: s', 'Runner: Python']],
    ['export with package', { action: 'export', name: 's' }, { package_path: '/tmp/s.skill' }, 'Exporting skill package', ['Skill: s', 'Package: /tmp/s.skill']],
    ['enable with refreshed sessions', { action: 'enable', name: 's' }, { session_refresh: { refreshed_sessions: 2 } }, 'Enabling skill', ['Skill: s', 'Refreshed 2 sessions']],
    ['unknown action', { action: 'rename' }, undefined, 'Processing skill operation', ['Action: rename']],
  ])('line text: %s', (_name, args, result, headline, chips) => {
    const line = describeSkillsActivity(skills('x', 'completed', args, result));
    expect(line.headline).toBe(headline);
    expect(line.chips.map((c) => c.text)).toEqual(chips);
  });

  it.each([
    ['a result asking for input', { action: 'create', name: 's' }, { next_actions: ['ask_user_for_name'] }, 'Next: Provide the requested details, then continue this step'],
    ['an exported package', { action: 'export', name: 's' }, { package_path: '/tmp/s.skill' }, 'Next: The exported .skill package is ready to share or reinstall'],
    ['a deferred runtime', { action: 'create', name: 's' }, { runtime: { status: 'deferred' } }, 'Next: The runtime will prepare automatically the first time you use this skill in chat'],
    ['a ready runtime, named by the result', { action: 'install' }, { runtime: { status: 'ready' }, skill: 'pdf' }, 'Next: You can use pdf directly in this chat now'],
  ])('next step: %s', (_name, args, result, next) => {
    expect(describeSkillsActivity(skills('x', 'completed', args, result)).nextStep?.title).toBe(next);
  });

  it('speaks as authoring for a stalled draft and for a waiting create call with no stage', () => {
    const stalled = describeSkillsActivity(skills('a', 'stalled', { progress_origin: 'authoring', action: 'update', skill: 's' }));
    expect([stalled.headline, stalled.chips.map((c) => c.text)]).toEqual(['Drafting skill update', ['Skill: s', 'Waiting for the next authoring event']]);
    const waiting = skills('m', 'executing', { action: 'create', skill: 's' });
    expect(describeSkillsActivity(waiting, [waiting]).headline).toBe('Drafting skill payload');
  });

  it('draws the operation once, where its first entry stood, between the texts around it', () => {
    const history = [
      text('Before.\n\n'),
      skills('c', 'executing', { operation_id: 'op', action: 'install', phase: 'installing', package_ref: 'p' }),
      text('Between.\n\n'),
      skills('c::2', 'executing', { operation_id: 'op', action: 'install', phase: 'validating', package_ref: 'p' }),
    ];
    const model = buildTurnRenderModel({ history, isStreaming: true });
    expect(model.timelineItems.map((i) => (i.kind === 'tool' ? i.toolCallId : i.kind))).toEqual(['text', 'skill-operation::op', 'text']);
    expect(toolLineText(model.toolMap.get('skill-operation::op')!, history).headline).toBe('Validating installed skill');
  });
});
