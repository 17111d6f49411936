// The session side of the chat controller: building a session's state from the store,
// start-up, switching, loading a session known only by its summary, deferred and immediate
// saves with the core's chat-history mirror, automatic titles, new, clear and delete, the
// model and permission mode of each session, folder mounts and the report export.
import { invokeCommand, isDesktopRuntime } from '../../shared/commands';
import { chatTooLargeText, errorMessageOf, isPayloadTooLarge } from '../../shared/errors';
import { normalizeUiLanguage } from '../../shared/language';
import { withAuthRetry } from '../clients/auth';
import { SCHEDULED_TITLE_PREFIX } from '../clients/scheduledRuns';
import {
  DEFAULT_TITLE,
  bootstrapSessionStore,
  cachedFolderMounts,
  cachedImageAssets,
  createSession,
  deleteStoredSession,
  generateSessionTitle,
  getCurrentSessionId,
  getSessionNow,
  getSummaryNow,
  isPlaceholderTitleFor,
  listSessionsNow,
  loadFolderMounts,
  loadImageAssets,
  loadStoredSession,
  migrationFailureText,
  pickAndAddFolderMounts,
  renameSession,
  saveSession as storeSession,
  setCurrentSessionId,
  setFolderMounts,
} from '../clients/sessionStore';
import { sameConversation, sameJson, sameMessagesForSave } from '../model/chatRecords';
import { buildAssetMap, normalizeMarkdownImages } from '../model/imageRefs';
import { latestCompactionUsage, pruneCompletedMessageProgress } from '../model/progress';
import { redactSessionForSave } from '../model/redaction';
import { normalizePermissionMode, permissionModeForSession, type PermissionMode } from '../model/turnOptions';
import type { ChatMessage, ProgressItem, SessionFolderMount, StoredChatSession } from '../model/types';
import { ChatCore } from './core';
import type { TimerHandle } from './clock';
import {
  DEFERRED_SAVE_MS,
  DELETE_FAILED_PREFIX,
  DELETE_REFUSED,
  CLEAR_REFUSED,
  EXPORT_NO_SESSION,
  EXPORT_OUTSIDE_SHELL,
  emptyChatState,
  messageTextWithSnippets,
  requestAttachments,
  type Payload,
  type SessionChatState,
} from './types';

type SaveMode = 'defer' | 'flush';

/** The user's answer to a report export's scope question, as the core reads it. */
export interface ExportDecisionOverride {
  action: 'none' | 'clarify' | 'export_fast' | 'export_regen';
  scope?: 'last_reply' | 'full_session' | null;
}

export interface ExportOptions {
  userInstruction?: string;
  decisionOverride?: ExportDecisionOverride;
  preferredFilename?: string;
  format?: string;
  uiLanguage?: string;
}

export type DeleteResult = { ok: true } | { ok: false; reason: string };

const blankToNull = (value: unknown): string | null => {
  const text = typeof value === 'string' ? value.trim() : '';
  return text === '' ? null : text;
};

function progressRecord(map: ReadonlyMap<string, ProgressItem[]>): Record<string, ProgressItem[]> {
  const out: Record<string, ProgressItem[]> = {};
  for (const [id, list] of map) out[id] = list;
  return out;
}

export abstract class ChatSessions extends ChatCore {
  protected bootstrapped = false;
  private readonly saveTimers = new Map<string, { handle: TimerHandle; mode: SaveMode }>();
  private readonly loadsInFlight = new Map<string, Promise<void>>();
  private readonly generatedTitles = new Map<string, string>();
  private readonly titlesInFlight = new Set<string>();

  /** Closes the skill operations no request owns; true when anything changed (events.ts). */
  protected abstract closeUnownedSkillOperations(sessionId: string): boolean;

  // ---- building a session's state ------------------------------------------------------------------

  protected buildChatState(sessionId: string): SessionChatState {
    const chat = emptyChatState();
    const stored = getSessionNow(sessionId);
    if (stored) this.takeStoredContent(sessionId, chat, stored);
    chat.folderMounts = cachedFolderMounts(sessionId);
    chat.imageAssets = cachedImageAssets(sessionId);
    return chat;
  }

