// The sign-in state with what the user sees of a sign-in: the "Sign In Required" prompt, the
// waiting dialog, the failure dialog and the success toast; plus the remote chat models.
import { createContext, useContext, useEffect, useMemo, useRef, useSyncExternalStore, type ReactNode } from 'react';
import Alert from '@mui/material/Alert';
import Button from '@mui/material/Button';
import CircularProgress from '@mui/material/CircularProgress';
import Dialog from '@mui/material/Dialog';
import Snackbar from '@mui/material/Snackbar';
import { invokeCommand, isDesktopRuntime } from '../../shared/commands';
import { cancelLoopbackLogin, setSessionHandlers, startLoopbackLogin } from '../clients/auth';
import { AuthProvider, useAuth } from '../clients/AuthProvider';
import { fetchRemoteConfig } from '../clients/serviceApi';
import { openExternalUrl } from '../../shared/externalLinks';
import { customEndpointInUse, makerHostsWanted, type RemoteChatModel } from '../model/turnOptions';
import { loadUserPreferences, type UserPreferences } from '../prefs/preferences';
import { SignInFlow } from './signInFlow';

export const REMOTE_CONFIG_INTERVAL_MS = 10 * 60_000;
export const REMOTE_CONFIG_MIN_GAP_MS = 3_000;

const SignInContext = createContext<SignInFlow | null>(null);

export function useSignInFlow(): SignInFlow {
  const flow = useContext(SignInContext);
  if (!flow) throw new Error('useSignInFlow must be used within SignInProvider');
  return flow;
}

async function readPreferredLanguage(): Promise<string | null> {
  const prefs = await invokeCommand<Record<string, unknown>>('get_user_preferences');
  return typeof prefs?.ui_language === 'string' && prefs.ui_language !== '' ? prefs.ui_language : null;
}

export function createSignInFlow(): SignInFlow {
  return new SignInFlow({
    readLanguage: readPreferredLanguage,
    start: (language) => startLoopbackLogin(language ?? undefined) as Promise<{ start_url?: unknown }>,
    cancel: cancelLoopbackLogin,
    openUrl: openExternalUrl,
  });
}

const asModels = (value: unknown): RemoteChatModel[] =>
  Array.isArray(value)
    ? value.filter((m): m is RemoteChatModel => typeof m?.id === 'string' && typeof m?.name === 'string').map((m) => ({ id: m.id, name: m.name }))
    : [];

/**
 * Whether the maker's remote configuration is worth fetching: not for a user who is signed
 * out and talks to their own model endpoint (its models come from that endpoint).
 */
export function remoteConfigWanted(isLoggedIn: boolean, prefs: Pick<UserPreferences, 'custom_llm_endpoint' | 'custom_llm_apikey'> | null): boolean {
  return makerHostsWanted(isLoggedIn, customEndpointInUse(prefs?.custom_llm_endpoint ?? null, prefs?.custom_llm_apikey ?? null));
}

/** Reads the model list on each region change and syncs the remote configuration every 10 minutes. */
function RemoteModels() {
  const { env, isLoggedIn, setRemoteModels } = useAuth();
  const lastRun = useRef<number | null>(null);
  useEffect(() => {
    if (!isDesktopRuntime()) {
      setRemoteModels([]);
      return;
    }
    let alive = true;
    const readModels = async () => {
      try {
        const models = asModels(await invokeCommand('get_remote_config_chat_models'));
        if (alive) setRemoteModels(models);
      } catch {
        if (alive) setRemoteModels([]);
      }
    };
    const sync = async () => {
      const now = Date.now();
      if (lastRun.current !== null && now - lastRun.current < REMOTE_CONFIG_MIN_GAP_MS) return;
      const prefs = await loadUserPreferences().catch(() => null);
      if (!alive || !remoteConfigWanted(isLoggedIn, prefs)) return;
      lastRun.current = now;
      try {
        const config = await fetchRemoteConfig();
        await invokeCommand('sync_remote_config', { config });
        const models = asModels(await invokeCommand('get_remote_config_chat_models'));
        if (alive) setRemoteModels(models);
      } catch {
        // The previous list stays.
      }
    };
    void readModels();
    void sync();
    const timer = setInterval(() => void sync(), REMOTE_CONFIG_INTERVAL_MS);
    return () => {
      alive = false;
      clearInterval(timer);
    };
  }, [env, isLoggedIn, setRemoteModels]);
  return null;
}

