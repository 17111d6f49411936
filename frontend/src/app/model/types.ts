// The chat session records as the front end holds them (camelCase). Times are milliseconds
// since the Unix epoch.

export type JsonValue = unknown;

export interface ToolResultAttachmentPreviewSource {
  sourceType: string;
  pathOrUrl: string;
  mime?: string | null;
}

/** A file or image that a tool result carries; also kept on messages. */
export interface ToolResultAttachment {
  artifactKey: string;
  kind: 'image' | 'file' | string;
  label?: string | null;
  sourceType?: string | null;
  pathOrUrl?: string | null;
  mime?: string | null;
  imageRef?: string | null;
  artifactRef?: string | null;
  origin?: string | null;
  previewable?: boolean | null;
  previewSource?: ToolResultAttachmentPreviewSource | null;
}

export interface MessageAttachment {
  id?: string;
  name: string;
  path: string;
  size?: number;
  mimeType?: string;
  source?: string;
}

export interface ContextSnippet {
  id: string;
  text: string;
  sourceMessageId?: string;
  sourceRole?: string;
  createdAt: number;
}

export interface ToolInvocation {
  toolCallId: string;
  toolName: string;
  state: string;
  args?: JsonValue;
  result?: JsonValue;
  artifacts?: ToolResultAttachment[];
}

export interface ExecutionSummary {
  status: string;
  startedAt: number;
  finishedAt: number;
  totalDurationMs: number;
  waitingDurationMs: number;
  activeDurationMs: number;
}

export type CompletionStatus = 'done' | 'stopped' | 'error' | 'interrupted';

export interface ChatMessage {
  id: string;
  role: 'user' | 'assistant';
  content: string;
  requestId?: string;
  completionStatus?: CompletionStatus;
  executionSummary?: ExecutionSummary;
  attachments?: MessageAttachment[];
  contextSnippets?: ContextSnippet[];
  toolInvocations?: ToolInvocation[];
  artifacts?: ToolResultAttachment[];
}

/** One progress item of a turn (camelCase copy of the core's progress payload item). */
export interface ProgressItem {
  type: string;
  textRole?: 'draft' | 'process';
  toolName?: string;
  toolCallId?: string;
  status?: string;
  mcpServerName?: string;
  mcpOriginalName?: string;
  mcpRole?: string;
  step?: number;
  text?: string;
  timestamp: number;
  question?: string;
  options?: unknown[];
  skills?: string[];
  beforeTokens?: number;
  afterTokens?: number;
  triggerTokens?: number;
  budgetTokens?: number;
  args?: JsonValue;
  result?: JsonValue;
  artifacts?: ToolResultAttachment[];
}

export interface ContextUsage {
  requestId: string;
  step: number;
  attempt: number;
  usagePct: number;
  displayUsagePct: number;
  budgetTokens: number;
  triggerTokens: number;
  estimatedTokensBefore: number;
  estimatedTokensAfter: number;
  estimatedTotalTokensBefore: number;
  estimatedTotalTokensAfter: number;
  toolSchemaEstimatedTokens: number;
  autocompactTriggered: boolean;
  autocompactStatus: string;
  totalPromptOverBudget: boolean;
  updatedAt: number;
}

export interface StoredChatSession {
  id: string;
  title: string;
  createdAt: number;
  updatedAt: number;
  messages: ChatMessage[];
  progressByMessageId: Record<string, ProgressItem[]>;
  operationSnapshotsByMessageId: Record<string, unknown>;
  contextUsage: ContextUsage | null;
  selectedModelId: string | null;
  starred: boolean;
}

export interface ProviderTokens {
  observed: boolean;
  input: number;
  output: number;
  cacheReadInput: number;
  cacheCreationInput: number;
}

export interface SessionIndexEntry {
  id: string;
  title: string;
  createdAt: number;
  updatedAt: number;
  messageCount: number;
  starred: boolean;
  usage?: { providerTokens?: ProviderTokens };
}

export interface SessionFolderMount {
  mountId: string;
  handle: string;
  label: string;
  rootPath: string;
  writable: boolean;
  selectedAt: number;
  available: boolean;
  missingReason: string | null;
}

export interface SessionImageAsset {
  imageRef: string;
  sourceType: string;
  originalSource: string;
  originKind: string;
  sourceProvider: string | null;
  preferredTransport: string;
  manifestItemId: string | null;
  imageOrdinal: number | null;
  mime: string | null;
  previewSource: ToolResultAttachmentPreviewSource;
  latestSignedUrl: string | null;
  expiresAt: string | null;
  relayObjectKey: string | null;
}