  /** Fills an empty state from a stored session; true when what is held differs from the record. */
  private takeStoredContent(sessionId: string, chat: SessionChatState, stored: StoredChatSession): boolean {
    chat.messages = stored.messages;
    const pruned = pruneCompletedMessageProgress(stored.messages, new Map(Object.entries(stored.progressByMessageId ?? {})), {
      keepTextOnly: true,
    });
    chat.progressByMessageId = pruned.progress;
    const usage = stored.contextUsage ?? latestCompactionUsage(pruned.progress.values());
    if (usage) this.usageBySession.set(sessionId, usage);
    else this.usageBySession.delete(sessionId);
    const modelChanged = chat.selectedModelDirty && chat.selectedModelId !== (stored.selectedModelId ?? null);
    if (!chat.selectedModelDirty) chat.selectedModelId = stored.selectedModelId ?? null;
    for (const message of stored.messages) this.recomputeArtifacts(chat, message.id);
    chat.error = null;
    return pruned.changed || (!stored.contextUsage && usage !== null) || modelChanged;
  }

  private isSummaryOnly(sessionId: string): boolean {
    return getSummaryNow(sessionId) !== null && getSessionNow(sessionId) === null;
  }

  private isChatEmpty(chat: SessionChatState): boolean {
    return (
      chat.messages.length === 0 &&
      chat.progressByMessageId.size === 0 &&
      chat.activeRequestId === null &&
      chat.pendingAsk === null &&
      chat.pendingApproval === null
    );
  }

  protected titleOf(sessionId: string): string {
    return getSessionNow(sessionId)?.title ?? getSummaryNow(sessionId)?.title ?? '';
  }

  // ---- start-up and switching -------------------------------------------------------------------

  /** Start-up of the window: the store, the first session, then the bootstrapped flag. */
  protected async startSessions(): Promise<void> {
    let migrationText: string | null = null;
    try {
      migrationText = migrationFailureText(await bootstrapSessionStore());
    } catch (error) {
      this.log('Failed to bootstrap chat storage:', error);
    }
    if (this.disposed) return;
    const stored = getCurrentSessionId();
    const sessionId =
      stored && getSummaryNow(stored) ? stored : (listSessionsNow()[0]?.id ?? createSession().id);
    this.showSession(sessionId);
    if (this.isSummaryOnly(sessionId)) await this.loadSummaryOnly(sessionId);
    if (migrationText) {
      this.chatOf(sessionId).error = migrationText;
      this.redraw(sessionId);
    }
    this.bootstrapped = true;
  }

  /** Makes the session current and shows it. */
  protected showSession(sessionId: string): boolean {
    this.chatOf(sessionId);
    const changed = this.bootstrapped ? this.closeUnownedSkillOperations(sessionId) : false;
    this.currentSessionId = sessionId;
    setCurrentSessionId(sessionId);
    this.publish({
      sessionId,
      permissionMode: permissionModeForSession(this.permissionModes, sessionId),
      isSessionLoading: this.isSummaryOnly(sessionId),
      chatTitle: this.titleOf(sessionId),
    });
    this.redraw(sessionId);
    this.updateViews();
    return changed;
  }

  /** Switches to a session. */
  async loadSession(sessionId: string): Promise<void> {
    if (!getSummaryNow(sessionId) && !getSessionNow(sessionId)) return;
    const previous = this.currentSessionId;
    if (previous && previous !== sessionId) void this.saveNow(previous);
    const changed = this.showSession(sessionId);
    void this.reloadMountsAndAssets(sessionId, false);
    if (this.isSummaryOnly(sessionId)) await this.loadSummaryOnly(sessionId);
    else this.publish({ isSessionLoading: false });
    if (changed) this.scheduleSave(sessionId);
  }

