import { describe, expect, it } from 'vitest';
import { describeActivity, formatActivityDuration, groupLineText, readMode, toolLineText } from '../../../src/app/answer/tools/activityLines';
import { ChipList } from '../../../src/app/answer/tools/chips';
import type { ProgressItem } from '../../../src/app/model/types';

const entry = (toolName: string, status: string, args: unknown = {}, result?: unknown, extra: Partial<ProgressItem> = {}): ProgressItem => ({
  type: 'tool',
  toolCallId: `c-${toolName}`,
  toolName,
  status,
  args,
  ...(result !== undefined ? { result } : {}),
  timestamp: 1,
  ...extra,
});

describe('failed lines', () => {
  it.each([
    ['reason over hint', entry('files', 'failed', { action: 'cat', path: '/a' }, { error: 'E: x', reason: 'No such file', hint: 'Try ls' }), 'Failed: File Operation', { text: 'No such file', guidance: false }],
    ['a required code without hint', entry('lumetra_search', 'failed', {}, { error: 'FETCH_REQUIRED: stop' }), 'Hint: Lumetra search', { text: 'The current retrieval path is blocked. Run a new search or narrow the query and retry.', guidance: true }],
    ['a blocked code with hint', entry('web_search', 'failed', {}, { error: 'DIRECT_ANALYSIS_SEARCH_BLOCKED', hint: 'Fetch first' }), 'Hint: Web search', { text: 'Fetch first', guidance: true }],
    ['an error code stripped', entry('bash', 'failed', {}, { error: 'E_IO: disk full' }), 'Failed: Command', { text: 'disk full', guidance: false }],
    ['an upper-case field', entry('images', 'failed', { action: 'inspect' }, { __ERROR: 'bad image' }), 'Failed: Image inspection', { text: 'bad image', guidance: false }],
    ['no message', entry('scheduler', 'failed', {}, {}), 'Failed: Scheduler task creation', null],
  ])('%s', (_name, item, headline, failure) => {
    expect(toolLineText(item)).toMatchObject({ status: 'failed', headline, failure });
  });

  it('points to the loaded skill when a skill file was read through a mention', () => {
    const turn = [entry('skills', 'completed', { action: 'load' }, { content: '# Skill' })];
    const read = entry('files', 'failed', { action: 'cat', path: '@skill:x/SKILL.md' }, { error: 'SKILL_MENTION_PATH_HANDLE_MISUSE: no' });
    expect(toolLineText(read, turn).failure?.text).toMatch(/^The skill already loaded successfully/);
    expect(toolLineText(read, []).failure?.text).toMatch(/^`@skill:<name>` is a skill mention token/);
  });
});

