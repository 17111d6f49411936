// Chat session records: normalisation of what the core sends, copies that callers may
// change freely, equality tests, and reuse of unchanged elements between two versions of a
// list so that views redraw only what changed.
import type {
  ChatMessage,
  ContextSnippet,
  ContextUsage,
  ExecutionSummary,
  MessageAttachment,
  ProgressItem,
  ProviderTokens,
  SessionFolderMount,
  SessionImageAsset,
  SessionIndexEntry,
  StoredChatSession,
  ToolInvocation,
  ToolResultAttachment,
  ToolResultAttachmentPreviewSource,
} from './types';

type Raw = Record<string, unknown>;

export const isRecord = (value: unknown): value is Raw =>
  typeof value === 'object' && value !== null && !Array.isArray(value);

/** The first present value among the spellings of a field. */
function field(raw: Raw, ...names: string[]): unknown {
  for (const name of names) {
    if (raw[name] !== undefined) return raw[name];
  }
  return undefined;
}

export function toBool(value: unknown): boolean {
  if (typeof value === 'string') return value.trim().toLowerCase() === 'true' || value.trim() === '1';
  return value === true || value === 1;
}

const toNumber = (value: unknown, fallback = 0): number =>
  typeof value === 'number' && Number.isFinite(value) ? value : fallback;

const toText = (value: unknown): string => (typeof value === 'string' ? value : value == null ? '' : String(value));

const toOptionalText = (value: unknown): string | null => (typeof value === 'string' ? value : null);

/** A count: rounded, non-negative, 0 for anything that is not a finite number. */
export function toCount(value: unknown): number {
  return typeof value === 'number' && Number.isFinite(value) ? Math.max(0, Math.round(value)) : 0;
}

// ---- normalisation -------------------------------------------------------------------

function normalizeUsage(raw: unknown): SessionIndexEntry['usage'] {
  if (!isRecord(raw)) return undefined;
  const snake = raw.provider_tokens;
  const camel = raw.providerTokens;
  let tokens: ProviderTokens | undefined;
  if (isRecord(snake)) {
    tokens = {
      observed: toBool(snake.observed),
      input: toCount(snake.input),
      output: toCount(snake.output),
      cacheReadInput: toCount(snake.cache_read_input),
      cacheCreationInput: toCount(snake.cache_creation_input),
    };
  } else if (isRecord(camel)) {
    tokens = {
      observed: toBool(camel.observed),
      input: toCount(camel.input),
      output: toCount(camel.output),
      cacheReadInput: toCount(camel.cacheReadInput),
      cacheCreationInput: toCount(camel.cacheCreationInput),
    };
  }
  if (!tokens) return undefined;
  const empty = !tokens.observed && tokens.input + tokens.output + tokens.cacheReadInput + tokens.cacheCreationInput === 0;
  return empty ? undefined : { providerTokens: tokens };
}

/** A session summary from `list_chat_sessions` or `reconcile_chat_sessions`. */
export function normalizeSessionSummary(raw: unknown): SessionIndexEntry | null {
  if (!isRecord(raw) || typeof raw.id !== 'string' || raw.id === '') return null;
  const entry: SessionIndexEntry = {
    id: raw.id,
    title: toText(raw.title),
    createdAt: toNumber(field(raw, 'createdAt', 'created_at')),
    updatedAt: toNumber(field(raw, 'updatedAt', 'updated_at')),
    messageCount: toCount(field(raw, 'messageCount', 'message_count')),
    starred: toBool(raw.starred),
  };
  const usage = normalizeUsage(raw.usage);
  if (usage) entry.usage = usage;
  return entry;
}

export function normalizeSessionSummaries(raw: unknown): SessionIndexEntry[] {
  if (!Array.isArray(raw)) return [];
  return raw.map(normalizeSessionSummary).filter((e): e is SessionIndexEntry => e !== null);
}

export function normalizeFolderMount(raw: unknown): SessionFolderMount | null {
  if (!isRecord(raw)) return null;
  const missing = field(raw, 'missing_reason', 'missingReason');
  return {
    mountId: toText(field(raw, 'mount_id', 'mountId')),
    handle: toText(raw.handle),
    label: toText(raw.label),
    rootPath: toText(field(raw, 'root_path', 'rootPath')),
    writable: toBool(raw.writable),
    selectedAt: toNumber(field(raw, 'selected_at', 'selectedAt')),
    available: toBool(raw.available),
    missingReason: typeof missing === 'string' ? missing : null,
  };
}