  /** Loads a session known only by its summary; loads of one session are shared. */
  protected loadSummaryOnly(sessionId: string): Promise<void> {
    if (!isDesktopRuntime() || !getSummaryNow(sessionId)) return Promise.resolve();
    if (getSessionNow(sessionId)) {
      if (this.currentSessionId === sessionId) this.publish({ isSessionLoading: false });
      return Promise.resolve();
    }
    let running = this.loadsInFlight.get(sessionId);
    if (!running) {
      running = this.runLoad(sessionId).finally(() => this.loadsInFlight.delete(sessionId));
      this.loadsInFlight.set(sessionId, running);
    }
    return running;
  }

  private async runLoad(sessionId: string): Promise<void> {
    if (this.currentSessionId === sessionId) this.publish({ isSessionLoading: true });
    try {
      const stored = await loadStoredSession(sessionId);
      if (!stored || this.disposed) return;
      const chat = this.chatOf(sessionId);
      let needsSave = false;
      if (this.isChatEmpty(chat)) needsSave = this.takeStoredContent(sessionId, chat, stored);
      if (this.bootstrapped && this.closeUnownedSkillOperations(sessionId)) needsSave = true;
      if (needsSave) this.scheduleSave(sessionId);
      await this.reloadMountsAndAssets(sessionId, false);
      this.redraw(sessionId);
      this.updateViews();
    } catch (error) {
      this.log(`Failed to load session ${sessionId}:`, error);
    } finally {
      if (this.currentSessionId === sessionId) this.publish({ isSessionLoading: false, chatTitle: this.titleOf(sessionId) });
    }
  }

  protected async reloadMountsAndAssets(sessionId: string, force: boolean): Promise<void> {
    await Promise.all([this.reloadFolderMounts(sessionId, force), this.reloadImageAssets(sessionId, force)]);
  }

  protected async reloadFolderMounts(sessionId: string, force: boolean): Promise<void> {
    try {
      const mounts = await loadFolderMounts(sessionId, force);
      const chat = this.chats.get(sessionId);
      if (!chat || sameJson(chat.folderMounts, mounts)) return;
      chat.folderMounts = mounts;
      this.redraw(sessionId);
    } catch (error) {
      this.log(`Failed to load folder mounts of session ${sessionId}:`, error);
    }
  }

  protected async reloadImageAssets(sessionId: string, force: boolean): Promise<void> {
    try {
      const assets = await loadImageAssets(sessionId, force);
      const chat = this.chats.get(sessionId);
      if (!chat || sameJson(chat.imageAssets, assets)) return;
      chat.imageAssets = assets;
      this.redraw(sessionId);
    } catch {
      // A failed reload keeps the held list.
    }
  }

  // ---- saving -------------------------------------------------------------------------------------

  /** A save 2,000 ms ahead, replacing any pending one ("flush" wins). */
  protected scheduleSave(sessionId: string, mode: SaveMode = 'defer'): void {
    if (this.disposed) return;
    const pending = this.saveTimers.get(sessionId);
    if (pending) this.clock.clearTimeout(pending.handle);
    const effective: SaveMode = pending?.mode === 'flush' || mode === 'flush' ? 'flush' : 'defer';
    const handle = this.clock.setTimeout(() => {
      this.saveTimers.delete(sessionId);
      void this.saveSession(sessionId, effective);
    }, DEFERRED_SAVE_MS);
    this.saveTimers.set(sessionId, { handle, mode: effective });
  }

  protected saveNow(sessionId: string): Promise<void> {
    const pending = this.saveTimers.get(sessionId);
    if (pending) {
      this.clock.clearTimeout(pending.handle);
      this.saveTimers.delete(sessionId);
    }
    return this.saveSession(sessionId, 'flush');
  }

  /** Saves every session with a pending save or held state at once (page hidden or unloading). */
  flushAllSaves(): Promise<void> {
    const ids = new Set([...this.saveTimers.keys(), ...this.chats.keys()]);
    return Promise.all([...ids].map((id) => this.saveNow(id))).then(() => undefined);
  }

