// The service region of the page and the cached service environment of each region.
import { invokeCommand } from '../../shared/commands';
import type { LocalizedText, UiLanguage } from '../../shared/language';

export type Region = 'stage' | 'cn' | 'us' | 'eu';
export const REGIONS: readonly Region[] = ['stage', 'cn', 'us', 'eu'];
export const DEFAULT_REGION: Region = 'us';
/** How long a request for the environment waits for the region before it assumes the default. */
export const REGION_WAIT_MS = 5_000;

/** One row of the core's region table (snake_case); the page reads these fields. */
export interface ServiceEnvironment {
  env: string;
  open_domain: string;
  /** The open platform's API address (skill details and package downloads). */
  open_service_domain?: string;
  connect_domain: string;
  trellis_domain: string;
  remote_config_url: string;
  [field: string]: unknown;
}

const LABELS: Record<Region, LocalizedText> = {
  us: { zh: '国际', en: 'International', ja: 'インターナショナル' },
  cn: { zh: '中国', en: 'China', ja: '中国' },
  eu: { zh: '欧洲', en: 'Europe', ja: 'ヨーロッパ' },
  stage: { zh: '预发布', en: 'Staging', ja: 'ステージング' },
};

export function isRegion(value: unknown): value is Region {
  return value === 'stage' || value === 'cn' || value === 'us' || value === 'eu';
}

export function defaultUiLanguageForRegion(region: unknown): UiLanguage {
  return region === 'cn' ? 'zh' : 'en';
}

export function regionLabel(region: Region): LocalizedText {
  return LABELS[region];
}

let current: Region | undefined;
let known = false;
let announce: () => void = () => undefined;
let regionKnown = new Promise<void>((resolve) => (announce = resolve));
const environments = new Map<Region, ServiceEnvironment>();

/** Stores the region; the first call tells waiting requests that the region is known. */
export function setCurrentRegion(region: Region): void {
  current = region;
  if (!known) {
    known = true;
    announce();
  }
}

export function currentRegion(): Region {
  return current ?? DEFAULT_REGION;
}

export async function getCurrentAuthEnv(): Promise<unknown> {
  return invokeCommand('get_current_auth_env');
}

/** The environment of the current region, from the cache or `get_env_config` (failures are not cached). */
export async function getServiceEnvironment(): Promise<ServiceEnvironment> {
  if (!known) {
    let timer: ReturnType<typeof setTimeout> | undefined;
    await Promise.race([regionKnown, new Promise<void>((resolve) => (timer = setTimeout(resolve, REGION_WAIT_MS)))]);
    clearTimeout(timer);
    // After a time-out the region counts as known: no later request waits again.
    if (!known) {
      known = true;
      announce();
    }
  }
  const region = currentRegion();
  const cached = environments.get(region);
  if (cached) return { ...cached };
  const answer = await invokeCommand<ServiceEnvironment>('get_env_config', { env: region });
  environments.set(region, answer);
  return { ...answer };
}

/** Test hook: back to the state of a new page. */
export function resetRegionState(): void {
  current = undefined;
  known = false;
  regionKnown = new Promise<void>((resolve) => (announce = resolve));
  environments.clear();
}
