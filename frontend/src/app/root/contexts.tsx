// The two contexts the root provides besides the sign-in state: the sidebar's collapse,
// width, new-session hook and UI language; and the current chat's title and session id.
import { createContext, useCallback, useContext, useMemo, useRef, useState, type ReactNode } from 'react';
import { systemUiLanguage } from '../common/helpers';
import type { UiLanguage } from '../../shared/language';
import { SIDEBAR_DEFAULT_WIDTH, clampSidebarWidth } from './layout';

export interface SidebarCollapseValue {
  isSidebarCollapsed: boolean;
  handleSidebarCollapseToggle: () => void;
  sidebarWidth: number;
  setSidebarWidth: (width: number) => void;
  registerNewSession: (fn: (() => void) | null) => void;
  newSession: () => void;
  uiLanguage: UiLanguage;
  setUiLanguage: (language: UiLanguage) => void;
}

const SidebarCollapseContext = createContext<SidebarCollapseValue | null>(null);

export function SidebarCollapseProvider({ children }: { children: ReactNode }) {
  const [collapsed, setCollapsed] = useState(false);
  const [width, setWidth] = useState(SIDEBAR_DEFAULT_WIDTH);
  const [uiLanguage, setUiLanguage] = useState<UiLanguage>(systemUiLanguage);
  const newSessionRef = useRef<(() => void) | null>(null);
  const registerNewSession = useCallback((fn: (() => void) | null) => {
    newSessionRef.current = fn;
  }, []);
  const newSession = useCallback(() => newSessionRef.current?.(), []);
  const handleSidebarCollapseToggle = useCallback(() => setCollapsed((c) => !c), []);
  const setSidebarWidth = useCallback((w: number) => setWidth(clampSidebarWidth(w)), []);
  const value = useMemo(
    () => ({ isSidebarCollapsed: collapsed, handleSidebarCollapseToggle, sidebarWidth: width, setSidebarWidth, registerNewSession, newSession, uiLanguage, setUiLanguage }),
    [collapsed, handleSidebarCollapseToggle, width, setSidebarWidth, registerNewSession, newSession, uiLanguage],
  );
  return <SidebarCollapseContext.Provider value={value}>{children}</SidebarCollapseContext.Provider>;
}

export function useSidebarCollapse(): SidebarCollapseValue {
  const value = useContext(SidebarCollapseContext);
  if (!value) throw new Error('useSidebarCollapse must be used within SidebarCollapseProvider');
  return value;
}

export interface ChatTitleBarValue {
  title: string;
  setTitle: (title: string) => void;
  sessionId: string | null;
  setSessionId: (id: string | null) => void;
}

const ChatTitleBarContext = createContext<ChatTitleBarValue | null>(null);

export function ChatTitleBarProvider({ children }: { children: ReactNode }) {
  const [title, setTitle] = useState('');
  const [sessionId, setSessionId] = useState<string | null>(null);
  const value = useMemo(() => ({ title, setTitle, sessionId, setSessionId }), [title, sessionId]);
  return <ChatTitleBarContext.Provider value={value}>{children}</ChatTitleBarContext.Provider>;
}

export function useChatTitleBar(): ChatTitleBarValue {
  const value = useContext(ChatTitleBarContext);
  if (!value) throw new Error('useChatTitleBar must be used within ChatTitleBarProvider');
  return value;
}