  /** Saves every pending deferred save (the controller is torn down). */
  protected flushPendingSaves(): void {
    for (const id of [...this.saveTimers.keys()]) void this.saveNow(id);
  }

  private async saveSession(sessionId: string, mode: SaveMode): Promise<void> {
    const chat = this.chats.get(sessionId);
    if (!chat) return;
    const stored = getSessionNow(sessionId);
    const summary = getSummaryNow(sessionId);
    if (!stored && !summary) return;
    if (!stored && this.isChatEmpty(chat)) return;
    const base: StoredChatSession = stored ?? {
      id: sessionId,
      title: summary!.title,
      createdAt: summary!.createdAt,
      updatedAt: summary!.updatedAt,
      messages: [],
      progressByMessageId: {},
      operationSnapshotsByMessageId: {},
      contextUsage: null,
      selectedModelId: null,
      starred: summary!.starred,
    };
    const messages = chat.messages;
    const progress = progressRecord(chat.progressByMessageId);
    const usage = this.usageBySession.get(sessionId) ?? latestCompactionUsage(chat.progressByMessageId.values());
    const model = blankToNull(chat.selectedModelId);
    const firstUser = messages.find((m) => m.role === 'user');
    const generated = this.generatedTitles.get(sessionId);
    const title = generated && firstUser && isPlaceholderTitleFor(base.title, firstUser) ? generated : base.title;
    const record: StoredChatSession = {
      ...base,
      title,
      messages,
      progressByMessageId: progress,
      operationSnapshotsByMessageId: {},
      contextUsage: usage ?? null,
      selectedModelId: model,
    };
    const redacted = redactSessionForSave(record);
    if (
      sameMessagesForSave(redacted.messages, base.messages) &&
      sameJson(redacted.progressByMessageId, base.progressByMessageId ?? {}) &&
      sameJson(record.contextUsage, base.contextUsage) &&
      model === (base.selectedModelId ?? null) &&
      title === base.title
    ) {
      chat.selectedModelDirty = false;
      return;
    }
    try {
      await storeSession(record, !sameConversation(base.messages, messages));
      if (blankToNull(chat.selectedModelId) === model) chat.selectedModelDirty = false;
      if (generated !== undefined && title === generated && this.generatedTitles.get(sessionId) === generated) {
        this.generatedTitles.delete(sessionId);
      }
    } catch (error) {
      this.log(`Failed to persist session ${sessionId}:`, error);
      if (isPayloadTooLarge(error)) this.showTooLarge(sessionId, 'save');
      return;
    }
    if (mode === 'flush' && isDesktopRuntime()) await this.syncChatHistory(sessionId, title, messages);
  }

  private async syncChatHistory(sessionId: string, title: string, messages: readonly ChatMessage[]): Promise<void> {
    const timestamp = this.clock.now();
    const request = {
      session_id: sessionId,
      session_title: title === DEFAULT_TITLE ? null : title,
      messages: messages.map((m) => ({ role: m.role, content: messageTextWithSnippets(m), timestamp })),
    };
    try {
      await invokeCommand('sync_chat_history', { request });
    } catch (error) {
      this.log(`Failed to sync chat history for session ${sessionId}:`, error);
      if (isPayloadTooLarge(error)) this.showTooLarge(sessionId, 'save');
    }
  }

  /** Tells the user in words that the chat is over what the core takes in one call. */
  private showTooLarge(sessionId: string, action: 'save' | 'export'): void {
    this.chatOf(sessionId).error = chatTooLargeText(normalizeUiLanguage(this.locale), action);
    this.redraw(sessionId);
    this.updateViews();
  }

  // ---- automatic titles ---------------------------------------------------------------------------

