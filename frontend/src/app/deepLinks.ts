// Links of the program's URL scheme: taken once from the core's pending list and then from
// its events without losing or doubling one; parsed into intents and handed to subscribers.
// Also the parser of what a user pastes into the skill import field.
import { useEffect, useRef } from 'react';
import { invokeCommand, isDesktopRuntime, listenEvent } from '../shared/commands';
import { errorMessageOf } from '../shared/errors';

export const DEEP_LINK_SCHEME = 'halvet-desktop:';
export const NEW_URL_EVENT = 'deep-link://new-url';

export type DeepLinkIntent =
  | { kind: 'auth_complete'; url: string }
  | { kind: 'skill_install'; url: string; shareCode: string }
  | { kind: 'unknown'; url: string; reason: 'EMPTY_URL' | 'INVALID_URL' | 'UNSUPPORTED_SCHEME' | 'INVALID_SKILL_INSTALL' | 'UNSUPPORTED_PATH'; path?: string };

export type SkillImportTarget =
  | { kind: 'shared'; shareCode: string; source: 'share_code' | 'deeplink' | 'shared_link' }
  | { kind: 'marketplace'; slug: string; sourceUrl: string; source: 'open_platform_link' };

export interface SkillImportRequest {
  shareCode: string;
  importSource: 'deeplink';
  requestId: number;
}

export type SkillImportInputErrorCode =
  | 'SKILL_IMPORT_INPUT_REQUIRED'
  | 'SKILL_IMPORT_INPUT_INVALID'
  | 'SKILL_IMPORT_DEEP_LINK_UNSUPPORTED'
  | 'SKILL_IMPORT_DEEP_LINK_MISSING_SHARE_CODE'
  | 'SKILL_IMPORT_MARKETPLACE_LINK_INVALID'
  | 'SKILL_IMPORT_SHARED_LINK_MISSING_SHARE_CODE'
  | 'SKILL_IMPORT_NOT_SHARED_LINK';

export class SkillImportInputError extends Error {
  constructor(readonly code: SkillImportInputErrorCode) {
    super(code);
    this.name = 'SkillImportInputError';
  }
}

const SHARE_CODE = /^[A-Za-z0-9_-]{1,128}$/;
const SLUG = /^[A-Za-z0-9._-]{1,256}$/;

export const isShareCode = (value: string) => SHARE_CODE.test(value);

function parseUrl(text: string): URL | null {
  try {
    return new URL(text);
  } catch {
    return null;
  }
}

const deepLinkShareCode = (url: URL) => ['id', 'share_code'].map((name) => (url.searchParams.get(name) ?? '').trim()).find(isShareCode) ?? null;

export function parseSkillImportInput(input: string): SkillImportTarget {
  const text = (input ?? '').trim();
  if (text === '') throw new SkillImportInputError('SKILL_IMPORT_INPUT_REQUIRED');
  const url = parseUrl(text);
  if (!url) {
    if (isShareCode(text)) return { kind: 'shared', shareCode: text, source: 'share_code' };
    throw new SkillImportInputError('SKILL_IMPORT_INPUT_INVALID');
  }
  if (url.protocol === DEEP_LINK_SCHEME) {
    if (url.host !== 'skill' || url.pathname.replace(/\/+$/, '') !== '/install') throw new SkillImportInputError('SKILL_IMPORT_DEEP_LINK_UNSUPPORTED');
    const code = deepLinkShareCode(url);
    if (!code) throw new SkillImportInputError('SKILL_IMPORT_DEEP_LINK_MISSING_SHARE_CODE');
    return { kind: 'shared', shareCode: code, source: 'deeplink' };
  }
  if (url.protocol === 'http:' || url.protocol === 'https:') {
    const path = url.pathname.replace(/\/+$/, '');
    if (path === '/marketplace/agent-skills' || path.startsWith('/marketplace/agent-skills/')) {
      const rest = path.slice('/marketplace/agent-skills/'.length);
      if (rest === '' || rest.includes('/')) throw new SkillImportInputError('SKILL_IMPORT_MARKETPLACE_LINK_INVALID');
      let slug: string;
      try {
        slug = decodeURIComponent(rest).trim();
      } catch {
        throw new SkillImportInputError('SKILL_IMPORT_MARKETPLACE_LINK_INVALID');
      }
      if (!SLUG.test(slug)) throw new SkillImportInputError('SKILL_IMPORT_MARKETPLACE_LINK_INVALID');
      return { kind: 'marketplace', slug, sourceUrl: text, source: 'open_platform_link' };
    }
  }
  const code = (url.searchParams.get('share_code') ?? '').trim();
  if (isShareCode(code)) return { kind: 'shared', shareCode: code, source: 'shared_link' };
  throw new SkillImportInputError('SKILL_IMPORT_SHARED_LINK_MISSING_SHARE_CODE');
}

