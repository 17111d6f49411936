// @vitest-environment node
import { describe, expect, it, vi } from 'vitest';
import { SignInFlow, type SignInDeps } from '../../../src/app/auth/signInFlow';
import { deferred, flushPromises, type Deferred } from '../../support/fakeBridge';

function flowWith() {
  const starts: Deferred<{ start_url?: unknown }>[] = [];
  const deps = {
    readLanguage: vi.fn(async () => 'en'),
    start: vi.fn(() => {
      const d = deferred<{ start_url?: unknown }>();
      starts.push(d);
      return d.promise;
    }),
    cancel: vi.fn(async () => null),
    openUrl: vi.fn(async () => null),
  } satisfies SignInDeps;
  return { flow: new SignInFlow(deps), deps, starts };
}

describe('sign-in attempts', () => {
  it('Cancel while the start is in flight: the address is never opened and the listener is cancelled again', async () => {
    const { flow, deps, starts } = flowWith();
    const run = flow.start();
    await flushPromises();
    flow.cancel();
    expect(deps.cancel).toHaveBeenCalledTimes(1);
    starts[0]!.resolve({ start_url: 'http://127.0.0.1:1/start' });
    await run;
    expect(deps.openUrl).not.toHaveBeenCalled();
    expect(deps.cancel).toHaveBeenCalledTimes(2);
    expect(flow.getSnapshot()).toMatchObject({ waitingOpen: false, preparing: false });
  });

  it('of two quick sign-ins only the latest opens the browser', async () => {
    const { flow, deps, starts } = flowWith();
    const first = flow.start();
    await flushPromises();
    const second = flow.start();
    await flushPromises();
    starts[0]!.resolve({ start_url: 'http://a/1' });
    await first;
    expect(flow.getSnapshot().preparing).toBe(true);
    starts[1]!.resolve({ start_url: 'http://a/2' });
    await second;
    expect(deps.openUrl.mock.calls).toEqual([['http://a/2']]);
    expect(deps.cancel).toHaveBeenCalledTimes(1);
    expect(flow.getSnapshot()).toMatchObject({ preparing: false, waitingOpen: true, startUrl: 'http://a/2' });
  });

  it('a failure after Cancel shows no dialog; a failure otherwise shows the table entry', () => {
    const { flow } = flowWith();
    void flow.start();
    flow.cancel();
    flow.failed('authorization_expired', 'late');
    expect(flow.getSnapshot().failure).toBeNull();
    void flow.start();
    flow.failed('user_info_failed', 'HTTP 503');
    expect(flow.getSnapshot().failure).toEqual({
      title: 'Failed to Load Account Info',
      message: 'Authorization returned, but account information could not be loaded. Confirm, then sign in again.',
      detail: 'HTTP 503',
      retryable: true,
    });
  });

  it('"Reopen Browser" reuses the address without a new request', async () => {
    const { flow, deps, starts } = flowWith();
    const run = flow.start();
    await flushPromises();
    starts[0]!.resolve({ start_url: 'http://a/1' });
    await run;
    flow.reopenBrowser();
    await flushPromises();
    expect(deps.start).toHaveBeenCalledTimes(1);
    expect(deps.openUrl.mock.calls).toEqual([['http://a/1'], ['http://a/1']]);
  });

  it('a refused start shows the preparation failure', async () => {
    const { flow, starts } = flowWith();
    const run = flow.start();
    await flushPromises();
    starts[0]!.reject('port in use');
    await run;
    expect(flow.getSnapshot()).toMatchObject({ waitingOpen: false, preparing: false, failure: { title: 'Sign-in Preparation Failed', detail: 'port in use' } });
  });
});