  /** Generates a title once the first save of an interactive session has settled. */
  protected generateTitleAfter(save: Promise<void>, sessionId: string, message: ChatMessage, uiLanguage: string | null): void {
    if (!isDesktopRuntime() || this.titlesInFlight.has(sessionId)) return;
    if (this.titleOf(sessionId).startsWith(SCHEDULED_TITLE_PREFIX)) return;
    this.titlesInFlight.add(sessionId);
    void (async () => {
      try {
        try {
          await save;
        } catch (error) {
          this.log(`Failed to persist initial New Task title for session ${sessionId}:`, error);
        }
        const title = (await generateSessionTitle(message, sessionId, uiLanguage ?? 'en')).trim();
        if (title === '' || title === DEFAULT_TITLE || this.disposed) return;
        this.generatedTitles.set(sessionId, title);
        const stored = getSessionNow(sessionId);
        const summary = getSummaryNow(sessionId);
        if (!stored && !summary) {
          if (this.currentSessionId === sessionId) this.publish({ chatTitle: title });
          this.scheduleSave(sessionId);
          return;
        }
        const storedTitle = stored?.title ?? summary?.title ?? '';
        if (!isPlaceholderTitleFor(storedTitle, message)) {
          this.generatedTitles.delete(sessionId);
          return;
        }
        if (this.currentSessionId === sessionId) this.publish({ chatTitle: title });
        this.scheduleSave(sessionId);
        await renameSession(sessionId, title);
        if (this.titleOf(sessionId) === title) this.generatedTitles.delete(sessionId);
      } catch (error) {
        this.log('Failed to generate model session title:', error);
      } finally {
        this.titlesInFlight.delete(sessionId);
      }
    })();
  }

  /** A title change reported by the store. */
  protected onStoreTitleChange(sessionId: string, title: string): void {
    if (sessionId === this.currentSessionId) this.publish({ chatTitle: title });
  }

  // ---- new, clear, delete ---------------------------------------------------------------------------

  newSession(): void {
    const session = createSession();
    if (this.currentSessionId && this.currentSessionId !== session.id) void this.saveNow(this.currentSessionId);
    this.showSession(session.id);
  }

  clearChat(): void {
    const id = this.currentSessionId;
    if (!id) return;
    const chat = this.chatOf(id);
    if (this.hasQueuedOrRunning(id)) {
      chat.error = CLEAR_REFUSED;
      this.redraw(id);
      return;
    }
    chat.messages = [];
    chat.progressByMessageId = new Map();
    chat.activeProgress = null;
    chat.activeProgressHistory = [];
    chat.activeRequestId = null;
    chat.pendingAsk = null;
    chat.pendingApproval = null;
    chat.error = null;
    this.usageBySession.delete(id);
    this.redraw(id);
    this.updateViews();
    void this.saveNow(id);
  }

  async deleteSession(sessionId: string): Promise<DeleteResult> {
    const chat = this.chats.get(sessionId);
    if (this.hasQueuedOrRunning(sessionId) || (chat && (chat.pendingAsk !== null || chat.pendingApproval !== null))) {
      return { ok: false, reason: DELETE_REFUSED };
    }
    try {
      await deleteStoredSession(sessionId);
    } catch (error) {
      return { ok: false, reason: `${DELETE_FAILED_PREFIX}${errorMessageOf(error)}` };
    }
    const pending = this.saveTimers.get(sessionId);
    if (pending) this.clock.clearTimeout(pending.handle);
    this.saveTimers.delete(sessionId);
    this.chats.delete(sessionId);
    this.runtimes.delete(sessionId);
    this.usageBySession.delete(sessionId);
    this.permissionModes.delete(sessionId);
    this.generatedTitles.delete(sessionId);
    if (this.currentSessionId === sessionId) {
      this.currentSessionId = null;
      const next = listSessionsNow().find((s) => s.id !== sessionId)?.id ?? createSession().id;
      this.showSession(next);
      if (this.isSummaryOnly(next)) await this.loadSummaryOnly(next);
      else this.publish({ isSessionLoading: false });
    } else {
      this.updateViews();
    }
    return { ok: true };
  }