describe('descriptors', () => {
  it.each([
    [{ action: 'cat', lines: 20, offset: 100 }, {}, 'lines 101-120'],
    [{ action: 'cat' }, { range: '5-9' }, 'lines 5-9'],
    [{ action: 'cat', offset: 4 }, {}, 'from line 5'],
    [{ action: 'cat' }, {}, 'full text'],
    [{ action: 'head', lines: 10, offset: 2 }, {}, 'first 10 lines from line 3'],
    [{ action: 'tail' }, {}, 'last lines'],
    [{ action: 'grep', pattern: 'foo', recursive: true }, {}, 'regex "foo" (regex, recursive)'],
    [{ action: 'find' }, {}, 'glob search'],
    [{ action: 'stat' }, {}, 'read'],
  ])('read mode of %j', (args, result, mode) => expect(readMode(args, result)).toBe(mode));

  it('keeps six of seven chips and drops repeats', () => {
    const list = new ChipList();
    for (const chip of ['a', 'b', 'a', 'c', 'd', 'e', 'f', 'g']) list.add(chip);
    expect(list.chips.map((c) => c.text)).toEqual(['a', 'b', 'c', 'd', 'e', 'f']);
  });

  it('describes a timed-out approval', () => {
    const approval = entry('approval', 'completed', {}, { error: 'Approval request timed out', proposal: { tool_name: 'exec' } }, { type: 'approval_resolved', toolCallId: 'approval::x' });
    const line = toolLineText(approval);
    expect(line.headline).toBe('Approval timed out');
    expect(line.chips.map((c) => c.text)).toContain('Result: approval timed out');
  });

  it.each<[string, Record<string, unknown>, string, string[]]>([
    [
      'an inspection allowed by the allowlist',
      { auto_approved: true, approval_source: 'inspect_allowlist', proposal: { tool_name: 'other', operation_class: 'system_metadata' } },
      'No risk: system-allowed',
      ['Basis: System probe', 'System basis: Matched the low-risk inspection allowlist', 'Result: approved'],
    ],
    [
      'a runtime preparation inside a managed directory keeps the kind text',
      { auto_approved: true, approval_source: 'trusted_halvet_root', proposal: { tool_name: 'runtime' } },
      'System prepared the runtime automatically',
      ['Basis: Managed runtime preparation inside a Halvet directory', 'System basis: Target is inside a Halvet-managed directory', 'Result: approved'],
    ],
    [
      'a high-risk change allowed by a named policy',
      { auto_approved: true, approval_source: 'team_rule', proposal: { tool_name: 'other', auto_review: { risk_level: 'HIGH' } } },
      'High risk: system-allowed',
      ['Basis: Approval-required change', 'System basis: Matched auto-approval policy: team_rule', 'Result: approved'],
    ],
    [
      'a choice reused from the session',
      { auto_approved: true, approval_source: 'session_memory', proposal: { tool_name: 'exec' } },
      'Reused a prior approval',
      ['Approval source: Reused your approval choice from this session', 'Result: approved'],
    ],
    [
      'a rejected script whose contents changed, with its question',
      { approved: false, proposal: { tool_name: 'python', action: 'run', script_provenance: 'user_uploaded', script_provenance_hash_matches: false, question: 'Run it?' } },
      'Cancelled, not running the script',
      ['Result: rejected', 'Source: Uploaded by the user, contents changed', 'Summary: Run it?'],
    ],
  ])('approval line: %s', (_name, result, headline, chips) => {
    const line = toolLineText(entry('approval', 'completed', {}, result, { type: 'approval_resolved', toolCallId: 'approval::x' }));
    expect(line.headline).toBe(headline);
    expect(line.chips.map((c) => c.text)).toEqual(chips);
  });

  it.each<[string, ProgressItem, string, string[]]>([
    [
      'an MCP install names the server and translates its values',
      entry('mcp', 'completed', { action: 'install', name: 'git' }, { server: { name: 'git_tools', transport: 'stdio', launcher: 'npx', tool_count: 4, status: 'partial' }, activation_timing: 'next_turn' }),
      'Installing MCP server git_tools',
      ['Server: git_tools', 'Transport: STDIO', 'Launcher: NPX', 'Tools: 4', 'Status: Partially enabled', 'Activation: Next turn'],
    ],
    [
      'an MCP list counts servers, enabled ones and tools',
      entry('mcp', 'completed', { action: 'list_servers' }, { servers: [{ enabled: true, tool_count: 3 }, { status: 'active', tool_count: 2 }, { enabled: false }] }),
      'Listing MCP servers',
      ['Servers: 3', 'Enabled: 2', 'Tools: 5'],
    ],
    ['an MCP refresh without a name', entry('mcp', 'executing', { action: 'refresh' }, {}), 'Refreshing MCP tool snapshots', []],
    [
      'image preparation in its upload stage',
      entry('multimodal_preprocess', 'executing', {}, { stage: 'upload', images_requested: 3, images_local: 2, images_remote: 1 }),
      'Processing image analysis',
      ['Stage: uploading image', 'Images 3', 'Local 2 / Remote 1'],
    ],
    [
      'an analysis batch',
      entry('images', 'completed', { action: 'analyze', images: ['a', 'b'], mode: 'ref' }, { batch_index: 2, batch_count: 3, images_analyzed: 8, total_in_scope: 12, remaining_count: 4, scope_kind: 'full_sweep' }),
      'Image analysis complete',
      ['Batch 2/3', 'Analyzed 8/12', 'Remaining 4', 'Scope: Full'],
    ],
    ['an inspection', entry('images', 'executing', { action: 'inspect', images: ['a'] }, { previewable_count: 1 }), 'Preparing image previews', ['Images 1', 'Previewable 1']],
    [
      'a delayed scheduled task',
      entry('scheduler', 'completed', { trigger_mode: 'after_minutes', after_minutes: 15, name: 'Weekly digest', prompt: 'Summarise new filings' }, { status: 'created' }),
      'Scheduled task created',
      ['Trigger: Delay trigger', 'Run at: In 15 min', 'Task: Weekly digest', 'Prompt: Summarise new filings'],
    ],
    [
      'a task at a given time',
      entry('scheduler', 'executing', { trigger_mode: 'at_local_datetime', local_datetime: '2026-03-05 09:30', prompt: 'x' }, {}),
      'Creating scheduled task',
      ['Trigger: Specific time trigger', 'Run at: 2026-03-05 09:30', 'Prompt: x'],
    ],
  ])('tool line: %s', (_name, item, headline, chips) => {
    const line = toolLineText(item);
    expect(line.headline).toBe(headline);
    expect(line.chips.map((c) => c.text)).toEqual(chips);
  });

  it('a failed MCP call is labelled by its action', () => {
    expect(toolLineText(entry('mcp', 'failed', { action: 'delete', name: 'git' }, { error: 'boom' })).headline).toBe('Failed: Deleting MCP server git');
  });

  it.each([
    [400, '400ms'],
    [9_400, '9.4s'],
    [12_500, '12s'],
    [75_000, '1m 15s'],
  ])('duration %d ms reads %s', (ms, text) => expect(formatActivityDuration(ms)).toBe(text));

  it('describes a background command with its duration and next step', () => {
    const d = describeActivity(entry('exec', 'completed', { action: 'run', command: 'npm', args: ['test'], background: true }, { process_id: 'p1', duration_ms: 9_400 }));
    expect(d.headline).toBe('Background command started');
    expect(d.chips.map((c) => c.text)).toEqual(['Command: npm test', 'Process: p1', 'Duration 9.4s']);
    expect(d.nextStep?.text).toBe('Next: Check status to confirm the task started correctly');
  });

  it('describes a file write with a long path cut and titled', () => {
    const path = '/home/user/projects/reports/2026/quarterly-results-final-version-two.html';
    const d = describeActivity(entry('files', 'completed', { action: 'write', path, content: 'x'.repeat(12) }));
    expect(d.headline).toBe('Writing file');
    expect(d.chips[0]).toEqual({ text: `File: ${'quarterly-results-final-version-two.html'.slice(0, 34)}...`, title: `File: ${path}` });
    expect(d.chips.map((c) => c.text)).toContain('Content 12 chars');
  });

  it.each<[string, Record<string, unknown>, Record<string, unknown>, string[]]>([
    ['begin_write names its target', { action: 'begin_write', path: '@session:out/report.html' },
      { transactional: true, committed: false, write_id: 'w1', target_display_name: 'report.html', next_sequence: 1, bytes_written: 0 },
      ['Handle: @session:out/report.html', 'Target: report.html', 'Pending']],
    ['finish_write names its target and is no longer pending', { action: 'finish_write', write_id: 'w1' },
      { transactional: true, committed: true, target_display_name: 'report.html', bytes_written: 5120 },
      ['Target: report.html']],
    ['a transactional append counts chunks, bytes and the next sequence', { action: 'append', write_id: 'w1', content: 'abc' },
      { transactional: true, committed: false, bytes_written: 2048, chunks_written: 3, next_sequence: 4 },
      ['Pending', 'Chunks 3', 'Written 2048 bytes', 'Next sequence 4', 'Content 3 chars']],
    ['a plain append has no chunk chips', { action: 'append', path: '/w/log.txt', content: 'abc' },
      { bytes_written: 3 },
      ['File: log.txt', 'Path: /w/log.txt', 'Content 3 chars']],
    ['a normalized document', { action: 'cat', path: '/w/spec.docx' },
      { content_kind: 'document', original_type: 'docx', normalized: true, extraction_status: 'ok', path: '/w/spec.docx' },
      ['File: spec.docx', 'Path: /w/spec.docx', 'Document DOCX', 'Normalized text', 'Mode: full text']],
    ['a document whose extraction failed', { action: 'cat', path: '/w/scan.pdf' },
      { content_kind: 'document', original_type: 'pdf', normalized: false, extraction_status: 'failed', path: '/w/scan.pdf' },
      ['File: scan.pdf', 'Path: /w/scan.pdf', 'Document PDF', 'Mode: full text']],
  ])('%s', (_name, args, result, chips) => {
    expect(describeActivity(entry('files', 'completed', args, result)).chips.map((c) => c.text)).toEqual(chips);
  });
});

