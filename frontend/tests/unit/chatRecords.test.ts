// @vitest-environment node
import { describe, expect, it } from 'vitest';
import {
  copySession,
  normalizeFolderMounts,
  normalizeImageAssets,
  normalizeSessionSummaries,
  normalizeStoredSession,
  reuseList,
  reuseListMap,
  reuseValue,
  sameConversation,
  sameMessage,
  sameMessagesForSave,
  sameProgressItem,
} from '../../src/app/model/chatRecords';
import {
  REDACTED,
  redactFileWriteArgs,
  redactMessageContent,
  redactMessageForSave,
  redactProgressItemForSave,
  redactValue,
} from '../../src/app/model/redaction';
import type { ChatMessage, ProgressItem, StoredChatSession } from '../../src/app/model/types';

describe('session summaries', () => {
  it.each([
    { name: 'all zero, not observed: no usage', usage: { provider_tokens: { observed: false, input: 0, output: 0, cache_read_input: 0, cache_creation_input: 0 } }, expected: undefined },
    {
      name: 'all zero, observed: kept',
      usage: { provider_tokens: { observed: true, input: 0, output: 0, cache_read_input: 0, cache_creation_input: 0 } },
      expected: { providerTokens: { observed: true, input: 0, output: 0, cacheReadInput: 0, cacheCreationInput: 0 } },
    },
    {
      name: 'snake_case wins over camelCase; counts rounded, negative and non-numeric as 0',
      usage: { provider_tokens: { observed: false, input: 2.6, output: -4, cache_read_input: 'x', cache_creation_input: 7 }, providerTokens: { observed: true, input: 99 } },
      expected: { providerTokens: { observed: false, input: 3, output: 0, cacheReadInput: 0, cacheCreationInput: 7 } },
    },
    {
      name: 'camelCase alone',
      usage: { providerTokens: { observed: 'true', input: 1, output: 2, cacheReadInput: 3, cacheCreationInput: Infinity } },
      expected: { providerTokens: { observed: true, input: 1, output: 2, cacheReadInput: 3, cacheCreationInput: 0 } },
    },
    { name: 'no tokens', usage: {}, expected: undefined },
  ])('$name', ({ usage, expected }) => {
    const [entry] = normalizeSessionSummaries([{ id: 's1', title: 'T', createdAt: 1, updatedAt: 2, messageCount: 3, starred: 'true', usage }]);
    expect(entry.usage).toEqual(expected);
    expect(entry.starred).toBe(true);
  });

  it('skips records without an id and reads a non-list as empty', () => {
    expect(normalizeSessionSummaries([{ title: 'x' }, null, { id: 'a' }]).map((e) => e.id)).toEqual(['a']);
    expect(normalizeSessionSummaries({ id: 'a' })).toEqual([]);
  });
});

describe('folder mounts and image assets', () => {
  it('maps the snake_case mount fields and coerces their types', () => {
    expect(
      normalizeFolderMounts([
        { mount_id: 'm1', handle: '@folder:docs', label: 'docs', root_path: '/home/u/docs', writable: 1, selected_at: 'soon', available: true },
      ]),
    ).toEqual([
      { mountId: 'm1', handle: '@folder:docs', label: 'docs', rootPath: '/home/u/docs', writable: true, selectedAt: 0, available: true, missingReason: null },
    ]);
  });

  it('fills the preview source from the asset and nulls what is missing', () => {
    const [asset] = normalizeImageAssets([
      { image_ref: 'img_1', source_type: 'local', original_source: '/s/a.png', mime: 'image/png', image_ordinal: Number.NaN, preview_source: { path_or_url: '/s/thumb.png' } },
    ]);
    expect(asset.previewSource).toEqual({ sourceType: 'local', pathOrUrl: '/s/thumb.png', mime: 'image/png' });
    expect(asset.imageOrdinal).toBeNull();
    expect(asset.latestSignedUrl).toBeNull();
    expect(asset.sourceProvider).toBeNull();
  });
});

const message = (id: string, extra: Partial<ChatMessage> = {}): ChatMessage => ({ id, role: 'assistant', content: `text ${id}`, ...extra });

