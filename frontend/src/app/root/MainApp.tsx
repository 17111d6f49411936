// The main window's view: it owns the chat controller and the window's top-level state and
// places the title bar, the sidebar, the chat column (title, welcome screen or message list,
// composer, drop overlay) and the drawer and panel slots.
import { Suspense, lazy, useCallback, useEffect, useMemo, useRef, useState, type PointerEvent as ReactPointerEvent } from 'react';
import CloudUploadOutlinedIcon from '@mui/icons-material/CloudUploadOutlined';
import CircularProgress from '@mui/material/CircularProgress';
import { isDesktopRuntime } from '../../shared/commands';
import { pickText3 } from '../../shared/language';
import { useHalvetTheme } from '../../shared/theme';
import { UnavailableNotice } from '../../shared/UnavailableNotice';
import { ChatController } from '../chat/ChatController';
import { useChatView } from '../chat/useChatView';
import { useAuth } from '../clients/AuthProvider';
import { trackUiEvent } from '../clients/telemetry';
import type { SnapshotSkillSummary } from '../clients/controlPlane';
import { Composer, useSessionFolder } from '../composer/Composer';
import { useComposerContext, writeTextarea } from '../composer/useComposerContext';
import { MessageList } from '../messageList/MessageList';
import { customEndpointInUse as endpointInUse, makerHostsWanted, maySendWithoutSignIn, mustDropSelectedModel, showModelSelector } from '../model/turnOptions';
import type { ProgressItem } from '../model/types';
import { PendingSurface } from '../pending/PendingSurface';
import { GlobalShortcutField } from '../prefs/globalShortcut';
import { SettingsEntry } from '../settings/SettingsEntry';
import { MainSidebar } from '../sidebar/MainSidebar';
import { useChatTitleBar, useSidebarCollapse } from './contexts';
import { FeedbackDialog } from './FeedbackDialog';
import {
  DRAWER_CLOSE_DELAY_MS,
  DRAWER_REFRESH,
  bumpRefreshTokens,
  createToolRefreshTracker,
  initialRefreshTokens,
  installViewportHeight,
  nextDrawer,
  readSidebarWidth,
  shownChatTitle,
  writeSidebarWidth,
  type DrawerKey,
  type RefreshTarget,
} from './layout';
import { TitleBar } from './TitleBar';
import { usePreferences, useUsageMeter } from './usePreferences';
import { WelcomeScreen } from './WelcomeScreen';
import { useSkillInstallLinks, type SkillImportRequest } from '../deepLinks';
import { AppUpdateNoticeView, useAppUpdates } from '../updates/appUpdates';

const SidebarOutputsDrawer = lazy(() => import('../../drawers/outputs/SidebarOutputsDrawer'));
const SidebarMemoryDrawer = lazy(() => import('../../drawers/memory/SidebarMemoryDrawer'));
const SidebarSkillsDrawer = lazy(() => import('../../drawers/skills/SidebarSkillsDrawer'));
const SidebarMcpDrawer = lazy(() => import('../../drawers/McpDrawer'));
const SchedulerPanel = lazy(() => import('../../panels/scheduler/SchedulerPanel'));
const SourceReferencePanel = lazy(() => import('../../panels/source/SourceReferencePanel'));
const ToolResultPanel = lazy(() => import('../../panels/toolResult/ToolResultPanel'));


export interface MainAppProps {
  controller?: ChatController;
}