export function normalizeFolderMounts(raw: unknown): SessionFolderMount[] {
  if (!Array.isArray(raw)) return [];
  return raw.map(normalizeFolderMount).filter((m): m is SessionFolderMount => m !== null);
}

export function normalizeImageAsset(raw: unknown): SessionImageAsset | null {
  if (!isRecord(raw)) return null;
  const sourceType = toText(field(raw, 'source_type', 'sourceType'));
  const originalSource = toText(field(raw, 'original_source', 'originalSource'));
  const mime = toOptionalText(raw.mime);
  const preview = field(raw, 'preview_source', 'previewSource');
  const p = isRecord(preview) ? preview : {};
  const previewType = toOptionalText(field(p, 'source_type', 'sourceType'));
  const previewPath = toOptionalText(field(p, 'path_or_url', 'pathOrUrl'));
  const previewMime = toOptionalText(p.mime);
  const ordinal = field(raw, 'image_ordinal', 'imageOrdinal');
  return {
    imageRef: toText(field(raw, 'image_ref', 'imageRef')),
    sourceType,
    originalSource,
    originKind: toText(field(raw, 'origin_kind', 'originKind')),
    sourceProvider: toOptionalText(field(raw, 'source_provider', 'sourceProvider')),
    preferredTransport: toText(field(raw, 'preferred_transport', 'preferredTransport')),
    manifestItemId: toOptionalText(field(raw, 'manifest_item_id', 'manifestItemId')),
    imageOrdinal: typeof ordinal === 'number' && Number.isFinite(ordinal) ? ordinal : null,
    mime,
    previewSource: {
      sourceType: previewType || sourceType,
      pathOrUrl: previewPath || originalSource,
      mime: previewMime || mime,
    },
    latestSignedUrl: toOptionalText(field(raw, 'latest_signed_url', 'latestSignedUrl')),
    expiresAt: toOptionalText(field(raw, 'expires_at', 'expiresAt')),
    relayObjectKey: toOptionalText(field(raw, 'relay_object_key', 'relayObjectKey')),
  };
}

export function normalizeImageAssets(raw: unknown): SessionImageAsset[] {
  if (!Array.isArray(raw)) return [];
  return raw.map(normalizeImageAsset).filter((a): a is SessionImageAsset => a !== null);
}

/** A session from `get_chat_session`: a deep copy with the optional members filled in. */
export function normalizeStoredSession(raw: unknown): StoredChatSession | null {
  if (!isRecord(raw) || typeof raw.id !== 'string') return null;
  const copy = structuredClone(raw) as Raw;
  const progress = copy.progressByMessageId;
  const snapshots = copy.operationSnapshotsByMessageId;
  return {
    ...(copy as object),
    id: raw.id,
    title: toText(copy.title),
    createdAt: toNumber(copy.createdAt),
    updatedAt: toNumber(copy.updatedAt),
    messages: Array.isArray(copy.messages) ? (copy.messages as ChatMessage[]) : [],
    progressByMessageId: isRecord(progress) ? (progress as Record<string, ProgressItem[]>) : {},
    operationSnapshotsByMessageId: isRecord(snapshots) ? snapshots : {},
    contextUsage: isRecord(copy.contextUsage) ? (copy.contextUsage as unknown as ContextUsage) : null,
    selectedModelId: typeof copy.selectedModelId === 'string' ? copy.selectedModelId : null,
    starred: toBool(copy.starred),
  };
}

// ---- copies --------------------------------------------------------------------------

export const copySession = (session: StoredChatSession): StoredChatSession => structuredClone(session);
export const copySummary = (summary: SessionIndexEntry): SessionIndexEntry => structuredClone(summary);
export const copyImageAssets = (assets: SessionImageAsset[]): SessionImageAsset[] => structuredClone(assets);
export const copyFolderMounts = (mounts: SessionFolderMount[]): SessionFolderMount[] => structuredClone(mounts);

// ---- equality ------------------------------------------------------------------------

/** Equal scalars, a missing value counting as null. */
const same = (a: unknown, b: unknown) => (a ?? null) === (b ?? null);

