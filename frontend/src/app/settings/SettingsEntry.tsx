// The sidebar's settings entry: the popover with interface language, colour mode, global
// shortcut, version and the account or nickname block with today's usage; and the user guide.
import { useEffect, useState, type ReactNode } from 'react';
import DarkModeOutlinedIcon from '@mui/icons-material/DarkModeOutlined';
import LightModeOutlinedIcon from '@mui/icons-material/LightModeOutlined';
import MenuBookOutlinedIcon from '@mui/icons-material/MenuBookOutlined';
import SettingsBrightnessOutlinedIcon from '@mui/icons-material/SettingsBrightnessOutlined';
import SettingsOutlinedIcon from '@mui/icons-material/SettingsOutlined';
import Alert from '@mui/material/Alert';
import LinearProgress from '@mui/material/LinearProgress';
import Popover from '@mui/material/Popover';
import Snackbar from '@mui/material/Snackbar';
import { version as APP_VERSION } from '../../../package.json';
import { openRemoteDocumentPreview } from '../../shared/previewClient';
import { UI_LANGUAGES, pickText, pickText3, uiLanguageName, type UiLanguage } from '../../shared/language';
import type { ThemeMode } from '../../shared/theme';
import { userCompanyName, userDisplayName, type UserInfo } from '../clients/auth';
import { userGuideDocument } from '../clients/serviceApi';
import { regionLabel, type Region } from '../clients/region';
import { CustomLlmEndpointDialog } from '../prefs/CustomLlmEndpointDialog';
import type { CustomLlmEndpoint } from '../prefs/preferences';
import { ApiKeyDialog } from './ApiKeyDialog';
import type { UsageView } from '../root/layout';

export const USAGE_STALE_TEXT = 'The latest refresh failed. Showing the last successful usage.';
export const USER_GUIDE_FAILED = 'Failed to open the user guide. Please try again later.';
export const NICKNAME_SAVE_FAILED = 'Failed to save nickname. Please retry.';

export interface UsageState {
  usage: UsageView | null;
  isLoading: boolean;
  error: string | null;
  lastUpdatedAt: number | null;
}

export interface SettingsEntryProps {
  collapsed: boolean;
  nickname: string;
  onSaveNickname: (name: string) => Promise<void>;
  themeMode: ThemeMode;
  onThemeModeChange: (mode: ThemeMode) => void;
  uiLanguage: UiLanguage;
  onUiLanguageChange: (language: UiLanguage) => void;
  isLoggedIn: boolean;
  userInfo: UserInfo | null;
  env: Region;
  login: () => void;
  logout: () => void;
  lumetraApiKey: string | null;
  lumetraApiKeyUserInfo: UserInfo | null;
  lumetraUsage: UsageState | null;
  shortcutField?: ReactNode;
  /** After the API key dialog saved (the key) or cleared (null) the search-service key. */
  onApiKeySaved?: (key: string | null) => Promise<void> | void;
  /** The stored custom model endpoint and its key (`get_user_preferences`). */
  customEndpoint?: CustomLlmEndpoint | null;
  customApiKey?: string | null;
  /** After the endpoint dialog saved or cleared the endpoint; reloads the preferences. */
  onCustomEndpointSaved?: () => Promise<void> | void;
}

/** The label of the settings entry that opens the custom model endpoint dialog. */
export const modelEndpointLabel = (language: UiLanguage) => pickText3(language, '模型端点', 'Model endpoint', 'モデルエンドポイント');
const notSetLabel = (language: UiLanguage) => pickText3(language, '未设置', 'Not set', '未設定');

/** The endpoint's base URL and chat model when one is in use (endpoint and key both set), else none. */
export function endpointInUseSummary(endpoint: CustomLlmEndpoint | null | undefined, apiKey: string | null | undefined): { baseUrl: string; chatModel: string } | null {
  if (!endpoint || !apiKey || apiKey.trim() === '') return null;
  return { baseUrl: endpoint.base_url, chatModel: endpoint.chat_model };
}