describe('group lines', () => {
  const at = (item: ProgressItem, step: number): ProgressItem => ({ ...item, step });

  it.each([
    ['file reads', [at(entry('files', 'completed', { action: 'cat', path: '/w/notes.md' }), 2), at(entry('files', 'completed', { action: 'cat', path: '/w/notes.md' }), 4)], '2 file reads', ['Steps 2-4', 'notes.md']],
    ['searches', [at(entry('web_search', 'completed', { query: 'hinge patents' }), 3), at(entry('web_search', 'completed', { query: 'hinge patents' }), 3)], '2 searches', ['Step 3', 'hinge patents']],
    ['command updates', [entry('exec', 'completed', { action: 'run', command: 'npm start', process_id: 'p1' }), entry('exec', 'completed', { action: 'stop', process_id: 'p1' })], '2 background command updates', ['Process p1', 'Command npm start', 'Stopped']],
    ['result reuse', [entry('tool_result_read', 'completed', { artifact_ref: 'a', json_pointer: '/x' }), entry('tool_result_read', 'completed', { artifact_ref: 'b' })], 'Reused 2 results across 2 sources', ['2 sources', '/x']],
  ])('%s', (_name, entries, headline, chips) => {
    const line = groupLineText(entries);
    expect(line.headline).toBe(headline);
    expect(line.chips.map((c) => c.text)).toEqual(chips);
  });
});