// A JSON value as serialisation sees it: missing, non-finite numbers and functions are null.
function jsonScalar(v: unknown): unknown {
  if (v === undefined || typeof v === 'function' || typeof v === 'symbol') return null;
  if (typeof v === 'number' && !Number.isFinite(v)) return null;
  return v;
}

// Keys that serialisation writes, in order.
function jsonKeys(o: Raw): string[] {
  const keys: string[] = [];
  for (const k of Object.keys(o)) {
    const v = o[k];
    if (v !== undefined && typeof v !== 'function' && typeof v !== 'symbol') keys.push(k);
  }
  return keys;
}

function jsonEqual(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return jsonScalar(a) === jsonScalar(b);
  if (Array.isArray(a) || Array.isArray(b)) {
    if (!Array.isArray(a) || !Array.isArray(b) || a.length !== b.length) return false;
    for (let i = 0; i < a.length; i++) if (!jsonEqual(a[i], b[i])) return false;
    return true;
  }
  const ka = jsonKeys(a as Raw);
  const kb = jsonKeys(b as Raw);
  if (ka.length !== kb.length) return false;
  for (let i = 0; i < ka.length; i++) {
    if (ka[i] !== kb[i] || !jsonEqual((a as Raw)[ka[i]], (b as Raw)[kb[i]])) return false;
  }
  return true;
}

/** Equal as serialised JSON (same keys in the same order), a missing value counting as null. */
export const sameJson = (a: unknown, b: unknown) => jsonEqual(a ?? null, b ?? null);

function sameList<T>(a: T[] | undefined, b: T[] | undefined, eq: (x: T, y: T) => boolean): boolean {
  if (a === b) return true;
  const x = a ?? [];
  const y = b ?? [];
  if (x.length !== y.length) return false;
  for (let i = 0; i < x.length; i++) {
    if (x[i] !== y[i] && !eq(x[i], y[i])) return false;
  }
  return true;
}

export function samePreviewSource(
  a: ToolResultAttachmentPreviewSource | null | undefined,
  b: ToolResultAttachmentPreviewSource | null | undefined,
): boolean {
  if (a === b || (a == null && b == null)) return true;
  if (a == null || b == null) return false;
  return same(a.sourceType, b.sourceType) && same(a.pathOrUrl, b.pathOrUrl) && same(a.mime, b.mime);
}

export function sameArtifact(a: ToolResultAttachment, b: ToolResultAttachment): boolean {
  return (
    a === b ||
    (same(a.artifactKey, b.artifactKey) &&
      same(a.kind, b.kind) &&
      same(a.label, b.label) &&
      same(a.sourceType, b.sourceType) &&
      same(a.pathOrUrl, b.pathOrUrl) &&
      same(a.mime, b.mime) &&
      same(a.imageRef, b.imageRef) &&
      same(a.artifactRef, b.artifactRef) &&
      same(a.origin, b.origin) &&
      Boolean(a.previewable) === Boolean(b.previewable) &&
      samePreviewSource(a.previewSource, b.previewSource))
  );
}

export const sameArtifacts = (a?: ToolResultAttachment[], b?: ToolResultAttachment[]) => sameList(a, b, sameArtifact);

const sameAttachment = (a: MessageAttachment, b: MessageAttachment) =>
  same(a.id, b.id) && same(a.name, b.name) && same(a.path, b.path) && same(a.size, b.size) && same(a.mimeType, b.mimeType) && same(a.source, b.source);

const sameSnippet = (a: ContextSnippet, b: ContextSnippet) =>
  same(a.id, b.id) &&
  same(a.text, b.text) &&
  same(a.sourceMessageId, b.sourceMessageId) &&
  same(a.sourceRole, b.sourceRole) &&
  same(a.createdAt, b.createdAt);

const sameInvocation = (a: ToolInvocation, b: ToolInvocation) =>
  same(a.toolCallId, b.toolCallId) &&
  same(a.toolName, b.toolName) &&
  same(a.state, b.state) &&
  sameJson(a.args, b.args) &&
  sameJson(a.result, b.result) &&
  sameArtifacts(a.artifacts, b.artifacts);