function ModelEndpointEntry({ endpoint, apiKey, uiLanguage, onOpen }: { endpoint: CustomLlmEndpoint | null | undefined; apiKey: string | null | undefined; uiLanguage: UiLanguage; onOpen: () => void }) {
  const summary = endpointInUseSummary(endpoint, apiKey);
  return (
    // The whole row opens the dialog: the label as well as the box (a click on the box, or
    // Enter on it, reaches the row once).
    <div className="flex cursor-pointer flex-col gap-1" onClick={onOpen} data-testid="model-endpoint-row">
      <div className="text-xs font-semibold">{modelEndpointLabel(uiLanguage)}</div>
      <button type="button" className="flex flex-col items-start rounded-md border px-2 py-1 text-left text-xs" aria-label={modelEndpointLabel(uiLanguage)} data-testid="model-endpoint-entry">
        {summary ? (
          <>
            <span className="w-full truncate" title={summary.baseUrl}>{summary.baseUrl}</span>
            <span className="w-full truncate opacity-70" title={summary.chatModel}>{summary.chatModel}</span>
          </>
        ) : (
          <span className="opacity-70">{notSetLabel(uiLanguage)}</span>
        )}
      </button>
    </div>
  );
}

function UsageBlock({ usage, uiLanguage }: { usage: UsageState | null; uiLanguage: UiLanguage }) {
  if (!usage?.usage) return null;
  const todays = pickText3(uiLanguage, '今日用量', "Today's usage", '本日の利用量');
  return (
    <div className="flex flex-col gap-1">
      <div className="text-xs font-semibold">{todays}</div>
      <div className="rounded-md p-2 text-xs" style={{ background: 'var(--surface-bg-muted)' }} title={usage.error ? USAGE_STALE_TEXT : undefined} data-testid="usage-box">
        <div className="flex justify-between">
          <span>{pickText3(uiLanguage, '今日花费 / 上限', 'Daily spend / limit', '本日の利用額 / 上限')}</span>
          <span>{usage.usage.ratioLabel}</span>
        </div>
        {typeof usage.usage.progressValue === 'number' ? (
          <LinearProgress variant="determinate" value={usage.usage.progressValue} aria-label={todays} aria-valuetext={usage.usage.ratioLabel} sx={{ height: 5, borderRadius: 3, mt: 0.5 }} />
        ) : null}
      </div>
    </div>
  );
}

