// Waiting for a page under test to reach a state that needs real time (a loopback server's
// answer), without racing another timer: polls in small steps, inside `act`, for at most 10 s.
import { act } from '@testing-library/react';
import { flushPromises } from './fakeBridge';

export async function until(check: () => boolean): Promise<void> {
  const end = performance.now() + 10_000;
  while (!check()) {
    if (performance.now() > end) throw new Error('condition not met within 10 s');
    await act(async () => {
      await new Promise((resolve) => setTimeout(resolve, 5));
      await flushPromises(5);
    });
  }
}