  /** Replaces the current session's messages. */
  setMessages(next: ChatMessage[] | ((messages: ChatMessage[]) => ChatMessage[])): void {
    const id = this.currentSessionId;
    if (!id) return;
    const chat = this.chatOf(id);
    chat.messages = typeof next === 'function' ? next(chat.messages.slice()) : next.slice();
    this.redraw(id);
    this.scheduleSave(id);
  }

  // ---- model and permission mode --------------------------------------------------------------------

  setPermissionMode(mode: PermissionMode | string): void {
    const normalized = normalizePermissionMode(mode);
    if (this.currentSessionId) this.permissionModes.set(this.currentSessionId, normalized);
    this.publish({ permissionMode: normalized });
  }

  setSelectedModelId(modelId: string | null): void {
    const normalized = blankToNull(modelId);
    this.pendingModelId = normalized;
    const id = this.currentSessionId;
    if (!id) {
      this.publish({ selectedModelId: normalized });
      return;
    }
    const chat = this.chatOf(id);
    if (chat.selectedModelId !== normalized) {
      chat.selectedModelId = normalized;
      chat.selectedModelDirty = true;
      const hasMessages =
        chat.messages.length > 0 || (getSummaryNow(id)?.messageCount ?? 0) > 0 || (getSessionNow(id)?.messages.length ?? 0) > 0;
      if (hasMessages) this.scheduleSave(id);
    }
    this.publish({ selectedModelId: normalized });
  }

  // ---- folder mounts ---------------------------------------------------------------------------------

  async addFolderMountsFromPicker(): Promise<SessionFolderMount[]> {
    const id = this.currentSessionId;
    if (!id) return [];
    return this.takeMounts(id, await pickAndAddFolderMounts(id));
  }

  async replaceFolderMountIds(keepMountIds: readonly string[]): Promise<SessionFolderMount[]> {
    const id = this.currentSessionId;
    if (!id) return [];
    return this.takeMounts(id, await setFolderMounts(id, keepMountIds));
  }

  private takeMounts(sessionId: string, mounts: SessionFolderMount[]): SessionFolderMount[] {
    const normalized = mounts.map((m) => ({ ...m, missingReason: m.missingReason ?? null }));
    this.chatOf(sessionId).folderMounts = normalized;
    this.redraw(sessionId);
    return normalized;
  }

  // ---- export ------------------------------------------------------------------------------------------

  async exportReport(options: ExportOptions = {}): Promise<unknown> {
    if (!isDesktopRuntime()) return { status: 'error', reason: EXPORT_OUTSIDE_SHELL };
    const id = this.currentSessionId;
    if (!id) return { status: 'error', reason: EXPORT_NO_SESSION };
    const chat = this.chatOf(id);
    const assets = buildAssetMap(chat.imageAssets);
    const request: Payload = {
      session_id: id,
      messages: chat.messages.map((m) => {
        const entry: Payload = { role: m.role, content: normalizeMarkdownImages(messageTextWithSnippets(m), assets) };
        const attachments = requestAttachments(m.attachments);
        if (attachments) entry.attachments = attachments;
        return entry;
      }),
    };
    const title = this.titleOf(id);
    if (title !== '' && title !== DEFAULT_TITLE) request.session_title = title;
    const extra: [string, unknown][] = [
      ['user_instruction', options.userInstruction],
      ['decision_override', options.decisionOverride],
      ['preferred_filename', options.preferredFilename],
      ['format', options.format],
      ['ui_language', options.uiLanguage],
    ];
    for (const [key, value] of extra) if (value !== undefined) request[key] = value;
    try {
      return await withAuthRetry(() => invokeCommand('export_report', { request }));
    } catch (error) {
      if (isPayloadTooLarge(error)) {
        const language = normalizeUiLanguage(options.uiLanguage ?? this.locale);
        return { status: 'error', reason: chatTooLargeText(language, 'export') };
      }
      return { status: 'error', reason: errorMessageOf(error) };
    }
  }

  protected cancelSaveTimers(): void {
    for (const { handle } of this.saveTimers.values()) this.clock.clearTimeout(handle);
    this.saveTimers.clear();
  }
}
