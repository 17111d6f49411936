import { afterEach, vi } from 'vitest';
import { resetUnavailableCommands } from '../../src/shared/commands';

// Files that test pure logic run in the node environment (no document): only DOM tests
// load the testing library and clean up after it.
const hasDom = typeof document !== 'undefined';
const { cleanup } = hasDom ? await import('@testing-library/react') : { cleanup: () => undefined };

afterEach(() => {
  cleanup();
  if (typeof window !== 'undefined') {
    delete window.__HALVET_SHELL__;
    localStorage.clear();
    sessionStorage.clear();
  }
  resetUnavailableCommands();
  vi.useRealTimers();
  vi.restoreAllMocks();
});
