// Redaction of a session before it is saved: secrets in MCP install arguments, the
// content of file writes, and secret-looking JSON pairs in message texts. Values that need
// no change are returned as they are (the same reference), so callers can tell whether
// anything was redacted.
import { isRecord } from './chatRecords';
import type { ChatMessage, ProgressItem, StoredChatSession } from './types';

export const REDACTED = '[redacted]';

const SENSITIVE_KEY = /token|key|secret|password|authorization|cookie/i;

/** An address without its query and fragment. */
function withoutQuery(url: string): string {
  try {
    const parsed = new URL(url);
    parsed.search = '';
    parsed.hash = '';
    return parsed.toString();
  } catch {
    const noFragment = url.split('#', 1)[0];
    return noFragment.split('?', 1)[0];
  }
}

function redactAll(record: Record<string, unknown>): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const key of Object.keys(record)) out[key] = REDACTED;
  return out;
}

function redactField(key: string, value: unknown, inInstall: boolean): unknown {
  if (inInstall) {
    if (key === 'url' && typeof value === 'string') return withoutQuery(value);
    if (key === 'bearer_token' && typeof value === 'string') return REDACTED;
    if ((key === 'headers' || key === 'env') && isRecord(value)) return redactAll(value);
    if (typeof value === 'string' && SENSITIVE_KEY.test(key)) return REDACTED;
  }
  return redactValue(value, inInstall);
}

/** Redacts secrets inside MCP install objects (an object whose `action` is "install"), recursively. */
export function redactValue(value: unknown, inInstall = false): unknown {
  if (Array.isArray(value)) {
    let out: unknown[] | undefined;
    for (let i = 0; i < value.length; i++) {
      const next = redactValue(value[i], inInstall);
      if (next !== value[i]) {
        out ??= value.slice();
        out[i] = next;
      }
    }
    return out ?? value;
  }
  if (!isRecord(value)) return value;
  const flag = inInstall || (typeof value.action === 'string' && value.action.trim() === 'install');
  let out: Record<string, unknown> | undefined;
  for (const key of Object.keys(value)) {
    const before = value[key];
    const after = redactField(key, before, flag);
    if (after !== before) {
      out ??= { ...value };
      out[key] = after;
    }
  }
  return out ?? value;
}

/** Code points and UTF-8 bytes of a text, in one pass. */
function measure(text: string): { chars: number; bytes: number } {
  let chars = 0;
  let bytes = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    chars++;
    if (c < 0x80) bytes += 1;
    else if (c < 0x800) bytes += 2;
    else if (c >= 0xd800 && c <= 0xdbff && i + 1 < text.length && (text.charCodeAt(i + 1) & 0xfc00) === 0xdc00) {
      bytes += 4;
      i++;
    } else bytes += 3;
  }
  return { chars, bytes };
}

/** The arguments of a `files` write or append without the written content, which is only measured. */
export function redactFileWriteArgs(toolName: string | undefined, args: unknown): unknown {
  if ((toolName ?? '').trim().toLowerCase() !== 'files' || !isRecord(args)) return args;
  const action = typeof args.action === 'string' ? args.action.trim() : '';
  if ((action !== 'write' && action !== 'append') || typeof args.content !== 'string') return args;
  const { content, ...rest } = args;
  const { chars, bytes } = measure(content);
  return { ...rest, content_redacted: true, content_chars: chars, content_bytes_estimate: bytes };
}

function parseJsonDocument(text: string): unknown {
  const trimmed = text.trim();
  if (!(trimmed.startsWith('{') || trimmed.startsWith('['))) return undefined;
  try {
    return JSON.parse(trimmed);
  } catch {
    return undefined;
  }
}

const FENCED_BLOCK = /```(json)?[ \t]*\r?\n([\s\S]*?)\r?\n?```/gi;
// A JSON string pair: "key": "value", with escapes inside both strings.
const STRING_PAIR = /"((?:[^"\\\n]|\\.)*)"(\s*:\s*)"((?:[^"\\\n]|\\.)*)"/g;

/** Redacts JSON documents and secret-looking JSON pairs in a message text. */
export function redactMessageContent(content: string): string {
  let text = content;
  const whole = parseJsonDocument(text);
  const redactedWhole = whole === undefined ? undefined : redactValue(whole);
  if (redactedWhole !== undefined && redactedWhole !== whole) {
    text = JSON.stringify(redactedWhole, null, 2);
  } else if (text.includes('```')) {
    text = text.replace(FENCED_BLOCK, (block, _tag: string | undefined, body: string) => {
      const doc = parseJsonDocument(body);
      if (doc === undefined) return block;
      const redacted = redactValue(doc);
      return redacted === doc ? block : '```json\n' + JSON.stringify(redacted, null, 2) + '\n```';
    });
  }
  if (!text.includes('"')) return text;
  return text.replace(STRING_PAIR, (pair, key: string, colon: string, value: string) =>
    SENSITIVE_KEY.test(key) && value !== REDACTED ? `"${key}"${colon}"${REDACTED}"` : pair,
  );
}

// The saved form of each record, kept while the record lives: the chat view keeps unchanged
// messages and progress items as the same objects, so a save while a turn streams redacts
// only what changed. The saved forms are shared and must not be changed by callers.
const savedMessages = new WeakMap<ChatMessage, ChatMessage>();
const savedItems = new WeakMap<ProgressItem, ProgressItem>();

/** The message as it is saved. */
export function redactMessageForSave(message: ChatMessage): ChatMessage {
  const cached = savedMessages.get(message);
  if (cached) return cached;
  const out: ChatMessage = { ...message, content: redactMessageContent(message.content ?? '') };
  if (message.attachments) out.attachments = message.attachments.map((a) => ({ ...a }));
  if (message.contextSnippets) out.contextSnippets = message.contextSnippets.map((s) => ({ ...s }));
  if (message.artifacts) out.artifacts = structuredClone(message.artifacts);
  if (message.toolInvocations) {
    out.toolInvocations = message.toolInvocations.map((t) => ({
      ...t,
      args: redactValue(t.args),
      result: redactValue(t.result),
      ...(t.artifacts ? { artifacts: structuredClone(t.artifacts) } : {}),
    }));
  }
  savedMessages.set(message, out);
  return out;
}

/** The progress item as it is saved. */
export function redactProgressItemForSave(item: ProgressItem): ProgressItem {
  const cached = savedItems.get(item);
  if (cached) return cached;
  const args = redactValue(redactFileWriteArgs(item.toolName, item.args));
  const result = redactValue(item.result);
  const out = args === item.args && result === item.result ? item : { ...item, args, result };
  savedItems.set(item, out);
  return out;
}

/** The session as it is saved: every message and every progress item redacted. */
export function redactSessionForSave(session: StoredChatSession): StoredChatSession {
  const progress: Record<string, ProgressItem[]> = {};
  for (const [id, items] of Object.entries(session.progressByMessageId ?? {})) {
    progress[id] = items.map(redactProgressItemForSave);
  }
  return {
    ...session,
    messages: session.messages.map(redactMessageForSave),
    progressByMessageId: progress,
  };
}
