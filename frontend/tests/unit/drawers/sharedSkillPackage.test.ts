import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { deferred, flushPromises, installFakeBridge, type FakeCore } from '../../support/fakeBridge';

const share = vi.hoisted(() => ({ metadata: vi.fn(), download: vi.fn() }));
vi.mock('../../../src/app/share/shareClient', async (original) => ({
  ...(await original<object>()),
  getShareMetadata: share.metadata,
  downloadShareContent: share.download,
}));

const { loadSharedSkillMetadata, stageSharedSkill } = await import('../../../src/drawers/skills/import/sharedPackage');

const meta = (fields: Record<string, unknown> = {}) => ({
  share_code: 'abc123',
  share_type: 'skill',
  share_title: 'PDF helper',
  original_filename: 'pdf-helper.skill',
  content_type: 'application/zip',
  passcode_required: false,
  file_size: 3,
  ...fields,
});

let core: FakeCore;
beforeEach(() => {
  core = installFakeBridge();
  core.answer('stage_shared_skill_package', { name: 'pdf-helper.skill', path: '/staged/pdf-helper.skill', size: 3 });
});
afterEach(() => vi.resetAllMocks());

describe('shared skill metadata', () => {
  it.each([
    [{ status: true, data: meta({ share_type: 'html' }) }, 'This share is not a skill package and cannot be installed.'],
    [{ status: false, error_msg: ' Share expired ' }, 'Share expired'],
    [{ status: false, error_msg: '' }, 'The share link is invalid or expired.'],
    [{ status: true, data: null }, 'The share link is invalid or expired.'],
  ])('%j refuses', async (envelope, text) => {
    share.metadata.mockResolvedValue(envelope);
    await expect(loadSharedSkillMetadata('abc123', () => true)).rejects.toThrow(text);
    expect(share.download).not.toHaveBeenCalled();
  });

  it('drops a late answer', async () => {
    share.metadata.mockResolvedValue({ status: true, data: meta({ share_type: 'html' }) });
    await expect(loadSharedSkillMetadata('abc123', () => false)).resolves.toBeNull();
  });
});

describe('staging a shared skill', () => {
  it('sends the Base64 bytes with the name and type the share gives, or their defaults', async () => {
    share.download.mockResolvedValue(new Uint8Array([1, 2, 255]).buffer);
    await expect(stageSharedSkill('abc123', meta() as never, '9Xk2mP', () => true)).resolves.toEqual({ name: 'pdf-helper.skill', path: '/staged/pdf-helper.skill', size: 3 });
    expect(share.download).toHaveBeenCalledWith('abc123', '9Xk2mP');
    await stageSharedSkill('abc123', meta({ original_filename: null, share_title: ' ', content_type: null }) as never, null, () => true);
    expect(core.callsOf('stage_shared_skill_package').map((args) => args.request)).toEqual([
      { share_code: 'abc123', filename: 'pdf-helper.skill', content_type: 'application/zip', data_base64: 'AQL/' },
      { share_code: 'abc123', filename: 'abc123.skill', content_type: 'application/zip', data_base64: 'AQL/' },
    ]);
  });

  it('stages nothing when the import was abandoned during the download', async () => {
    const download = deferred<ArrayBuffer>();
    share.download.mockReturnValue(download.promise);
    let current = true;
    const run = stageSharedSkill('abc123', meta() as never, null, () => current);
    current = false;
    download.resolve(new Uint8Array([1]).buffer);
    await expect(run).resolves.toBeNull();
    expect(core.callsOf('stage_shared_skill_package')).toEqual([]);
  });

  it('drops a staging that finishes after the import was abandoned', async () => {
    share.download.mockResolvedValue(new Uint8Array([1]).buffer);
    const staged = deferred<unknown>();
    core.on('stage_shared_skill_package', () => staged.promise);
    let current = true;
    const run = stageSharedSkill('abc123', meta() as never, null, () => current);
    await flushPromises();
    expect(core.callsOf('stage_shared_skill_package')).toHaveLength(1);
    current = false;
    staged.resolve({ name: 'a.skill', path: '/staged/a.skill', size: 1 });
    await expect(run).resolves.toBeNull();
  });
});