function sameSummary(a: ExecutionSummary | undefined, b: ExecutionSummary | undefined): boolean {
  if (a == null && b == null) return true;
  if (a == null || b == null) return false;
  return (
    same(a.status, b.status) &&
    same(a.startedAt, b.startedAt) &&
    same(a.finishedAt, b.finishedAt) &&
    same(a.totalDurationMs, b.totalDurationMs) &&
    same(a.waitingDurationMs, b.waitingDurationMs) &&
    same(a.activeDurationMs, b.activeDurationMs)
  );
}

export function sameMessage(a: ChatMessage, b: ChatMessage): boolean {
  return (
    a === b ||
    (same(a.id, b.id) &&
      same(a.role, b.role) &&
      same(a.content, b.content) &&
      same(a.requestId, b.requestId) &&
      same(a.completionStatus, b.completionStatus) &&
      sameSummary(a.executionSummary, b.executionSummary) &&
      sameList(a.attachments, b.attachments, sameAttachment) &&
      sameList(a.contextSnippets, b.contextSnippets, sameSnippet) &&
      sameList(a.toolInvocations, b.toolInvocations, sameInvocation) &&
      sameArtifacts(a.artifacts, b.artifacts))
  );
}

function sameElements(a: unknown[] | undefined, b: unknown[] | undefined): boolean {
  return sameList(a, b, (x, y) => x === y);
}

export function sameProgressItem(a: ProgressItem, b: ProgressItem): boolean {
  return (
    a === b ||
    (same(a.type, b.type) &&
      same(a.textRole, b.textRole) &&
      same(a.toolName, b.toolName) &&
      same(a.status, b.status) &&
      same(a.toolCallId, b.toolCallId) &&
      same(a.mcpServerName, b.mcpServerName) &&
      same(a.mcpOriginalName, b.mcpOriginalName) &&
      same(a.mcpRole, b.mcpRole) &&
      same(a.step, b.step) &&
      same(a.text, b.text) &&
      same(a.timestamp, b.timestamp) &&
      same(a.question, b.question) &&
      same(a.beforeTokens, b.beforeTokens) &&
      same(a.afterTokens, b.afterTokens) &&
      same(a.triggerTokens, b.triggerTokens) &&
      same(a.budgetTokens, b.budgetTokens) &&
      sameElements(a.skills, b.skills) &&
      sameElements(a.options, b.options) &&
      sameJson(a.args, b.args) &&
      sameJson(a.result, b.result) &&
      sameArtifacts(a.artifacts, b.artifacts))
  );
}

export function sameFolderMount(a: SessionFolderMount, b: SessionFolderMount): boolean {
  return (
    a === b ||
    (a.mountId === b.mountId &&
      a.handle === b.handle &&
      a.label === b.label &&
      a.rootPath === b.rootPath &&
      a.writable === b.writable &&
      a.selectedAt === b.selectedAt &&
      a.available === b.available &&
      same(a.missingReason, b.missingReason))
  );
}

export function sameImageAsset(a: SessionImageAsset, b: SessionImageAsset): boolean {
  return (
    a === b ||
    (a.imageRef === b.imageRef &&
      a.sourceType === b.sourceType &&
      a.originalSource === b.originalSource &&
      a.originKind === b.originKind &&
      same(a.sourceProvider, b.sourceProvider) &&
      a.preferredTransport === b.preferredTransport &&
      same(a.manifestItemId, b.manifestItemId) &&
      same(a.imageOrdinal, b.imageOrdinal) &&
      same(a.mime, b.mime) &&
      samePreviewSource(a.previewSource, b.previewSource) &&
      same(a.latestSignedUrl, b.latestSignedUrl) &&
      same(a.expiresAt, b.expiresAt) &&
      same(a.relayObjectKey, b.relayObjectKey))
  );
}

// Canonical forms for the serialised comparisons: fixed key order, empty lists dropped.

const canonicalPreview = (p: ToolResultAttachmentPreviewSource | null | undefined) =>
  p == null ? null : { sourceType: p.sourceType ?? null, pathOrUrl: p.pathOrUrl ?? null, mime: p.mime ?? null };

const canonicalArtifact = (a: ToolResultAttachment) => ({
  artifactKey: a.artifactKey ?? null,
  kind: a.kind ?? null,
  label: a.label ?? null,
  sourceType: a.sourceType ?? null,
  pathOrUrl: a.pathOrUrl ?? null,
  mime: a.mime ?? null,
  imageRef: a.imageRef ?? null,
  artifactRef: a.artifactRef ?? null,
  origin: a.origin ?? null,
  previewable: a.previewable ?? null,
  previewSource: canonicalPreview(a.previewSource),
});

