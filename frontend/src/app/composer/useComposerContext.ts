// The composer's attachments, context snippets, skill flows, drops, pastes and submission.
// The root owns one and hands it to the composer, the message list and the drop overlay.
import { useCallback, useEffect, useMemo, useRef, useState, type ClipboardEvent, type DragEvent, type FormEvent, type RefObject } from 'react';
import { invokeCommand, isDesktopRuntime } from '../../shared/commands';
import type { UiLanguage } from '../../shared/language';
import type { ChatController, ChatViewState } from '../chat/ChatController';
import type { FlowContext } from '../chat/types';
import { logClientWarnEvent } from '../common/clientWarn';
import { extractErrorMessage, guessMimeType } from '../common/helpers';
import { addContextSnippet, makeContextSnippet, removeContextSnippet } from '../answer/message/messageHelpers';
import type { ContextSnippet, MessageAttachment } from '../model/types';
import {
  REPAIR_CONFLICT,
  REPAIR_CONTEXT_LOST,
  attachmentForPath,
  clipboardImages,
  guardSkillFlow,
  mergeAttachments,
  prepareSkillFlow,
  repairWarningFields,
  savePastedImages,
  unresolvedPathsMessage,
  type AttachmentSource,
  type PastedImageFile,
  type PreparedSkillFlow,
  type SkillFlowRequest,
} from './attachments';

export interface ComposerContextOptions {
  controller: ChatController;
  view: ChatViewState;
  uiLanguage: UiLanguage;
  inlineError: string;
  setInlineError: (text: string) => void;
  /** True when a send may go ahead (signed in or an API key); otherwise `requireSignIn` runs. */
  canSend: boolean;
  /**
   * True until the preferences that decide `canSend` have loaded: a send then waits (the text
   * stays) instead of asking for a sign-in that a saved endpoint or key makes needless.
   */
  credentialsLoading?: boolean;
  requireSignIn: () => void;
  textareaRef: RefObject<HTMLTextAreaElement | null>;
  closeDrawer: () => void;
}

export interface SnippetInput {
  text: string;
  sourceMessageId?: string;
  sourceRole?: string;
}

/** Writes a text into the text area through its own setter so the controller's handler sees it. */
export function writeTextarea(el: HTMLTextAreaElement | null, text: string, caret = text.length): void {
  if (!el) return;
  const setter = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value')?.set;
  if (setter) setter.call(el, text);
  else el.value = text;
  el.dispatchEvent(new Event('input', { bubbles: true }));
  el.setSelectionRange(caret, caret);
  el.focus();
}

const pastedFiles = (value: unknown): PastedImageFile[] =>
  Array.isArray(value) ? value.filter((f): f is PastedImageFile => typeof f?.path === 'string') : [];