/** The share code of a shared-skill input; a marketplace link is not one. */
export function sharedSkillCode(input: string): string {
  const target = parseSkillImportInput(input);
  if (target.kind !== 'shared') throw new SkillImportInputError('SKILL_IMPORT_NOT_SHARED_LINK');
  return target.shareCode;
}

export function parseDeepLink(raw: string): DeepLinkIntent {
  const text = (raw ?? '').trim();
  if (text === '') return { kind: 'unknown', url: text, reason: 'EMPTY_URL' };
  const url = parseUrl(text);
  if (!url) return { kind: 'unknown', url: text, reason: 'INVALID_URL' };
  if (url.protocol !== DEEP_LINK_SCHEME) return { kind: 'unknown', url: text, reason: 'UNSUPPORTED_SCHEME' };
  const path = `${url.host}${url.pathname}`.replace(/^\/+|\/+$/g, '');
  if (path === 'auth/complete') return { kind: 'auth_complete', url: text };
  if (path === 'skill/install') {
    const code = deepLinkShareCode(url);
    return code ? { kind: 'skill_install', url: text, shareCode: code } : { kind: 'unknown', url: text, reason: 'INVALID_SKILL_INSTALL', path };
  }
  return { kind: 'unknown', url: text, reason: 'UNSUPPORTED_PATH', path };
}

// ---- intake -------------------------------------------------------------------------------

type IntentHandler = (batch: DeepLinkIntent[]) => void;
const subscribers = new Set<IntentHandler>();
let queued: DeepLinkIntent[] = [];

export function subscribeDeepLinks(handler: IntentHandler): () => void {
  subscribers.add(handler);
  if (queued.length > 0) {
    const batch = queued;
    queued = [];
    handler(batch);
  }
  return () => subscribers.delete(handler);
}

function bringForward(): void {
  const shell = typeof window === 'undefined' ? undefined : window.__HALVET_SHELL__;
  if (!shell) return;
  void shell.shell('window', 'show').catch(() => undefined);
  void shell.shell('window', 'set_focus').catch(() => undefined);
}

export function handleDeepLinkUrls(urls: readonly unknown[]): void {
  const intents = urls
    .filter((u): u is string => typeof u === 'string')
    .map(parseDeepLink)
    .filter((i) => !(i.kind === 'unknown' && i.reason === 'EMPTY_URL'));
  if (intents.length === 0) return;
  if (subscribers.size > 0) for (const handler of [...subscribers]) handler(intents);
  else queued = [...queued, ...intents];
  bringForward();
}

const urlList = (payload: unknown): string[] => (Array.isArray(payload) ? payload.filter((u): u is string => typeof u === 'string') : typeof payload === 'string' ? [payload] : []);

