import { beforeEach, describe, expect, it, vi } from 'vitest';
import {
  REGION_WAIT_MS,
  currentRegion,
  defaultUiLanguageForRegion,
  getServiceEnvironment,
  regionLabel,
  resetRegionState,
  setCurrentRegion,
} from '../../src/app/clients/region';
import { resetTelemetry, startTelemetry, trackUiEvent } from '../../src/app/clients/telemetry';
import { deferred, flushPromises, installFakeBridge } from '../support/fakeBridge';

beforeEach(() => {
  resetRegionState();
  resetTelemetry();
});

const env = (name: string) => ({ env: name, open_domain: `https://open.${name}.example`, connect_domain: '', trellis_domain: '', remote_config_url: '' });

describe('service region', () => {
  it('a request made before the region is known waits for it and uses it', async () => {
    const core = installFakeBridge().on('get_env_config', (args) => env(String(args.env)));
    const pending = getServiceEnvironment();
    await flushPromises();
    expect(core.calls).toHaveLength(0);
    setCurrentRegion('cn');
    await expect(pending).resolves.toMatchObject({ env: 'cn' });
    expect(regionLabel('cn').en).toBe('China');
    expect(defaultUiLanguageForRegion(currentRegion())).toBe('zh');
  });

  it('gives up waiting after 5 s with the default region, and never waits again', async () => {
    vi.useFakeTimers();
    installFakeBridge().on('get_env_config', (args) => env(String(args.env)));
    let settled = false;
    const pending = getServiceEnvironment().then((e) => ((settled = true), e));
    await vi.advanceTimersByTimeAsync(REGION_WAIT_MS - 1);
    expect(settled).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    await expect(pending).resolves.toMatchObject({ env: 'us' });
    await expect(getServiceEnvironment()).resolves.toMatchObject({ env: 'us' });
  });

  it('two requests before the first answer each call; later ones use the cache; failures are not cached', async () => {
    setCurrentRegion('eu');
    const core = installFakeBridge();
    const answers = [deferred(), deferred()];
    let n = 0;
    core.on('get_env_config', () => answers[n++].promise);
    const both = Promise.all([getServiceEnvironment(), getServiceEnvironment()]);
    await flushPromises();
    answers[0].resolve(env('eu'));
    answers[1].resolve(env('eu'));
    await both;
    await getServiceEnvironment();
    expect(core.callsOf('get_env_config')).toEqual([{ env: 'eu' }, { env: 'eu' }]);

    resetRegionState();
    setCurrentRegion('stage');
    core.fail('get_env_config', 'no such region');
    await expect(getServiceEnvironment()).rejects.toBe('no such region');
    core.on('get_env_config', () => env('stage'));
    await expect(getServiceEnvironment()).resolves.toMatchObject({ env: 'stage' });
  });
});

describe('telemetry client', () => {
  it('delivers events tracked before start after the device id, in order, and never fails its caller', async () => {
    const core = installFakeBridge();
    const id = deferred();
    core.on('get_telemetry_device_id', () => id.promise).fail('track_ui_event', 'queue closed');
    await trackUiEvent('a.first', { n: 1 });
    await trackUiEvent('a.second');
    const start = startTelemetry();
    const later = trackUiEvent('a.third');
    await flushPromises();
    expect(core.names()).toEqual(['get_telemetry_device_id']);
    id.resolve('device-1');
    await start;
    await later;
    expect(core.callsOf('track_ui_event').map((a) => a.eventName)).toEqual(['a.first', 'a.second', 'a.third']);
    expect(core.callsOf('track_ui_event')[1]).toEqual({ eventName: 'a.second', properties: {} });
    await startTelemetry();
    expect(core.callsOf('get_telemetry_device_id')).toHaveLength(1);
  });
});
