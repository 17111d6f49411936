// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { buildApprovalCard, firstFourDetails, rateLimitText } from '../../../src/app/pending/approvalCard';

const local = { family: 'local_code_execution', key: 'approval.session.local_code_execution' };

describe('approval card', () => {
  it('an agent-authored script whose contents changed shows the safer path and the changed source', () => {
    const card = buildApprovalCard(
      {
        question: 'Allow Halvet to run Python script fit.py?',
        proposal: { operation_class: 'script_exec', script_provenance: 'agent_authored', script_provenance_hash_matches: false, script_inspection: { language: 'python', network_access: true } },
        remember_option: false,
      },
      null,
    )!;
    expect(card.headline).toBe('Run Python script fit.py');
    expect(card.reasonSummary).toBe('Because this script can access network resources, please approve before continuing.');
    expect(card.details).toEqual([
      { label: 'Source', text: 'Authored by the agent in this session, and the script contents have changed' },
      { label: 'Reason', text: 'This script can access network resources.' },
      { label: 'Safer path', text: 'Let Halvet recreate the script in this session so future runs are easier to trust.' },
    ]);
    expect(card.badges).toEqual([{ text: 'Script run', tone: 'neutral' }]);
  });

  it('six details with the command sixth keep the first three and the command', () => {
    const card = buildApprovalCard(
      {
        proposal: {
          operation_class: 'network_remote',
          destination_summary: 'api.example.com',
          script_provenance: 'user_uploaded',
          risk_reason: 'egress',
          command_preview: 'curl https://api.example.com',
          runtime_scope: 'workspace_process',
          cwd_path: '/home/ana/work',
          rollback: 'none',
        },
        remember_option: true,
      },
      '/home/ana/sessions/s1',
    )!;
    expect(card.details.map((d) => d.label)).toEqual(['Target', 'Source', 'Reason', 'Command']);
    expect(card.badges.map((b) => b.text)).toEqual(['Network access', 'Current session', 'Foreground run']);
    expect(card.rememberLabel).toBe('Allow similar commands this session');
    expect(card.rememberDefaultChecked).toBe(false);
  });

  it('the local command family: headline, badge, remembered by default, path shown with ~', () => {
    const card = buildApprovalCard(
      { question: 'Run ls?', proposal: { runtime_scope: 'workspace_process', command_preview: 'ls -la', cwd_path: '/home/ana/proj' }, remember_option: local },
      '/home/ana/sessions/s1',
    )!;
    expect(card).toMatchObject({ headline: 'Run local command', rememberAvailable: true, rememberDefaultChecked: true, rememberLabel: 'Allow similar local commands this session' });
    expect(card.badges.map((b) => b.text)).toEqual(['Local command', 'Current session', 'Foreground run']);
    expect(card.details).toEqual([{ label: 'Command', text: 'ls -la' }, { label: 'Path', text: '~/proj' }]);
  });

  it('a class that is never remembered says so in its reason', () => {
    const card = buildApprovalCard({ proposal: { operation_class: 'filesystem_mutation', changed_paths: ['a', 'b'], remove_paths: ['c'] }, remember_option: false }, null)!;
    expect(card.details[0]).toEqual({
      label: 'Reason',
      text: 'This action can change local files. This kind of operation must be confirmed each time instead of being remembered for the session.',
    });
    expect(card.badges.map((b) => b.text)).toEqual(['File change', '3 file changes']);
  });

  it('nothing to show gives no card', () => {
    expect(buildApprovalCard({ question: '  ' }, null)).toBeNull();
  });

  it('two kept details outside the first four both come in', () => {
    const d = (label: string) => ({ label, text: label });
    expect(firstFourDetails(['A', 'B', 'C', 'D', 'Auto review', 'Command'].map(d)).map((x) => x.label)).toEqual(['A', 'B', 'Auto review', 'Command']);
  });
});

describe('rate limits', () => {
  const at1059 = new Date(2026, 0, 5, 10, 59, 0);
  it.each([
    ['E_RATE_LIMIT: {"window":"hourly","retry_after_secs":60}', 'Hourly limit reached. Try again after 11:00.'],
    ['quota E_RATE_LIMIT:{"window":"daily","retry_after_secs":9000}', 'Daily limit reached. Try again tomorrow.'],
    ['E_RATE_LIMIT: {broken', null],
    ['Model endpoint unreachable', null],
  ])('%j', (message, expected) => {
    expect(rateLimitText(message, at1059)).toBe(expected);
  });
});