export function useComposerContext(options: ComposerContextOptions) {
  const { controller, view, uiLanguage, setInlineError, textareaRef } = options;
  const [attachments, setAttachments] = useState<MessageAttachment[]>([]);
  const [snippets, setSnippets] = useState<ContextSnippet[]>([]);
  const [dragging, setDragging] = useState(false);
  const [pasting, setPasting] = useState(false);
  const [flowContext, setFlowContext] = useState<FlowContext | null>(null);
  const waitingFlow = useRef<PreparedSkillFlow | null>(null);
  const repairExpected = useRef(false);
  const skipNextReset = useRef(false);
  const fileInputRef = useRef<HTMLInputElement | null>(null);

  const questionPending = view.pendingAsk !== null;
  const approvalPending = view.pendingApproval !== null;
  const interactionPending = questionPending || approvalPending;
  const blocked = interactionPending || view.isSessionLoading || pasting;
  const folderChangesDisabled = blocked || view.isLoading;
  const latest = useRef({ blocked, interactionPending });
  latest.current = { blocked, interactionPending };

  const focusText = useCallback(() => textareaRef.current?.focus(), [textareaRef]);

  const addAttachments = useCallback(
    (added: MessageAttachment[]) => {
      if (added.length === 0) return;
      setAttachments((current) => mergeAttachments(current, added));
      setInlineError('');
      focusText();
    },
    [focusText, setInlineError],
  );

  // A session switch resets the selections, unless a skill flow is being put in place.
  useEffect(() => {
    const flow = waitingFlow.current;
    if (flow && view.sessionId) {
      waitingFlow.current = null;
      setAttachments(flow.attachments);
      setFlowContext(flow.flowContext);
      skipNextReset.current = true;
      requestAnimationFrame(() => writeTextarea(textareaRef.current, flow.prompt));
    } else if (skipNextReset.current) {
      skipNextReset.current = false;
    } else {
      setAttachments([]);
      setSnippets([]);
      setFlowContext(null);
      repairExpected.current = false;
    }
    setInlineError('');
  }, [view.sessionId, setInlineError, textareaRef]);

  // A question or approval clears the selections.
  useEffect(() => {
    if (!interactionPending) return;
    setAttachments([]);
    setSnippets([]);
    setInlineError('');
  }, [interactionPending, setInlineError]);

  // The window's own drag-and-drop events (staged absolute paths).
  useEffect(() => {
    const shell = typeof window === 'undefined' ? undefined : window.__HALVET_SHELL__;
    if (!shell) return;
    return shell.onDragDrop((event) => {
      if (event.type === 'enter' || event.type === 'over') setDragging(true);
      else setDragging(false);
      if (event.type !== 'drop' || latest.current.blocked) return;
      addAttachments(event.paths.map((path) => attachmentForPath(path, 'drop')));
    });
  }, [addAttachments]);

  const handleFileSelect = useCallback(
    async (files: readonly File[], source: AttachmentSource) => {
      if (latest.current.blocked || files.length === 0) return;
      const shell = window.__HALVET_SHELL__;
      if (!shell) {
        setInlineError(unresolvedPathsMessage(files.length));
        return;
      }
      try {
        const paths = await shell.stageFiles(files);
        addAttachments(paths.map((path, i) => attachmentForPath(path, source, { name: files[i]?.name, size: files[i]?.size })));
      } catch (error) {
        setInlineError(extractErrorMessage(error, unresolvedPathsMessage(files.length)));
      }
    },
    [addAttachments, setInlineError],
  );

  const handleAttachClick = useCallback(async () => {
    if (latest.current.blocked) return;
    if (isDesktopRuntime()) {
      try {
        const picked = await invokeCommand<{ path: string; name?: string; size?: number }[]>('pick_chat_files');
        addAttachments((Array.isArray(picked) ? picked : []).map((f) => attachmentForPath(f.path, 'picker', { name: f.name, size: f.size, mimeType: guessMimeType(f.path) })));
        return;
      } catch (error) {
        console.warn('Failed to pick file:', error);
      }
    }
    fileInputRef.current?.click();
  }, [addAttachments]);

  const handleAddFolderClick = useCallback(async () => {
    if (!view.sessionId) {
      setInlineError('The session is still initializing. Please try again in a moment.');
      return;
    }
    if (interactionPending || view.isSessionLoading) return;
    if (!isDesktopRuntime()) {
      setInlineError('Folder mounts are only available in the desktop app.');
      return;
    }
    try {
      await controller.addFolderMountsFromPicker();
      setInlineError('');
      focusText();
    } catch (error) {
      setInlineError(extractErrorMessage(error, 'Failed to add folder. Please try again.'));
    }
  }, [controller, view.sessionId, view.isSessionLoading, interactionPending, setInlineError, focusText]);

  const handleRemoveFolderMount = useCallback(
    async (mountId: string) => {
      try {
        await controller.replaceFolderMountIds(view.folderMounts.filter((m) => m.mountId !== mountId).map((m) => m.mountId));
      } catch (error) {
        setInlineError(extractErrorMessage(error, 'Failed to update working folders. Please try again.'));
      }
    },
    [controller, view.folderMounts, setInlineError],
  );

  const handleComposerPaste = useCallback(
    async (event: ClipboardEvent<HTMLTextAreaElement>) => {
      if (latest.current.interactionPending) return;
      const { images, hasText } = clipboardImages(event.clipboardData);
      if (images.length === 0) return;
      if (!hasText) event.preventDefault();
      setPasting(true);
      setInlineError('');
      try {
        const outcome = await savePastedImages(images, {
          desktop: isDesktopRuntime(),
          sessionId: view.sessionId,
          save: async (sessionId, list) => pastedFiles(await invokeCommand('save_pasted_images', { sessionId, images: list })),
        });
        if (outcome.attachments.length > 0) addAttachments(outcome.attachments);
        if (outcome.error) setInlineError(outcome.error);
      } finally {
        setPasting(false);
      }
    },
    [addAttachments, setInlineError, view.sessionId],
  );

  const handleDragOver = useCallback((event: DragEvent) => {
    if (!Array.from(event.dataTransfer?.types ?? []).includes('Files')) return;
    event.preventDefault();
    event.dataTransfer.dropEffect = 'copy';
    setDragging(true);
  }, []);
  const handleDragLeave = useCallback((event: DragEvent) => {
    if (event.currentTarget.contains(event.relatedTarget as Node | null)) return;
    setDragging(false);
  }, []);
  const handleDrop = useCallback(
    (event: DragEvent) => {
      event.preventDefault();
      setDragging(false);
      // Inside the shell the window's own drop event carries the staged paths.
      if (isDesktopRuntime()) return;
      const files = Array.from(event.dataTransfer?.files ?? []);
      void handleFileSelect(files, 'drop');
    },
    [handleFileSelect],
  );

  const handleAddContextSnippet = useCallback(
    (input: SnippetInput) => {
      if (latest.current.blocked) return;
      const snippet = makeContextSnippet(input.text, input.sourceMessageId, input.sourceRole);
      if (snippet) setSnippets((list) => addContextSnippet(list, snippet));
    },
    [],
  );

  const handleStartSkillFlow = useCallback(
    (request: SkillFlowRequest) => {
      setAttachments([]);
      setSnippets([]);
      waitingFlow.current = prepareSkillFlow(request, uiLanguage);
      repairExpected.current = request.mode === 'repair_package';
      controller.newSession();
      options.closeDrawer();
      setInlineError('');
    },
    [controller, uiLanguage, options, setInlineError],
  );

  const clearAfterSend = useCallback(() => {
    repairExpected.current = false;
    setAttachments([]);
    setSnippets([]);
    setFlowContext(null);
    setInlineError('');
  }, [setInlineError]);

  const handleComposerSubmit = useCallback(
    (event?: FormEvent | { preventDefault?: () => void } | null) => {
      if (options.credentialsLoading) {
        event?.preventDefault?.();
        return;
      }
      if (!options.canSend) {
        event?.preventDefault?.();
        options.requireSignIn();
        return;
      }
      if (approvalPending) {
        event?.preventDefault?.();
        return;
      }
      if (questionPending) {
        controller.handleSubmit(event ?? null);
        return;
      }
      event?.preventDefault?.();
      if (pasting) return;
      const guard = guardSkillFlow(flowContext, attachments);
      const fields = () => repairWarningFields(flowContext, attachments);
      if ((repairExpected.current && flowContext?.mode !== 'repair_package') || (!guard.ok && guard.reason === 'missing_repair_context')) {
        setInlineError(REPAIR_CONTEXT_LOST);
        logClientWarnEvent('skill.package.repair.context_dropped_before_submit', fields(), view.sessionId);
        return;
      }
      if (!guard.ok) {
        setInlineError(REPAIR_CONFLICT);
        logClientWarnEvent('skill.package.repair.conflicting_package_attachment', fields(), view.sessionId);
        return;
      }
      const hadContent = controller.input.trim() !== '' || attachments.length > 0 || snippets.length > 0;
      controller.handleSubmit(null, {
        ...(attachments.length > 0 ? { attachments } : {}),
        ...(snippets.length > 0 ? { contextSnippets: snippets } : {}),
        flowContext: guard.flowContext,
        uiLanguage,
      });
      if (hadContent) clearAfterSend();
    },
    [options, approvalPending, questionPending, controller, pasting, flowContext, attachments, snippets, uiLanguage, view.sessionId, setInlineError, clearAfterSend],
  );

  // The same list while the available roots are the same, so views that compare it by
  // identity are not drawn again.
  const rootsKey = view.folderMounts
    .filter((m) => m.available)
    .map((m) => m.rootPath)
    .join('\u0000');
  const localPathRoots = useMemo(() => (rootsKey === '' ? [] : rootsKey.split('\u0000')), [rootsKey]);

  return {
    attachments,
    snippets,
    dragging,
    pasting,
    flowContext,
    fileInputRef,
    folderChangesDisabled,
    localPathRoots,
    handleFileSelect,
    handleAttachClick,
    handleAddFolderClick,
    handleRemoveFolderMount,
    handleComposerPaste,
    handleDragOver,
    handleDragLeave,
    handleDrop,
    handleAddContextSnippet,
    handleRemoveContextSnippet: (id: string) => setSnippets((list) => removeContextSnippet(list, id)),
    handleClearContextSnippets: () => setSnippets([]),
    handleRemoveAttachment: (id: string) => setAttachments((list) => list.filter((a) => a.id !== id)),
    handleClearAttachments: () => setAttachments([]),
    handleStartSkillFlow,
    handleComposerSubmit,
    credentialsLoading: options.credentialsLoading === true,
  };
}

export type ComposerContext = ReturnType<typeof useComposerContext>;
