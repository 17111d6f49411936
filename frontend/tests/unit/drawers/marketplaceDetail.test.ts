import { describe, expect, it } from 'vitest';
import { readMarketplaceSkillDetail } from '../../../src/drawers/skills/import/openPlatform';
import { importErrorText } from '../../../src/drawers/skills/import/importText';

describe('open platform skill details', () => {
  it('fills defaults, trims lists and takes the name for an empty title', () => {
    const detail = readMarketplaceSkillDetail({
      status: true,
      error_code: 0,
      data: { id: 7, name: ' pdf ', title: '  ', tags: [' a ', '', 'b'], file_paths: [{ id: 1, file_path: 'SKILL.md' }], latest_file_id: 3 },
    });
    expect(detail).toMatchObject({ id: 7, name: 'pdf', title: 'pdf', tags: ['a', 'b'], platforms: [], install_count: 0, description: '', latest_file_id: 3 });
  });

  it.each([
    [{ status: true }, 'Invalid marketplace skill detail response: data: Required when status is true'],
    [{ status: true, data: { id: 0, name: 'x' } }, 'Invalid marketplace skill detail response: data.id:'],
    [{ status: true, data: { id: 2, name: '  ' } }, 'Invalid marketplace skill detail response: data.name:'],
    [{ status: true, data: { id: 2, name: 'x', file_paths: [{ id: 1, file_path: '' }] } }, 'Invalid marketplace skill detail response: data.file_paths.0.file_path:'],
    ['<html>', 'Invalid marketplace skill detail response: <root>:'],
    [{ status: false, error_msg: 'gone' }, 'The Open Platform skill link is invalid or expired.'],
  ])('%j', (body, text) => {
    expect(() => readMarketplaceSkillDetail(body)).toThrow(text);
  });

  it('shows a malformed answer as unavailable details', () => {
    let caught: unknown;
    try {
      readMarketplaceSkillDetail({ status: true, data: { id: -1, name: 'x' } });
    } catch (error) {
      caught = error;
    }
    expect(importErrorText(caught, 'Failed to load the marketplace skill.', 'en', 'open_platform').message).toBe(
      'The Open Platform skill details are unavailable, so it cannot be installed right now.',
    );
  });
});
