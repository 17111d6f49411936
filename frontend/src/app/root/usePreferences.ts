// The preferences the main window keeps (nickname, language, search-service key and its user
// info, custom endpoint) and the usage meter of the search service.
import { useCallback, useEffect, useRef, useState } from 'react';
import { errorMessageOf } from '../../shared/errors';
import { isUiLanguage, type UiLanguage } from '../../shared/language';
import { loadApiKey, loadApiKeyInfo, syncApiKey, type UserInfo } from '../clients/auth';
import { defaultUiLanguageForRegion, type Region } from '../clients/region';
import { fetchUsageInfo } from '../clients/serviceApi';
import { loadUserPreferences, saveUiLanguage, saveUserName, type CustomLlmEndpoint } from '../prefs/preferences';
import type { UsageState } from '../settings/SettingsEntry';
import { USAGE_FETCH_FAILED, USAGE_REFRESH_MS, usageFromResponse } from './layout';

export interface PreferencesState {
  nickname: string;
  uiLanguage: UiLanguage;
  apiKey: string | null;
  apiKeyRevision: number;
  apiKeyInfo: UserInfo | null;
  customApiKey: string | null;
  customEndpoint: CustomLlmEndpoint | null;
  /** The first load has finished (whether or not the core answered). */
  loaded: boolean;
}

export function usePreferences(env: Region, isEnvReady: boolean, isLoggedIn: boolean, connectRevision: number, initialLanguage: UiLanguage) {
  const [state, setState] = useState<PreferencesState>({
    nickname: '',
    uiLanguage: initialLanguage,
    apiKey: null,
    apiKeyRevision: 0,
    apiKeyInfo: null,
    customApiKey: null,
    customEndpoint: null,
    loaded: false,
  });
  const current = useRef(state);
  current.current = state;

  const reload = useCallback(async () => {
    const fallback = defaultUiLanguageForRegion(env);
    let prefs: Awaited<ReturnType<typeof loadUserPreferences>> | null = null;
    try {
      prefs = await loadUserPreferences();
    } catch (error) {
      console.warn('Failed to load user preferences:', errorMessageOf(error));
    }
    const key = loadApiKey() ?? null;
    try {
      await syncApiKey(key);
    } catch (error) {
      console.warn('Failed to sync Lumetra API key to runtime:', errorMessageOf(error));
    }
    const info = loadApiKeyInfo() ?? null;
    setState((old) => {
      const language = prefs && isUiLanguage(prefs.ui_language) ? prefs.ui_language : fallback;
      const customKey = typeof prefs?.custom_llm_apikey === 'string' && prefs.custom_llm_apikey.trim() !== '' ? prefs.custom_llm_apikey.trim() : null;
      return {
        nickname: typeof prefs?.user_name === 'string' ? prefs.user_name.trim() : old.nickname,
        uiLanguage: language,
        apiKey: key,
        apiKeyRevision: key === old.apiKey ? old.apiKeyRevision : old.apiKeyRevision + 1,
        apiKeyInfo: JSON.stringify(info) === JSON.stringify(old.apiKeyInfo) ? old.apiKeyInfo : info,
        customApiKey: prefs ? customKey : old.customApiKey,
        customEndpoint: prefs ? (prefs.custom_llm_endpoint ?? null) : old.customEndpoint,
        loaded: true,
      };
    });
    if (prefs && !isUiLanguage(prefs.ui_language)) {
      void saveUiLanguage(fallback).catch((error) => console.warn('Failed to store the UI language:', errorMessageOf(error)));
    }
  }, [env]);

  useEffect(() => {
    if (isEnvReady) void reload();
  }, [isEnvReady, reload]);
  // Signed out, a change of the sign-in credential reloads the key.
  useEffect(() => {
    if (isEnvReady && !isLoggedIn) void reload();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [connectRevision]);

  const saveNickname = useCallback(async (name: string) => {
    const trimmed = name.trim();
    if (trimmed === '') return;
    await saveUserName(trimmed);
    setState((s) => ({ ...s, nickname: trimmed }));
  }, []);

  const setUiLanguage = useCallback((language: UiLanguage) => {
    if (language === current.current.uiLanguage) return;
    setState((s) => ({ ...s, uiLanguage: language }));
    void saveUiLanguage(language).catch((error) => console.warn('Failed to store the UI language:', errorMessageOf(error)));
  }, []);

  return { prefs: state, reloadPreferences: reload, saveNickname, setUiLanguage };
}

/** The usage meter: at once and every 60 s while a credential exists; the last value survives failures. */
export function useUsageMeter(enabled: boolean, credentialKey: string, fetchUsage: (signal: AbortSignal) => Promise<Record<string, unknown>> = (signal) => fetchUsageInfo({ signal })): UsageState {
  const [state, setState] = useState<UsageState>({ usage: null, isLoading: false, error: null, lastUpdatedAt: null });
  useEffect(() => {
    if (!enabled) return;
    let inFlight = false;
    const controller = new AbortController();
    const run = async () => {
      if (inFlight) return;
      inFlight = true;
      setState((s) => ({ ...s, isLoading: true }));
      try {
        const raw = await fetchUsage(controller.signal);
        setState({ usage: usageFromResponse(raw), isLoading: false, error: null, lastUpdatedAt: Date.now() });
      } catch (error) {
        if (controller.signal.aborted) return;
        setState((s) => ({ ...s, isLoading: false, error: errorMessageOf(error) || USAGE_FETCH_FAILED }));
      } finally {
        inFlight = false;
      }
    };
    void run();
    const timer = setInterval(() => void run(), USAGE_REFRESH_MS);
    return () => {
      controller.abort();
      clearInterval(timer);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [enabled, credentialKey]);
  return state;
}