export function SettingsEntry(props: SettingsEntryProps) {
  const t = (zh: string, en: string, ja: string) => pickText3(props.uiLanguage, zh, en, ja);
  const [anchor, setAnchor] = useState<HTMLElement | null>(null);
  const [draft, setDraft] = useState(props.nickname);
  const [saving, setSaving] = useState(false);
  const [saveError, setSaveError] = useState<string | null>(null);
  const [guideError, setGuideError] = useState(false);
  const [apiKeyOpen, setApiKeyOpen] = useState(false);
  const [endpointOpen, setEndpointOpen] = useState(false);
  useEffect(() => setDraft(props.nickname), [props.nickname]);

  const commitNickname = async () => {
    const next = draft.trim();
    if (next === '') {
      setDraft(props.nickname);
      setSaveError(null);
      return;
    }
    if (next === props.nickname.trim()) {
      setSaveError(null);
      return;
    }
    setSaving(true);
    try {
      await props.onSaveNickname(next);
      setSaveError(null);
    } catch (error) {
      console.warn('Failed to save nickname from settings:', error);
      setSaveError(NICKNAME_SAVE_FAILED);
    } finally {
      setSaving(false);
    }
  };

  const openGuide = async () => {
    setGuideError(false);
    try {
      await openRemoteDocumentPreview(userGuideDocument(props.env, props.uiLanguage));
    } catch (error) {
      console.warn('Failed to open user guide preview:', error);
      setGuideError(true);
    }
  };

  const pressed = (on: boolean) => ({ background: on ? 'var(--surface-bg-selected)' : undefined, fontWeight: on ? 600 : undefined });
  const modes: [ThemeMode, string, ReactNode][] = [
    ['system', t('跟随系统', 'System', 'システム'), <SettingsBrightnessOutlinedIcon key="s" sx={{ fontSize: 14 }} />],
    ['light', t('浅色', 'Light', 'ライト'), <LightModeOutlinedIcon key="l" sx={{ fontSize: 14 }} />],
    ['dark', t('深色', 'Dark', 'ダーク'), <DarkModeOutlinedIcon key="d" sx={{ fontSize: 14 }} />],
  ];
  const signedIn = props.isLoggedIn && props.userInfo;
  const regionBadge = props.env ? (
    <span className="rounded px-1.5 text-[10px]" style={{ background: 'var(--surface-bg-muted)', color: 'var(--surface-text-muted)' }} data-testid="region-badge">
      {pickText(props.uiLanguage, regionLabel(props.env))}
    </span>
  ) : null;
  const apiKeyCompany = props.lumetraApiKey ? userCompanyName(props.lumetraApiKeyUserInfo) : '';

  return (
    <div className={props.collapsed ? 'flex flex-col items-center gap-1' : 'flex items-center gap-1'}>
      <button
        type="button"
        className={props.collapsed ? 'flex h-9 w-9 items-center justify-center rounded-md hover:bg-[var(--sidebar-bg-hover)]' : 'flex flex-1 items-center gap-2 rounded-md px-2 py-1.5 text-sm hover:bg-[var(--sidebar-bg-hover)]'}
        title={props.collapsed ? t('设置', 'Settings', '設定') : undefined}
        aria-label={t('设置', 'Settings', '設定')}
        onClick={(e) => setAnchor(e.currentTarget)}
      >
        <SettingsOutlinedIcon fontSize="small" />
        {props.collapsed ? null : <span>{t('设置', 'Settings', '設定')}</span>}
      </button>
      <button type="button" className="flex h-9 w-9 items-center justify-center rounded-md hover:bg-[var(--sidebar-bg-hover)]" title={t('用户指南', 'User guide', 'ユーザーガイド')} aria-label={t('用户指南', 'User guide', 'ユーザーガイド')} onClick={() => void openGuide()}>
        <MenuBookOutlinedIcon fontSize="small" />
      </button>
      <Popover
        open={anchor !== null}
        anchorEl={anchor}
        onClose={() => setAnchor(null)}
        anchorOrigin={props.collapsed ? { vertical: 'bottom', horizontal: 'right' } : { vertical: 'top', horizontal: 'left' }}
        transformOrigin={props.collapsed ? { vertical: 'bottom', horizontal: 'left' } : { vertical: 'bottom', horizontal: 'left' }}
        slotProps={{ paper: { sx: { width: 290, borderRadius: '12px' } } }}
      >
        <div className="flex flex-col gap-3 p-3 text-sm" data-testid="settings-popover">
          <div className="flex flex-col gap-1">
            <div className="text-xs font-semibold">{t('界面语言', 'Interface language', '表示言語')}</div>
            <div className="grid grid-cols-3 gap-1">
              {UI_LANGUAGES.map((l) => (
                <button key={l} type="button" className="rounded-md border px-1 py-1 text-xs" aria-pressed={l === props.uiLanguage} style={pressed(l === props.uiLanguage)} onClick={() => props.onUiLanguageChange(l)}>
                  {uiLanguageName(l)}
                </button>
              ))}
            </div>
          </div>
          <div className="flex flex-col gap-1">
            <div className="text-xs font-semibold">{t('颜色模式', 'Color mode', 'カラーモード')}</div>
            <div className="grid grid-cols-3 gap-1">
              {modes.map(([mode, label, icon]) => (
                <button key={mode} type="button" className="flex items-center justify-center gap-1 rounded-md border px-1 py-1 text-xs" aria-pressed={mode === props.themeMode} style={pressed(mode === props.themeMode)} onClick={() => props.onThemeModeChange(mode)}>
                  {icon}
                  {label}
                </button>
              ))}
            </div>
          </div>
          {props.shortcutField}
          <div className="flex flex-col gap-1">
            <div className="text-xs font-semibold">{t('版本', 'Version', 'バージョン')}</div>
            <div className="rounded-md px-2 py-1 text-xs" style={{ background: 'var(--surface-bg-muted)', color: 'var(--surface-text-muted)' }}>{APP_VERSION}</div>
          </div>
          {props.onCustomEndpointSaved ? (
            <ModelEndpointEntry
              endpoint={props.customEndpoint}
              apiKey={props.customApiKey}
              uiLanguage={props.uiLanguage}
              onOpen={() => {
                setAnchor(null);
                setEndpointOpen(true);
              }}
            />
          ) : null}
          {signedIn ? (
            <>
              <div className="flex items-center gap-2">
                <span className="text-xs font-semibold">{t('用户信息', 'User Info', 'ユーザー情報')}</span>
                {regionBadge}
              </div>
              <div className="rounded-md p-2" style={{ background: 'var(--surface-bg-muted)' }}>
                <div>{userDisplayName(props.userInfo)}</div>
                <div className="text-xs opacity-70">{userCompanyName(props.userInfo)}</div>
              </div>
              <UsageBlock usage={props.lumetraUsage} uiLanguage={props.uiLanguage} />
              <button type="button" className="rounded-md border px-2 py-1" onClick={props.logout}>{t('退出登录', 'Sign out', 'サインアウト')}</button>
            </>
          ) : (
            <>
              <div className="flex items-center gap-2">
                <span className="text-xs font-semibold">{t('昵称', 'Nickname', 'ニックネーム')}</span>
                {regionBadge}
                {props.lumetraApiKey ? <span className="rounded px-1.5 text-[10px]" style={{ background: 'var(--success-bg)', color: 'var(--success-text)' }}>{t('API Key 模式', 'API Key Mode', 'API キーモード')}</span> : null}
              </div>
              <input
                aria-label={t('昵称', 'Nickname', 'ニックネーム')}
                className="rounded-md border px-2 py-1"
                placeholder={t('Halvet 该怎么称呼你？', 'How should Halvet call you?', 'Halvet はあなたを何と呼べばよいですか？')}
                value={draft}
                disabled={saving}
                onChange={(e) => setDraft(e.target.value)}
                onBlur={() => void commitNickname()}
                onKeyDown={(e) => {
                  if (e.key === 'Enter') void commitNickname();
                  if (e.key === 'Escape') {
                    setDraft(props.nickname);
                    setSaveError(null);
                  }
                }}
              />
              {saving ? <div className="text-xs opacity-70">{t('正在保存...', 'Saving...', '保存中...')}</div> : null}
              {saveError ? <div className="text-xs" style={{ color: 'var(--error-text)' }}>{saveError}</div> : null}
              {apiKeyCompany ? (
                <div className="rounded-md p-2 text-xs" style={{ background: 'var(--success-bg)', color: 'var(--success-text)' }}>
                  <div className="font-semibold">{t('公司信息', 'Company Info', '会社情報')}</div>
                  <div>{apiKeyCompany}</div>
                </div>
              ) : null}
              <UsageBlock usage={props.lumetraUsage} uiLanguage={props.uiLanguage} />
              {props.lumetraApiKey ? null : (
                <button type="button" className="rounded-md px-2 py-1 text-white" style={{ background: 'var(--brand-base)' }} onClick={props.login}>{t('使用 Lumetra 账号登录', 'Sign in with Lumetra Account', 'Lumetra アカウントでサインイン')}</button>
              )}
              {props.onApiKeySaved ? (
                <button type="button" className="rounded-md border px-2 py-1" onClick={() => setApiKeyOpen(true)}>
                  {props.lumetraApiKey ? t('更换 API Key', 'Change API Key', 'API キーを変更') : t('使用 API Key', 'Use API Key', 'API キーを使う')}
                </button>
              ) : null}
            </>
          )}
        </div>
      </Popover>
      {props.onCustomEndpointSaved ? (
        <CustomLlmEndpointDialog
          open={endpointOpen}
          onOpenChange={setEndpointOpen}
          initialEndpoint={props.customEndpoint ?? null}
          initialApiKey={props.customApiKey ?? null}
          onSaved={props.onCustomEndpointSaved}
          uiLanguage={props.uiLanguage}
        />
      ) : null}
      {props.onApiKeySaved ? <ApiKeyDialog open={apiKeyOpen} currentKey={props.lumetraApiKey} onClose={() => setApiKeyOpen(false)} onSaved={props.onApiKeySaved} /> : null}
      <Snackbar open={guideError} autoHideDuration={4000} anchorOrigin={{ vertical: 'top', horizontal: 'right' }} onClose={() => setGuideError(false)}>
        <Alert severity="error">{USER_GUIDE_FAILED}</Alert>
      </Snackbar>
    </div>
  );
}