/** Hands the sign-in state's changes to the flow's dialogs. */
function SignInReactions({ flow }: { flow: SignInFlow }) {
  const { isLoggedIn, userInfo, error, clearError } = useAuth();
  const wasLoggedIn = useRef(isLoggedIn);
  useEffect(() => {
    if (!wasLoggedIn.current && isLoggedIn && userInfo) flow.signedIn();
    wasLoggedIn.current = isLoggedIn;
  }, [flow, isLoggedIn, userInfo]);
  useEffect(() => {
    if (!error) return;
    flow.failed(error.kind, error.message);
    clearError();
  }, [flow, error, clearError]);
  return null;
}

const paper = { paper: { sx: { width: 380, maxWidth: 'calc(100vw - 32px)', borderRadius: '12px' } } };

function SignInDialogs({ flow }: { flow: SignInFlow }) {
  const view = useSyncExternalStore(flow.subscribe, flow.getSnapshot, flow.getSnapshot);
  return (
    <>
      <Dialog open={view.requiredOpen} onClose={flow.closeRequired} aria-labelledby="sign-in-required-title" slotProps={paper}>
        <div className="flex flex-col gap-3 p-5">
          <h2 id="sign-in-required-title" className="m-0 text-base font-semibold">Sign In Required</h2>
          <p className="m-0 text-sm">Please sign in to continue</p>
          <div className="flex justify-end">
            <Button variant="contained" disableElevation onClick={() => void flow.start()}>Sign In</Button>
          </div>
        </div>
      </Dialog>
      <Dialog open={view.waitingOpen} onClose={() => undefined} aria-labelledby="sign-in-waiting-title" slotProps={paper}>
        <div className="flex flex-col gap-3 p-5">
          <h2 id="sign-in-waiting-title" className="m-0 text-base font-semibold">Waiting for Authorization</h2>
          <div className="flex items-center gap-2 text-sm">
            <CircularProgress size={16} />
            <span>Complete account authorization in your browser.</span>
          </div>
          <p className="m-0 text-xs" style={{ color: 'var(--surface-text-muted)' }}>After authorization, Halvet Desktop will finish the sign-in.</p>
          <div className="flex justify-end gap-2">
            <Button onClick={flow.cancel}>Cancel</Button>
            <Button variant="contained" disableElevation disabled={view.preparing} onClick={flow.reopenBrowser}>Reopen Browser</Button>
          </div>
        </div>
      </Dialog>
      <Dialog open={view.failure !== null} role="alertdialog" onClose={() => undefined} aria-labelledby="sign-in-failure-title" slotProps={paper}>
        {view.failure ? (
          <div className="flex flex-col gap-3 p-5">
            <h2 id="sign-in-failure-title" className="m-0 text-base font-semibold">{view.failure.title || 'Authorization Failed'}</h2>
            <p className="m-0 text-sm">{view.failure.message}</p>
            {view.failure.detail ? <p className="m-0 text-xs" style={{ color: 'var(--surface-text-muted)' }}>{view.failure.detail}</p> : null}
            <div className="flex justify-end gap-2">
              <Button onClick={flow.closeFailure}>Got It</Button>
              {view.failure.retryable ? (
                <Button variant="contained" disableElevation onClick={() => { flow.closeFailure(); void flow.start(); }}>Sign In Again</Button>
              ) : null}
            </div>
          </div>
        ) : null}
      </Dialog>
      <Snackbar
        open={view.toast !== null}
        autoHideDuration={3000}
        anchorOrigin={{ vertical: 'top', horizontal: 'right' }}
        onClose={(_e, reason) => (reason === 'clickaway' ? undefined : flow.clearToast())}
      >
        <Alert severity="success" variant="filled">{view.toast ?? ''}</Alert>
      </Snackbar>
    </>
  );
}

/** `AuthProvider` with the sign-in dialogs; the service client's "sign in" hook opens the prompt. */
export function SignInProvider({ children, flow: given }: { children: ReactNode; flow?: SignInFlow }) {
  const flow = useMemo(() => given ?? createSignInFlow(), [given]);
  return (
    <SignInContext.Provider value={flow}>
      <AuthProvider login={flow.start}>
        <SignInHooks flow={flow} />
        <SignInReactions flow={flow} />
        <RemoteModels />
        <SignInDialogs flow={flow} />
        {children}
      </AuthProvider>
    </SignInContext.Provider>
  );
}

function SignInHooks({ flow }: { flow: SignInFlow }) {
  const { syncRefreshedTokens, logout } = useAuth();
  useEffect(() => {
    setSessionHandlers({ onSessionRefreshed: syncRefreshedTokens, onSessionInvalidated: logout, redirectToLogin: flow.requireSignIn });
  }, [flow, syncRefreshedTokens, logout]);
  return null;
}