const canonicalAttachment = (a: MessageAttachment) => ({
  id: a.id ?? null,
  name: a.name ?? null,
  path: a.path ?? null,
  size: a.size ?? null,
  mimeType: a.mimeType ?? null,
  source: a.source ?? null,
});

const canonicalSnippet = (s: ContextSnippet) => ({
  id: s.id ?? null,
  text: s.text ?? null,
  sourceMessageId: s.sourceMessageId ?? null,
  sourceRole: s.sourceRole ?? null,
  createdAt: s.createdAt ?? null,
});

const nonEmpty = <T, U>(list: T[] | undefined, map: (x: T) => U): U[] | undefined =>
  list && list.length > 0 ? list.map(map) : undefined;

function canonicalMessage(m: ChatMessage) {
  return {
    id: m.id ?? null,
    role: m.role ?? null,
    content: m.content ?? null,
    requestId: m.requestId ?? null,
    completionStatus: m.completionStatus ?? null,
    executionSummary: m.executionSummary ?? null,
    attachments: nonEmpty(m.attachments, canonicalAttachment),
    contextSnippets: nonEmpty(m.contextSnippets, canonicalSnippet),
    toolInvocations: nonEmpty(m.toolInvocations, (t) => ({
      toolCallId: t.toolCallId ?? null,
      toolName: t.toolName ?? null,
      state: t.state ?? null,
      args: t.args ?? null,
      result: t.result ?? null,
      artifacts: nonEmpty(t.artifacts, canonicalArtifact),
    })),
    artifacts: nonEmpty(m.artifacts, canonicalArtifact),
  };
}

/** Whether saving `b` over `a` would store the same messages. */
export function sameMessagesForSave(a: ChatMessage[], b: ChatMessage[]): boolean {
  if (a === b) return true;
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) {
    if (a[i] !== b[i] && !jsonEqual(canonicalMessage(a[i]), canonicalMessage(b[i]))) return false;
  }
  return true;
}

/** Whether two message lists hold the same conversation (what moves `updatedAt`). */
export function sameConversation(a: ChatMessage[], b: ChatMessage[]): boolean {
  if (a === b) return true;
  if (a.length !== b.length) return false;
  const view = (m: ChatMessage) => ({
    id: m.id ?? null,
    role: m.role ?? null,
    content: m.content ?? null,
    attachments: (m.attachments ?? []).map(canonicalAttachment),
    contextSnippets: (m.contextSnippets ?? []).map(canonicalSnippet),
  });
  return JSON.stringify(a.map(view)) === JSON.stringify(b.map(view));
}

// ---- reuse of unchanged elements -------------------------------------------------------

/** `next` with each element equal to the previous one at its index replaced by that one. */
export function reuseList<T>(previous: readonly T[], next: readonly T[], equal: (a: T, b: T) => boolean): readonly T[] {
  if (previous === next) return previous;
  let reusedAll = previous.length === next.length;
  const out = next.map((item, i) => {
    if (i < previous.length && (previous[i] === item || equal(previous[i], item))) return previous[i];
    reusedAll = false;
    return item;
  });
  return reusedAll ? previous : out;
}

export function reuseValue<T>(previous: T | null | undefined, next: T | null | undefined, equal: (a: T, b: T) => boolean) {
  if (previous === next) return previous;
  if (previous != null && next != null && equal(previous, next)) return previous;
  return next;
}

/** For maps from key to list: the previous lists kept wherever nothing changed. */
export function reuseListMap<T>(
  previous: ReadonlyMap<string, readonly T[]>,
  next: ReadonlyMap<string, readonly T[]>,
  equal: (a: T, b: T) => boolean,
): ReadonlyMap<string, readonly T[]> {
  if (previous === next) return previous;
  let unchanged = previous.size === next.size;
  const out = new Map<string, readonly T[]>();
  for (const [key, list] of next) {
    const before = previous.get(key);
    if (before === undefined) {
      unchanged = false;
      out.set(key, list);
      continue;
    }
    const reused = reuseList(before, list, equal);
    if (reused !== before) unchanged = false;
    out.set(key, reused);
  }
  return unchanged ? previous : out;
}