describe('python and runtime lines', () => {
  const approval = (source: string): ProgressItem => ({ type: 'approval_resolved', toolCallId: 'approval::c-python', toolName: 'approval', status: 'completed', result: { auto_approved: true, approval_source: source }, timestamp: 2 });
  it.each([
    ['a run with an automatic approval, a ready skill runtime, an outcome and files', entry('python', 'completed', { action: 'run', script_ref: '@session/tools/plot.py' }, { runtime_sync: { status: 'ready', mode: 'isolated' }, summary: 'Plotted 3 series', files: ['a.png', 'b.png'] }), [approval('policy')],
      'Running Python script plot.py', ['Script: plot.py', 'System prepared the runtime automatically', 'Skill runtime ready', 'Outcome: Plotted 3 series', 'Files 2'], 'Next: The runtime is ready; continue with the next script or test'],
    ['a run whose approval came from session memory and that asks for input', entry('python', 'completed', { action: 'run' }, { next_actions: ['ask_user_for_path'], runtime_sync: { status: 'deferred' } }), [approval('session_memory')],
      'Running Python script', ['Reused a prior approval to prepare the runtime', 'Runtime prepares on first use'], 'Next: Provide the requested input, then rerun the script'],
    ['a probe', entry('python', 'completed', { action: 'probe' }), [], 'Probing Python runtime', [], undefined],
    ['another python action', entry('python', 'completed', { action: 'freeze' }), [], 'Running Python operation', ['Action: freeze'], undefined],
    ['a runtime sync applied for the session', entry('runtime', 'completed', { action: 'apply_sync', dependencies: ['numpy', 'pandas'] }, { status: 'applied' }), [], 'Syncing session dependencies', ['Deps 2', 'Prepared session runtime'], 'Next: The runtime is ready; continue with your script or test'],
    ['a runtime step waiting for approval', entry('runtime', 'executing', { action: 'ensure_bootstrap' }, { status: 'proposal_required' }), [], 'Preparing uv bootstrap', [], 'Next: Approve to continue preparing the runtime'],
    ['a runtime not required', entry('runtime', 'completed', { action: 'status' }, { status: 'not_required' }), [], 'Checking managed runtime', [], undefined],
  ])('%s', (_name, line, others, headline, chips, next) => {
    const turn = [line, ...others];
    const described = describeActivity(line, 'en', turn);
    expect(described.headline).toBe(headline);
    expect(described.chips.map((c) => c.text)).toEqual(chips);
    expect(described.nextStep?.title).toBe(next);
  });
});
