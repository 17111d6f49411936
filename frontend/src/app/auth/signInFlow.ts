// One browser sign-in at a time: only the latest attempt may open the browser or clear the
// preparing flag; an answer that arrives after a cancel or a newer attempt is cancelled.
import { errorMessageOf } from '../../shared/errors';

export interface SignInFailure {
  title: string;
  message: string;
  detail: string | null;
  retryable: boolean;
}

export interface SignInView {
  requiredOpen: boolean;
  waitingOpen: boolean;
  preparing: boolean;
  startUrl: string | null;
  failure: SignInFailure | null;
  cancelled: boolean;
  toast: string | null;
  language: string | null;
}

export interface SignInDeps {
  readLanguage: () => Promise<string | null>;
  start: (uiLanguage: string | null) => Promise<{ start_url?: unknown }>;
  cancel: () => Promise<unknown>;
  openUrl: (url: string) => Promise<unknown>;
}

export const PREPARATION_FAILED_TITLE = 'Sign-in Preparation Failed';
export const PREPARATION_FAILED_MESSAGE =
  'Unable to start the local authorization service. Make sure no other sign-in window is waiting for authorization, then try again.';

const FAILURE_TEXTS: Record<string, [string, string]> = {
  authorization_expired: ['Authorization Timed Out', 'This account authorization timed out. Confirm, then sign in again.'],
  user_info_failed: ['Failed to Load Account Info', 'Authorization returned, but account information could not be loaded. Confirm, then sign in again.'],
  authorization_response_invalid: ['Invalid Authorization Response', 'The authorization response was incomplete. Confirm, then sign in again.'],
};

/** The failure dialog of a sign-in error kind. */
export function signInFailureFor(kind: string, message: string): SignInFailure {
  const [title, text] = FAILURE_TEXTS[kind] ?? ['Authorization Failed', 'Account authorization could not be completed. Confirm, then sign in again.'];
  return { title, message: text, detail: message.trim() === '' ? null : message, retryable: true };
}

const initial = (): SignInView => ({
  requiredOpen: false,
  waitingOpen: false,
  preparing: false,
  startUrl: null,
  failure: null,
  cancelled: false,
  toast: null,
  language: null,
});

export class SignInFlow {
  private view: SignInView = initial();
  private readonly listeners = new Set<() => void>();
  private attempt = 0;
  private cancelledAttempt: number | null = null;

  constructor(private readonly deps: SignInDeps) {}

  readonly subscribe = (listener: () => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  readonly getSnapshot = () => this.view;

  private set(patch: Partial<SignInView>): void {
    this.view = { ...this.view, ...patch };
    for (const listener of [...this.listeners]) listener();
  }

  private isCurrent(k: number): boolean {
    return !this.view.cancelled && this.cancelledAttempt !== k && this.attempt === k;
  }

  /** Starts a sign-in in the system browser. */
  readonly start = async (): Promise<void> => {
    const k = ++this.attempt;
    this.cancelledAttempt = null;
    this.set({ cancelled: false, requiredOpen: false, waitingOpen: true, startUrl: null, failure: null, preparing: true });
    try {
      const language = await this.deps.readLanguage().catch(() => null);
      if (language) this.set({ language });
      if (!this.isCurrent(k)) return;
      const answer = await this.deps.start(language);
      if (!this.isCurrent(k)) {
        await this.deps.cancel().catch(() => undefined);
        return;
      }
      const url = typeof answer?.start_url === 'string' ? answer.start_url : '';
      if (url === '') throw new Error('The sign-in service gave no start address.');
      this.set({ startUrl: url });
      await this.deps.openUrl(url);
    } catch (error) {
      if (this.isCurrent(k)) {
        console.warn('Failed to prepare auth flow', errorMessageOf(error));
        this.set({ waitingOpen: false, failure: { title: PREPARATION_FAILED_TITLE, message: PREPARATION_FAILED_MESSAGE, detail: errorMessageOf(error) || null, retryable: true } });
      }
    } finally {
      if (this.attempt === k) this.set({ preparing: false });
    }
  };

  /** The waiting dialog's Cancel. */
  readonly cancel = (): void => {
    this.cancelledAttempt = this.attempt;
    this.set({ cancelled: true, waitingOpen: false, startUrl: null, preparing: false, failure: null });
    void this.deps.cancel().catch(() => undefined);
  };

  /** Opens the known start address again, or starts a new sign-in. */
  readonly reopenBrowser = (): void => {
    const url = this.view.startUrl;
    if (url) void this.deps.openUrl(url).catch(() => undefined);
    else void this.start();
  };

  readonly requireSignIn = (): void => this.set({ requiredOpen: true });
  readonly closeRequired = (): void => this.set({ requiredOpen: false });
  readonly closeFailure = (): void => this.set({ failure: null });
  readonly clearToast = (): void => this.set({ toast: null });

  /** The sign-in state reported success. */
  signedIn(): void {
    this.set({ waitingOpen: false, toast: 'Signed in successfully' });
  }

  /** The sign-in state reported an error; shown unless the user cancelled. */
  failed(kind: string, message: string): void {
    const cancelled = this.view.cancelled;
    this.set({ waitingOpen: false, preparing: false, ...(cancelled ? {} : { failure: signInFailureFor(kind, message) }) });
  }
}