export function MainApp({ controller: given }: MainAppProps) {
  const controller = useMemo(() => given ?? new ChatController(), [given]);
  const view = useChatView(controller);
  const auth = useAuth();
  const theme = useHalvetTheme();
  const sidebar = useSidebarCollapse();
  const titleBar = useChatTitleBar();
  const desktop = isDesktopRuntime();
  const { prefs, saveNickname, setUiLanguage, reloadPreferences } = usePreferences(auth.env, auth.isEnvReady, auth.isLoggedIn, auth.connectCredentialRevision, sidebar.uiLanguage);
  const uiLanguage = prefs.uiLanguage;
  const hasCredential = Boolean(prefs.apiKey) || auth.isLoggedIn;
  const usage = useUsageMeter(hasCredential && auth.isEnvReady && desktop, `${prefs.apiKeyRevision}:${auth.connectCredentialRevision}:${auth.isLoggedIn}`);

  const [activeDrawer, setActiveDrawer] = useState<DrawerKey | null>(null);
  const [renderedDrawer, setRenderedDrawer] = useState<DrawerKey | null>(null);
  const [skillsSummary, setSkillsSummary] = useState<SnapshotSkillSummary | null>(null);
  const [selectedTool, setSelectedTool] = useState<ProgressItem | null>(null);
  const [selectedSource, setSelectedSource] = useState<{ sourceId: string; contextText: string; requestId: string } | null>(null);
  // Kept across renders: the answer's memoised blocks compare these by identity, so a new
  // function per render would draw every finished block again on each streamed word.
  const onToolClick = useCallback((entry: ProgressItem) => {
    setSelectedTool(entry);
    setSelectedSource(null);
  }, []);
  const onSourceClick = useCallback((sourceId: string, contextText = '', requestId = '') => {
    setSelectedSource({ sourceId, contextText, requestId });
    setSelectedTool(null);
  }, []);
  const closeToolPanel = useCallback(() => setSelectedTool(null), []);
  // Another source of the same answer (same request and text).
  const navigateSource = useCallback((sourceId: string) => setSelectedSource((current) => (current ? { ...current, sourceId } : current)), []);
  const [inlineError, setInlineError] = useState('');
  const [skillImport, setSkillImport] = useState<SkillImportRequest | null>(null);
  // Request ids keep growing after a request is taken, so a later link is never mistaken for it.
  const skillImportIds = useRef(0);
  const [refreshTokens, setRefreshTokens] = useState(initialRefreshTokens);
  const [feedbackOpen, setFeedbackOpen] = useState(false);
  const [resizing, setResizing] = useState(false);
  const textareaRef = useRef<HTMLTextAreaElement | null>(null);
  const updates = useAppUpdates();

  // Start and stop the controller with the view.
  useEffect(() => {
    void controller.start();
    return () => controller.dispose();
  }, [controller]);

  useEffect(() => installViewportHeight(), []);

  // The sidebar context: new session and language.
  useEffect(() => {
    sidebar.registerNewSession(() => controller.newSession());
    return () => sidebar.registerNewSession(null);
  }, [controller, sidebar]);
  useEffect(() => sidebar.setUiLanguage(uiLanguage), [uiLanguage, sidebar]);
  useEffect(() => {
    titleBar.setTitle(view.chatTitle);
    titleBar.setSessionId(view.sessionId);
  }, [view.chatTitle, view.sessionId, titleBar]);

  // Sidebar width: read once, written back on every change.
  const widthLoaded = useRef(false);
  useEffect(() => {
    const large = typeof document !== 'undefined' && document.fullscreenElement != null;
    sidebar.setSidebarWidth(readSidebarWidth(typeof localStorage === 'undefined' ? null : localStorage, large));
    widthLoaded.current = true;
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  useEffect(() => {
    if (widthLoaded.current) writeSidebarWidth(typeof localStorage === 'undefined' ? null : localStorage, sidebar.sidebarWidth);
  }, [sidebar.sidebarWidth]);
  const onResizeStart = useCallback(
    (event: ReactPointerEvent) => {
      if (event.button !== 0) return;
      const startX = event.clientX;
      const startWidth = sidebar.sidebarWidth;
      setResizing(true);
      document.body.style.cursor = 'col-resize';
      document.body.style.userSelect = 'none';
      const move = (e: PointerEvent) => sidebar.setSidebarWidth(startWidth + (e.clientX - startX));
      const end = () => {
        setResizing(false);
        document.body.style.cursor = '';
        document.body.style.userSelect = '';
        window.removeEventListener('pointermove', move);
        window.removeEventListener('pointerup', end);
        window.removeEventListener('pointercancel', end);
      };
      window.addEventListener('pointermove', move);
      window.addEventListener('pointerup', end);
      window.addEventListener('pointercancel', end);
    },
    [sidebar],
  );

  // Drawers.
  const refresh = useCallback((targets?: readonly RefreshTarget[]) => setRefreshTokens((t) => bumpRefreshTokens(t, targets)), []);
  const openDrawer = useCallback((key: DrawerKey) => {
    setActiveDrawer((current) => nextDrawer(current, key));
    void trackUiEvent('ui.page_view', { page_name: key });
  }, []);
  useEffect(() => {
    if (activeDrawer) {
      setRenderedDrawer(activeDrawer);
      return;
    }
    const timer = setTimeout(() => setRenderedDrawer(null), DRAWER_CLOSE_DELAY_MS);
    return () => clearTimeout(timer);
  }, [activeDrawer]);
  const closeDrawer = useCallback(() => {
    setActiveDrawer((current) => {
      if (current === 'automation') refresh(DRAWER_REFRESH.automation);
      return null;
    });
  }, [refresh]);

  // Signed in, a search-service key or a custom endpoint in use lets a message go out.
  const customEndpointInUse = endpointInUse(prefs.customEndpoint, prefs.customApiKey);
  const canSend = maySendWithoutSignIn({ isLoggedIn: auth.isLoggedIn, apiKey: prefs.apiKey, customEndpointInUse });
  // A drawer's "Ask Agent" sends its prompt as the next message.
  const askAgent = useCallback(
    (prompt: string) => {
      closeDrawer();
      if (!canSend) void auth.login();
      else controller.handleSubmit(null, { content: prompt, uiLanguage });
    },
    [closeDrawer, canSend, auth, controller, uiLanguage],
  );

  // The error banner's "Retry": the last user message once more, as an edit that keeps it.
  const lastUserMessage = useMemo(() => [...view.messages].reverse().find((m) => m.role === 'user') ?? null, [view.messages]);
  const retryLastMessage = useMemo(() => {
    if (!lastUserMessage || view.isLoading) return undefined;
    return () => {
      try {
        controller.editLastUserMessageAndResend(lastUserMessage.id, lastUserMessage.content, uiLanguage);
      } catch (error) {
        console.warn('Retry failed:', error);
      }
    };
  }, [controller, lastUserMessage, view.isLoading, uiLanguage]);

  // A scheduled run that ended changes its task's row (last run, next run, a one-time task done).
  const scheduledRunning = view.globalTaskStats.scheduledRunning;
  const previousScheduledRunning = useRef(scheduledRunning);
  useEffect(() => {
    if (scheduledRunning < previousScheduledRunning.current) refresh(DRAWER_REFRESH.automation);
    previousScheduledRunning.current = scheduledRunning;
  }, [scheduledRunning, refresh]);

  // Completed skills and MCP tool calls refresh the sidebar.
  const trackTools = useMemo(() => createToolRefreshTracker(), []);
  useEffect(() => {
    const targets = trackTools(view.sessionId, view.progressHistory);
    if (targets.length > 0) refresh(targets);
  }, [trackTools, view.sessionId, view.progressHistory, refresh]);

  // The composer's model menu and the model guard.
  const showModelMenu = showModelSelector(auth.remoteModels, customEndpointInUse);
  useEffect(() => {
    if (mustDropSelectedModel(auth.remoteModels, view.selectedModelId, customEndpointInUse, auth.remoteModelsLoaded)) controller.setSelectedModelId(null);
  }, [controller, view.selectedModelId, auth.remoteModels, auth.remoteModelsLoaded, customEndpointInUse]);

  const composer = useComposerContext({
    controller,
    view,
    uiLanguage,
    inlineError,
    setInlineError,
    canSend,
    credentialsLoading: !prefs.loaded,
    requireSignIn: () => void auth.login(),
    textareaRef,
    closeDrawer,
  });

  // Escape while a question waits answers it as cancelled.
  useEffect(() => {
    if (!view.pendingAsk) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') void controller.cancelAsk();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [controller, view.pendingAsk]);

  // Skill-install links open the skills drawer with the import request.
  useSkillInstallLinks(
    useCallback((shareCode: string) => {
      skillImportIds.current += 1;
      setSkillImport({ shareCode, importSource: 'deeplink', requestId: skillImportIds.current });
      setActiveDrawer('skills');
      void trackUiEvent('ui.page_view', { page_name: 'skills' });
    }, []),
  );

  const onSuggestion = (text: string) => {
    writeTextarea(textareaRef.current, text);
    setTimeout(() => {
      try {
        textareaRef.current?.form?.requestSubmit();
      } catch (error) {
        console.warn('Failed to submit suggestion:', error);
      }
    }, 0);
  };

  const sessionFolder = useSessionFolder(view.sessionId, view.messages.length > 0 || view.isLoading);
  const welcome = !view.isSessionLoading && view.messages.length === 0 && !view.isLoading;
  const composerNode = (rows: number) => (
    <Composer
      controller={controller}
      view={view}
      context={composer}
      uiLanguage={uiLanguage}
      inlineError={inlineError}
      rows={rows}
      showModelMenu={showModelMenu}
      remoteModels={auth.remoteModels}
      mentionRefreshToken={refreshTokens.mentions}
      sessionFolder={sessionFolder}
      textareaRef={textareaRef}
    />
  );

  if (view.superseded) {
    return (
      <div className="flex h-full items-center justify-center p-6 text-center text-sm" role="status">
        {pickText3(uiLanguage, 'Halvet Desktop 已在另一个标签页中打开。', 'Halvet Desktop is open in another tab.', 'Halvet Desktop は別のタブで開いています。')}
      </div>
    );
  }

  const settings = (
    <SettingsEntry
      collapsed={sidebar.isSidebarCollapsed}
      nickname={prefs.nickname}
      onSaveNickname={saveNickname}
      themeMode={theme.themeMode}
      onThemeModeChange={theme.setThemeMode}
      uiLanguage={uiLanguage}
      onUiLanguageChange={setUiLanguage}
      isLoggedIn={auth.isLoggedIn}
      userInfo={auth.userInfo}
      env={auth.env}
      login={() => void auth.login()}
      logout={auth.logout}
      lumetraApiKey={prefs.apiKey}
      lumetraApiKeyUserInfo={prefs.apiKeyInfo}
      lumetraUsage={hasCredential ? usage : null}
      onApiKeySaved={() => reloadPreferences()}
      customEndpoint={prefs.customEndpoint}
      customApiKey={prefs.customApiKey}
      onCustomEndpointSaved={() => reloadPreferences()}
      shortcutField={<GlobalShortcutField mac={(window.__HALVET_SHELL__?.os.platform ?? '') === 'macos'} language={uiLanguage} />}
    />
  );

  return (
    <div className="flex flex-col" style={{ height: 'var(--app-viewport-height, 100vh)' }} onDragOver={composer.handleDragOver} onDragLeave={composer.handleDragLeave} onDrop={composer.handleDrop}>
      {desktop ? (
        <TitleBar
          collapsed={sidebar.isSidebarCollapsed}
          sidebarWidth={sidebar.sidebarWidth}
          onToggleSidebar={sidebar.handleSidebarCollapseToggle}
          onNewTask={() => controller.newSession()}
          onFeedback={() => setFeedbackOpen(true)}
          platform={window.__HALVET_SHELL__?.os.platform ?? ''}
          uiLanguage={uiLanguage}
        />
      ) : null}
      <div className="flex min-h-0 flex-1">
        <MainSidebar
          collapsed={sidebar.isSidebarCollapsed}
          width={sidebar.sidebarWidth}
          resizing={resizing}
          onResizeStart={onResizeStart}
          currentSessionId={view.sessionId}
          onSelectSession={(id) => void controller.loadSession(id)}
          onNewSession={() => controller.newSession()}
          onDeleteSession={(id) => controller.deleteSession(id)}
          runtimeMap={view.sessionRuntimeMap}
          runningTaskCount={view.globalTaskStats.scheduledRunning}
          uiLanguage={uiLanguage}
          refreshTokens={refreshTokens}
          skillsSummary={skillsSummary}
          hubCatalogueWanted={auth.isLoggedIn || (prefs.loaded && makerHostsWanted(false, customEndpointInUse))}
          credentials={{ isEnvReady: auth.isEnvReady, isLoggedIn: auth.isLoggedIn, connectCredentialRevision: auth.connectCredentialRevision, hasApiKey: Boolean(prefs.apiKey), apiKeyRevision: prefs.apiKeyRevision }}
          activeDrawer={activeDrawer}
          onOpenDrawer={openDrawer}
          settings={settings}
          updateNotice={<AppUpdateNoticeView region={auth.env} silent updates={updates} />}
        />
        <main className="relative flex min-w-0 flex-1 flex-col pt-8" style={{ background: 'var(--chat-bg)', color: 'var(--chat-text)' }}>
          <UnavailableNotice language={uiLanguage} />
          <div className="chat-title-bar mx-auto truncate py-1 text-center text-xs" style={{ maxWidth: 'calc(100% - 360px)', color: 'var(--chat-text-muted)' }}>
            {shownChatTitle(view.chatTitle, uiLanguage)}
          </div>
          {welcome ? (
            <WelcomeScreen uiLanguage={uiLanguage} dark={theme.resolvedTheme === 'dark'} onSuggestion={onSuggestion} composer={composerNode(3)} />
          ) : (
            <>
              <MessageList
                view={view}
                uiLanguage={uiLanguage}
                sessionFolder={sessionFolder}
                localPathRoots={composer.localPathRoots}
                onToolClick={onToolClick}
                onSourceClick={onSourceClick}
                onEditLastUserMessage={async (id, text) => controller.editLastUserMessageAndResend(id, text, uiLanguage)}
                onAddSnippet={composer.handleAddContextSnippet}
                pendingSurface={
                  <PendingSurface
                    controller={controller}
                    pendingAsk={view.pendingAsk}
                    pendingApproval={view.pendingApproval}
                    error={view.error}
                    sessionFolder={sessionFolder}
                    uiLanguage={uiLanguage}
                    endpointUrl={customEndpointInUse ? (prefs.customEndpoint?.base_url ?? null) : null}
                    onRetry={retryLastMessage}
                  />
                }
              />
              <div className="px-6 pb-4">{composerNode(1)}</div>
            </>
          )}
          {composer.dragging ? (
            <div className="pointer-events-none absolute inset-3 z-30 flex flex-col items-center justify-center gap-1 rounded-xl border-2 border-dashed" style={{ borderColor: 'var(--brand-border)', background: 'var(--brand-bg)' }} data-testid="drop-overlay">
              <CloudUploadOutlinedIcon />
              <div className="text-sm font-medium">{pickText3(uiLanguage, '拖放文件进行分析', 'Drop file to analyze', 'ファイルをドロップして分析')}</div>
              <div className="text-xs opacity-70">{pickText3(uiLanguage, '支持 PDF、Excel、Word 和图片', 'PDF, Excel, Word, Images supported', 'PDF、Excel、Word、画像に対応')}</div>
            </div>
          ) : null}
        </main>
        <Suspense fallback={null}>
          {renderedDrawer === 'skills' ? (
            <div data-drawer="skills" data-drawer-open={activeDrawer !== null}>
              <SidebarSkillsDrawer
                uiLanguage={uiLanguage}
                open={activeDrawer === 'skills'}
                onClose={closeDrawer}
                onChanged={() => refresh(DRAWER_REFRESH.skills)}
                onSummaryChanged={setSkillsSummary}
                onStartSkillFlow={composer.handleStartSkillFlow}
                onAskAgent={askAgent}
                initialImportRequest={skillImport}
                onInitialImportRequestConsumed={(id) => setSkillImport((old) => (old?.requestId === id ? null : old))}
              />
            </div>
          ) : renderedDrawer === 'mcp' ? (
            <div data-drawer="mcp" data-drawer-open={activeDrawer !== null}>
              <SidebarMcpDrawer uiLanguage={uiLanguage} open={activeDrawer === 'mcp'} onClose={closeDrawer} onChanged={() => refresh(DRAWER_REFRESH.mcp)} onAskAgent={askAgent} makerSignedOut={!auth.isLoggedIn && !prefs.apiKey} />
            </div>
          ) : renderedDrawer === 'automation' ? (
            <SchedulerPanel mode="drawer" uiLanguage={uiLanguage} open={activeDrawer === 'automation'} onClose={closeDrawer} onChanged={() => refresh(DRAWER_REFRESH.automation)} />
          ) : renderedDrawer === 'outputs' ? (
            <div data-drawer="outputs" data-drawer-open={activeDrawer !== null}>
              <SidebarOutputsDrawer
                uiLanguage={uiLanguage}
                open={activeDrawer === 'outputs'}
                onClose={closeDrawer}
                onSelectSession={(id) => void controller.loadSession(id)}
                onChanged={() => refresh(DRAWER_REFRESH.outputs)}
              />
            </div>
          ) : renderedDrawer === 'memory' ? (
            <div data-drawer="memory" data-drawer-open={activeDrawer !== null}>
              <SidebarMemoryDrawer uiLanguage={uiLanguage} open={activeDrawer === 'memory'} onClose={closeDrawer} onChanged={() => refresh(DRAWER_REFRESH.memory)} />
            </div>
          ) : null}
          {selectedSource ? (
            <SourceReferencePanel uiLanguage={uiLanguage} source={selectedSource} sessionId={view.sessionId} onNavigateSource={navigateSource} onClose={() => setSelectedSource(null)} />
          ) : null}
          {selectedTool ? (
            <ToolResultPanel uiLanguage={uiLanguage} entry={selectedTool} sessionId={view.sessionId} sessionWorkspacePath={sessionFolder} imageAssets={view.imageAssets} onClose={closeToolPanel} />
          ) : null}
        </Suspense>
      </div>
      {auth.isLoading ? (
        <div className="fixed inset-0 z-50 flex flex-col items-center justify-center gap-2" style={{ background: 'rgba(0,0,0,0.25)' }} role="status">
          <CircularProgress size={24} />
          <span className="text-sm">Fetching user info…</span>
        </div>
      ) : null}
      <FeedbackDialog open={feedbackOpen} uiLanguage={uiLanguage} sessionId={view.sessionId} onClose={() => setFeedbackOpen(false)} />
    </div>
  );
}