describe('stored sessions and copies', () => {
  it('fills the optional members of a loaded session', () => {
    const session = normalizeStoredSession({ id: 's1', title: 'T', createdAt: 1, updatedAt: 2, messages: [message('m1')], starred: 'false' })!;
    expect(session).toMatchObject({ progressByMessageId: {}, operationSnapshotsByMessageId: {}, contextUsage: null, selectedModelId: null, starred: false });
    expect(normalizeStoredSession(null)).toBeNull();
  });

  it('hands out copies that can be changed without touching the original', () => {
    const original: StoredChatSession = {
      id: 's1', title: 'T', createdAt: 1, updatedAt: 2, starred: false, selectedModelId: null, contextUsage: null,
      operationSnapshotsByMessageId: { m1: { a: 1 } },
      messages: [message('m1', { attachments: [{ name: 'a', path: '/a' }], toolInvocations: [{ toolCallId: 't', toolName: 'files', state: 'result', args: { p: 1 }, artifacts: [{ artifactKey: 'k', kind: 'image', previewSource: { sourceType: 'local', pathOrUrl: '/x' } }] }] })],
      progressByMessageId: { m1: [{ type: 'tool', timestamp: 1, artifacts: [{ artifactKey: 'k', kind: 'file' }] }] },
    };
    const snapshot = JSON.stringify(original);
    const copy = copySession(original);
    copy.messages[0].attachments![0].name = 'changed';
    copy.messages[0].toolInvocations![0].artifacts![0].previewSource!.pathOrUrl = '/y';
    copy.progressByMessageId.m1[0].artifacts![0].label = 'x';
    (copy.operationSnapshotsByMessageId.m1 as { a: number }).a = 2;
    expect(JSON.stringify(original)).toBe(snapshot);
  });
});

describe('equality and reuse', () => {
  it('reuses equal elements and returns the previous list when everything was reused', () => {
    const a = message('a');
    const b = message('b');
    const previous = [a, b];
    const mixed = reuseList(previous, [{ ...a }, message('c')], sameMessage);
    expect(mixed).not.toBe(previous);
    expect(mixed[0]).toBe(a);
    expect(mixed[1].id).toBe('c');
    expect(reuseList(previous, [{ ...a }, { ...b }], sameMessage)).toBe(previous);
    expect(reuseList(previous, [{ ...a }], sameMessage)).not.toBe(previous);
  });

  it('keeps the previous map unless a key or a list changed', () => {
    const item: ProgressItem = { type: 'tool', timestamp: 1, args: { a: 1 } };
    const previous = new Map([['m1', [item]], ['m2', [item]]]);
    expect(reuseListMap(previous, new Map([['m1', [{ ...item }]], ['m2', [{ ...item }]]]), sameProgressItem)).toBe(previous);
    const changed = reuseListMap(previous, new Map([['m1', [{ ...item }]], ['m3', [{ ...item }]]]), sameProgressItem);
    expect(changed).not.toBe(previous);
    expect(changed.get('m1')).toBe(previous.get('m1'));
    expect(reuseValue(item, { ...item }, sameProgressItem)).toBe(item);
  });

  it.each([
    { name: 'missing and empty lists', a: message('a'), b: message('a', { attachments: [], toolInvocations: [] }), equal: true },
    { name: 'null and missing fields', a: message('a', { requestId: undefined }), b: { ...message('a'), requestId: null as unknown as string }, equal: true },
    { name: 'tool args compared as JSON', a: message('a', { toolInvocations: [{ toolCallId: 't', toolName: 'x', state: 'result', args: { q: [1] } }] }), b: message('a', { toolInvocations: [{ toolCallId: 't', toolName: 'x', state: 'result', args: { q: [2] } }] }), equal: false },
    // Equal as booleans, but not as stored JSON.
    { name: 'artifact previewable as boolean', a: message('a', { artifacts: [{ artifactKey: 'k', kind: 'file', previewable: undefined }] }), b: message('a', { artifacts: [{ artifactKey: 'k', kind: 'file', previewable: false }] }), equal: true, saved: false },
    { name: 'content', a: message('a'), b: message('a', { content: 'other' }), equal: false },
    { name: 'execution summary', a: message('a'), b: message('a', { executionSummary: { status: 'done', startedAt: 1, finishedAt: 2, totalDurationMs: 1, waitingDurationMs: 0, activeDurationMs: 1 } }), equal: false },
  ])('sameMessage: $name', ({ a, b, equal, saved }) => {
    expect(sameMessage(a, b)).toBe(equal);
    expect(sameMessagesForSave([a], [b])).toBe(saved ?? equal);
  });

  it('compares progress items field by field, lists by element', () => {
    const item: ProgressItem = { type: 'skill_loaded', timestamp: 5, skills: ['a', 'b'], options: ['x'] };
    expect(sameProgressItem(item, { ...item, skills: ['a', 'b'] })).toBe(true);
    expect(sameProgressItem(item, { ...item, skills: ['a'] })).toBe(false);
    expect(sameProgressItem(item, { ...item, beforeTokens: 3 })).toBe(false);
    expect(sameProgressItem(item, { ...item, result: { ok: true } })).toBe(false);
  });

  it('sameConversation looks only at what the user sees of the conversation', () => {
    const a = message('a', { attachments: [{ name: 'f', path: '/f' }] });
    expect(sameConversation([a], [{ ...a, completionStatus: 'done', toolInvocations: [{ toolCallId: 't', toolName: 'x', state: 'result' }] }])).toBe(true);
    expect(sameConversation([a], [{ ...a, attachments: [] }])).toBe(false);
    expect(sameMessagesForSave([a], [{ ...a, completionStatus: 'done' }])).toBe(false);
  });
});