/** Drains the core's pending links once and follows its events; returns the stop function. */
export async function startDeepLinkIntake(): Promise<() => void> {
  let buffering = true;
  let buffer: string[] = [];
  let stop: () => void = () => undefined;
  try {
    stop = await listenEvent(NEW_URL_EVENT, (event) => {
      const urls = urlList(event.payload);
      if (buffering) buffer.push(...urls);
      else handleDeepLinkUrls(urls);
    });
    let drained: string[] = [];
    try {
      drained = urlList(await invokeCommand('take_pending_deep_link_urls'));
      if (drained.length > 0) handleDeepLinkUrls(drained);
    } catch (error) {
      console.warn('Failed to take pending deep links:', errorMessageOf(error));
    }
    for (const url of drained) {
      const at = buffer.indexOf(url);
      if (at >= 0) buffer.splice(at, 1);
    }
    buffering = false;
    const rest = buffer;
    buffer = [];
    if (rest.length > 0) handleDeepLinkUrls(rest);
  } catch (error) {
    console.warn('Failed to setup deep link listener:', errorMessageOf(error));
  }
  return stop;
}

/** Test hook: no subscribers, nothing queued. */
export function resetDeepLinks(): void {
  subscribers.clear();
  queued = [];
}

/** The last skill-install link of each batch goes to `onInstall`. */
export function useSkillInstallLinks(onInstall: (shareCode: string) => void): void {
  const handler = useRef(onInstall);
  handler.current = onInstall;
  useEffect(
    () =>
      subscribeDeepLinks((batch) => {
        const last = [...batch].reverse().find((i): i is Extract<DeepLinkIntent, { kind: 'skill_install' }> => i.kind === 'skill_install');
        if (last) handler.current(last.shareCode);
      }),
    [],
  );
}

/** Starts the intake once inside the desktop shell. */
export function useDeepLinkIntake(): void {
  useEffect(() => {
    if (!isDesktopRuntime()) return;
    let stop: (() => void) | null = null;
    let alive = true;
    void startDeepLinkIntake().then((s) => {
      if (alive) stop = s;
      else s();
    });
    return () => {
      alive = false;
      stop?.();
    };
  }, []);
}

const BASE64_ALPHABET = new TextEncoder().encode('ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/');
const BASE64_PAD = 61; // '='

/**
 * The bytes of a file as one standard Base64 text, for uploads from the skills drawer. The
 * letters are written into one byte buffer and decoded to text once: no per-byte strings and
 * no spread of a whole package (which would overflow the call stack), and no dependence on
 * the speed of the environment's `btoa`.
 */
export function bytesToBase64(data: ArrayBuffer | Uint8Array): string {
  const bytes = data instanceof Uint8Array ? data : new Uint8Array(data);
  const n = bytes.length;
  const out = new Uint8Array(Math.ceil(n / 3) * 4);
  const whole = n - (n % 3);
  let o = 0;
  for (let i = 0; i < whole; i += 3) {
    const v = (bytes[i]! << 16) | (bytes[i + 1]! << 8) | bytes[i + 2]!;
    out[o++] = BASE64_ALPHABET[v >>> 18]!;
    out[o++] = BASE64_ALPHABET[(v >>> 12) & 63]!;
    out[o++] = BASE64_ALPHABET[(v >>> 6) & 63]!;
    out[o++] = BASE64_ALPHABET[v & 63]!;
  }
  if (n - whole === 1) {
    const v = bytes[whole]! << 16;
    out.set([BASE64_ALPHABET[v >>> 18]!, BASE64_ALPHABET[(v >>> 12) & 63]!, BASE64_PAD, BASE64_PAD], o);
  } else if (n - whole === 2) {
    const v = (bytes[whole]! << 16) | (bytes[whole + 1]! << 8);
    out.set([BASE64_ALPHABET[v >>> 18]!, BASE64_ALPHABET[(v >>> 12) & 63]!, BASE64_ALPHABET[(v >>> 6) & 63]!, BASE64_PAD], o);
  }
  return new TextDecoder().decode(out);
}
