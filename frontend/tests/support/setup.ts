import { cleanup } from '@testing-library/react';
import { afterEach, vi } from 'vitest';
import { resetUnavailableCommands } from '../../src/shared/commands';

afterEach(() => {
  cleanup();
  delete window.__HALVET_SHELL__;
  resetUnavailableCommands();
  localStorage.clear();
  sessionStorage.clear();
  vi.useRealTimers();
  vi.restoreAllMocks();
});
