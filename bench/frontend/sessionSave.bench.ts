// The work of one deferred save of a long session while a turn streams (every 2 s): the
// redaction of every message and progress item, the comparison with the last saved
// messages, and the reuse of the unchanged progress lists. Target: at most 40 ms.
//
// "streaming": as in the chat view, unchanged messages and progress items keep their
// identity between saves; the answer being streamed and its progress list are new.
// "cold": every record is a new object (the first save after a session was loaded).
import { test } from 'vitest';
import { reuseListMap, sameMessagesForSave, sameProgressItem } from '../../frontend/src/app/model/chatRecords';
import { redactSessionForSave } from '../../frontend/src/app/model/redaction';
import type { ChatMessage, ProgressItem, StoredChatSession } from '../../frontend/src/app/model/types';

const MESSAGES = 400;
const PROGRESS_ITEMS = 20_000;
const T0 = 1_700_000_000_000;

function progressItem(i: number, k: number): ProgressItem {
  const step = Math.floor(k / 10);
  if (k % 10 === 0) return { type: 'step_start', step, timestamp: T0 + i * 1000 + k };
  if (k % 3 === 0) {
    return {
      type: 'tool',
      toolName: 'files',
      toolCallId: `c${i}-${k}`,
      status: 'completed',
      step,
      timestamp: T0 + i * 1000 + k,
      args: { action: 'write', path: `@session/out-${k}.md`, content: 'Line of output text. '.repeat(20) },
      result: { path: `out-${k}.md`, bytes: 420 },
    };
  }
  return { type: 'text', textRole: 'process', step, text: 'Looking at the next sheet. ', timestamp: T0 + i * 1000 + k };
}

function buildSession(): StoredChatSession {
  const messages: ChatMessage[] = [];
  const progressByMessageId: Record<string, ProgressItem[]> = {};
  const perAssistant = PROGRESS_ITEMS / (MESSAGES / 2);
  for (let i = 0; i < MESSAGES; i++) {
    const id = `m${i}`;
    if (i % 2 === 0) {
      messages.push({ id, role: 'user', content: `Question ${i}: compare the quarterly figures in the attached report.`, attachments: [{ name: 'report.xlsx', path: `/home/u/report-${i}.xlsx`, size: 20480 }] });
      continue;
    }
    messages.push({
      id,
      role: 'assistant',
      requestId: `req-${i}`,
      completionStatus: 'done',
      content: `## Answer ${i}\n\nRevenue grew 12 percent [S1].\n\n\`\`\`json\n{"region": "EU", "growth": 0.12}\n\`\`\`\n` + 'Details follow. '.repeat(60),
      toolInvocations: [
        { toolCallId: `call-${i}-1`, toolName: 'files', state: 'result', args: { action: 'read', path: '@session/report.xlsx' }, result: { rows: 120, preview: 'a,b,c\n'.repeat(20) } },
        { toolCallId: `call-${i}-2`, toolName: 'mcp', state: 'result', args: { action: 'install', name: 'srv', url: 'https://mcp.example.com/sse?key=abc', headers: { Authorization: 'Bearer t' } }, result: { ok: true } },
      ],
    });
    progressByMessageId[id] = Array.from({ length: perAssistant }, (_, k) => progressItem(i, k));
  }
  return { id: 's1', title: 'Quarterly report', createdAt: 1, updatedAt: 2, messages, progressByMessageId, operationSnapshotsByMessageId: {}, contextUsage: null, selectedModelId: null, starred: false };
}

function save(session: StoredChatSession, last: StoredChatSession, lastProgress: ReadonlyMap<string, readonly ProgressItem[]>) {
  const next = redactSessionForSave(session);
  sameMessagesForSave(last.messages, next.messages);
  reuseListMap(lastProgress, new Map(Object.entries(next.progressByMessageId)), sameProgressItem);
  return next;
}

test(`save of ${MESSAGES} messages with ${PROGRESS_ITEMS} progress items`, async ({ bench }) => {
  const streaming = buildSession();
  let last = redactSessionForSave(streaming);
  let lastProgress = new Map(Object.entries(last.progressByMessageId));
  const lastId = streaming.messages[MESSAGES - 1].id;
  let tick = 0;
  // The turn streams: the last answer grows and its progress list gains an item.
  const stream = () => {
    tick++;
    const messages = streaming.messages.slice();
    const answer = messages[MESSAGES - 1];
    messages[MESSAGES - 1] = { ...answer, content: `${answer.content} more ${tick}` };
    streaming.messages = messages;
    streaming.progressByMessageId = { ...streaming.progressByMessageId, [lastId]: [...streaming.progressByMessageId[lastId], progressItem(MESSAGES, 1000 + tick)] };
  };

  let cold = buildSession();
  const coldLast = redactSessionForSave(buildSession());
  const coldProgress = new Map(Object.entries(coldLast.progressByMessageId));

  await bench.compare(
    bench('streaming: redact, compare, reuse', { beforeEach: stream }, () => {
      last = save(streaming, last, lastProgress);
      lastProgress = new Map(Object.entries(last.progressByMessageId));
    }),
    bench('cold: redact, compare, reuse', { beforeEach: () => void (cold = buildSession()) }, () => {
      save(cold, coldLast, coldProgress);
    }),
  );
});
