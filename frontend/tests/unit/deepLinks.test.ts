import { afterEach, describe, expect, it } from 'vitest';
import { parseDeepLink, parseSkillImportInput, resetDeepLinks, sharedSkillCode, startDeepLinkIntake, subscribeDeepLinks, type DeepLinkIntent } from '../../src/app/deepLinks';
import { deferred, flushPromises, installFakeBridge } from '../support/fakeBridge';

afterEach(resetDeepLinks);

describe('deep links', () => {
  it.each([
    ['halvet-desktop://skill/install?id=abc_1', { kind: 'skill_install', shareCode: 'abc_1' }],
    ['halvet-desktop://skill/install/?id=bad*code&share_code=ok-2', { kind: 'skill_install', shareCode: 'ok-2' }],
    ['halvet-desktop://skill/install', { kind: 'unknown', reason: 'INVALID_SKILL_INSTALL' }],
    ['halvet-desktop://auth/complete?code=x', { kind: 'auth_complete' }],
    ['halvet-desktop://other/path', { kind: 'unknown', reason: 'UNSUPPORTED_PATH', path: 'other/path' }],
    ['https://example.com/skill/install?id=a', { kind: 'unknown', reason: 'UNSUPPORTED_SCHEME' }],
    ['not a url', { kind: 'unknown', reason: 'INVALID_URL' }],
    ['  ', { kind: 'unknown', reason: 'EMPTY_URL' }],
  ])('%j', (url, expected) => {
    expect(parseDeepLink(url)).toMatchObject(expected);
  });

  it('a link both drained and emitted during the drain is handled once; queued intents reach a later subscriber', async () => {
    const core = installFakeBridge();
    const drain = deferred<string[]>();
    core.on('take_pending_deep_link_urls', () => drain.promise);
    const running = startDeepLinkIntake();
    await flushPromises();
    const link = 'halvet-desktop://skill/install?id=dup';
    core.emit('deep-link://new-url', [link, 'halvet-desktop://skill/install?id=late']);
    drain.resolve([link]);
    await running;
    const batches: DeepLinkIntent[][] = [];
    subscribeDeepLinks((b) => batches.push(b));
    const codes = batches.flat().map((i) => (i.kind === 'skill_install' ? i.shareCode : i.kind));
    expect(codes).toEqual(['dup', 'late']);
    core.emit('deep-link://new-url', ['halvet-desktop://skill/install?id=after']);
    expect(batches.at(-1)!.map((i) => (i.kind === 'skill_install' ? i.shareCode : ''))).toEqual(['after']);
    expect(core.shellCalls.some((c) => c.operation === 'set_focus')).toBe(true);
  });
});

describe('skill import input', () => {
  it.each([
    ['abc-DEF_123', { kind: 'shared', shareCode: 'abc-DEF_123', source: 'share_code' }],
    ['x'.repeat(128), { kind: 'shared', source: 'share_code' }],
    ['halvet-desktop://skill/install?share_code=s1', { kind: 'shared', shareCode: 's1', source: 'deeplink' }],
    ['https://any.host/s/page?share_code=s2', { kind: 'shared', shareCode: 's2', source: 'shared_link' }],
    ['https://open.example.com/marketplace/agent-skills/patent%2Dsearch.v2/', { kind: 'marketplace', slug: 'patent-search.v2', source: 'open_platform_link' }],
  ])('%j', (input, expected) => {
    expect(parseSkillImportInput(input)).toMatchObject(expected);
  });

  it.each([
    ['', 'SKILL_IMPORT_INPUT_REQUIRED'],
    ['x'.repeat(129), 'SKILL_IMPORT_INPUT_INVALID'],
    ['has space', 'SKILL_IMPORT_INPUT_INVALID'],
    ['halvet-desktop://skill/share?id=a', 'SKILL_IMPORT_DEEP_LINK_UNSUPPORTED'],
    ['halvet-desktop://skill/install?id=', 'SKILL_IMPORT_DEEP_LINK_MISSING_SHARE_CODE'],
    ['https://h/marketplace/agent-skills/a/b', 'SKILL_IMPORT_MARKETPLACE_LINK_INVALID'],
    ['https://h/marketplace/agent-skills/%E0%A4%A', 'SKILL_IMPORT_MARKETPLACE_LINK_INVALID'],
    ['https://h/page', 'SKILL_IMPORT_SHARED_LINK_MISSING_SHARE_CODE'],
  ])('%j fails with %s', (input, code) => {
    expect(() => parseSkillImportInput(input)).toThrow(code);
  });

  it('a marketplace link is not a shared link', () => {
    expect(() => sharedSkillCode('https://h/marketplace/agent-skills/x')).toThrow('SKILL_IMPORT_NOT_SHARED_LINK');
    expect(sharedSkillCode('code1')).toBe('code1');
  });
});

describe('package bytes as Base64', () => {
  it.each([0, 1, 2, 3, 8191, 8192, 8193, 3 * 8192 + 5])('%d bytes encode as the standard text', async (size) => {
    const { bytesToBase64 } = await import('../../src/app/deepLinks');
    const bytes = new Uint8Array(size).map((_, i) => (i * 131 + 7) & 0xff);
    expect(bytesToBase64(bytes)).toBe(Buffer.from(bytes).toString('base64'));
    expect(bytesToBase64(bytes.buffer)).toBe(Buffer.from(bytes).toString('base64'));
  });
});