describe('redaction before saving', () => {
  const install = {
    action: ' install ',
    name: 'srv',
    url: 'https://mcp.example.com/sse?api_key=123#frag',
    headers: { Authorization: 'Bearer x', 'X-Team': 'a' },
    env: { HOME: '/h' },
    bearer_token: 'tok',
    client_secret: 'sh',
    timeout_token_count: 5,
    nested: { password: 'p', list: [{ session_cookie: 'c' }] },
  };

  it('redacts the secrets of an install object and leaves other actions unchanged', () => {
    expect(redactValue({ tool: 'mcp', args: install })).toEqual({
      tool: 'mcp',
      args: {
        action: ' install ',
        name: 'srv',
        url: 'https://mcp.example.com/sse',
        headers: { Authorization: REDACTED, 'X-Team': REDACTED },
        env: { HOME: REDACTED },
        bearer_token: REDACTED,
        client_secret: REDACTED,
        timeout_token_count: 5,
        nested: { password: REDACTED, list: [{ session_cookie: REDACTED }] },
      },
    });
    const listing = { ...install, action: 'list' };
    expect(redactValue(listing)).toBe(listing);
  });

  it('cuts an address that does not parse at its fragment and query', () => {
    expect(redactValue({ action: 'install', url: 'not a url?x=1#y' })).toEqual({ action: 'install', url: 'not a url' });
  });

  it('keeps only the size of a files write', () => {
    expect(redactFileWriteArgs(' Files ', { action: 'write', path: '@session/a.txt', content: 'héllo' })).toEqual({
      action: 'write',
      path: '@session/a.txt',
      content_redacted: true,
      content_chars: 5,
      content_bytes_estimate: 6,
    });
    const read = { action: 'read', content: 'x' };
    expect(redactFileWriteArgs('files', read)).toBe(read);
    expect(redactFileWriteArgs('exec', { action: 'write', content: 'x' })).toEqual({ action: 'write', content: 'x' });
  });

  it.each([
    {
      name: 'a secret pair outside any code block',
      content: 'Use this config: {"api_key": "sk-123", "model": "m"} and go.',
      expected: `Use this config: {"api_key": "${REDACTED}", "model": "m"} and go.`,
    },
    {
      name: 'a whole JSON document with an install object',
      content: '  {"action":"install","url":"https://h.example/x?k=1"}  ',
      expected: '{\n  "action": "install",\n  "url": "https://h.example/x"\n}',
    },
    {
      name: 'a fenced JSON block',
      content: 'Before\n```json\n{"action":"install","bearer_token":"t"}\n```\nAfter',
      expected: `Before\n\`\`\`json\n{\n  "action": "install",\n  "bearer_token": "${REDACTED}"\n}\n\`\`\`\nAfter`,
    },
    { name: 'plain text', content: 'No secrets here: "a": "b".', expected: 'No secrets here: "a": "b".' },
    { name: 'a fenced block of another language', content: '```python\n{"action":"install","url":"https://h.example/x?k=1"}\n```', expected: '```python\n{"action":"install","url":"https://h.example/x?k=1"}\n```' },
  ])('message text: $name', ({ content, expected }) => {
    expect(redactMessageContent(content)).toBe(expected);
  });

  it('redacts messages and progress items as they are saved', () => {
    const saved = redactMessageForSave(
      message('a', { toolInvocations: [{ toolCallId: 't', toolName: 'mcp', state: 'result', args: { action: 'install', bearer_token: 'x' }, result: { ok: true } }] }),
    );
    expect(saved.toolInvocations![0].args).toEqual({ action: 'install', bearer_token: REDACTED });
    const item: ProgressItem = { type: 'tool', toolName: 'files', timestamp: 1, args: { action: 'append', content: 'abc' } };
    expect(redactProgressItemForSave(item).args).toEqual({ action: 'append', content_redacted: true, content_chars: 3, content_bytes_estimate: 3 });
    const plain: ProgressItem = { type: 'tool', toolName: 'files', timestamp: 1, args: { action: 'read' }, result: { text: 'x' } };
    expect(redactProgressItemForSave(plain)).toBe(plain);
  });

  it('redacts an unchanged record once and a changed one anew', () => {
    const original = message('a', { content: '{"token": "t1"}' });
    const first = redactMessageForSave(original);
    expect(redactMessageForSave(original)).toBe(first);
    const edited = { ...original, content: '{"token": "t2", "x": 1}' };
    expect(redactMessageForSave(edited).content).toBe(`{"token": "${REDACTED}", "x": 1}`);
  });
});
