import { describe, expect, it } from 'vitest';
import { SkillImportInputError, parseSkillImportInput } from '../../../src/app/deepLinks';
import { ApiError } from '../../../src/app/clients/serviceApi';
import {
  conflictText,
  dispositionFileName,
  importErrorText,
  importInputErrorText,
  openPlatformGuideAddress,
  sanitizePackageFileName,
  warningText,
} from '../../../src/drawers/skills/import/importText';

const FALLBACK = 'Failed to load the shared skill.';

describe('import error text', () => {
  it.each([
    ['SHARED_SKILL_IMPORT_CONTENT_TYPE_UNSUPPORTED: text/html', 'The downloaded content is not a valid skill package.'],
    ['SHARED_RESOURCE_SKILL_PACKAGE_ZIP_INVALID: bad central directory', 'The downloaded content is not a valid skill package.'],
    ['SHARED_SKILL_IMPORT_FILE_EMPTY: 0 bytes', 'The downloaded skill package is empty.'],
    ['SHARED_SKILL_IMPORT_FILE_TOO_LARGE: 30000000', 'The skill package is larger than 20 MB and cannot be installed.'],
    ['SHARED_RESOURCE_SKILL_PACKAGE_SKILL_MD_REQUIRED', 'The skill package is missing SKILL.md and cannot be installed.'],
    ['SHARED_RESOURCE_SKILL_PACKAGE_PATH_FORBIDDEN: ../x', 'The skill package contains unsafe paths and cannot be installed.'],
    ['SHARED_SKILL_IMPORT_WRITE_FAILED: disk full at /home/u/.halvet', FALLBACK],
    ['SHARED_SKILL_IMPORT_SHARE_CODE_INVALID: a/b', FALLBACK],
    ['Network unreachable', 'Network unreachable'],
    ['   ', FALLBACK],
    ['Invalid marketplace skill detail response: data.id: must be positive', 'The Open Platform skill details are unavailable, so it cannot be installed right now.'],
    ['Failed to load marketplace skill metadata', 'The Open Platform skill details are unavailable, so it cannot be installed right now.'],
    ['Failed to download marketplace skill package: 500', 'Failed to download the Open Platform skill package. Try again later.'],
  ])('%j', (raw, expected) => {
    expect(importErrorText(new Error(raw), FALLBACK, 'en')).toEqual({ message: expected, issue: null });
  });

  it('reads a package issue from a JSON object after the code, and a bare hint without one', () => {
    const body = { kind: 'MISSING_SKILL_MD', failing_path: 'pkg/README.md', hint: 'Rename README.md to SKILL.md.', repair_kind: 'rename', suggested_path: 'SKILL.md', extra: 1 };
    const withIssue = importErrorText(`SKILL_PACKAGE_INVALID: ${JSON.stringify(body)}`, 'Failed to preview skill package.', 'en');
    expect(withIssue).toEqual({
      message: 'Rename README.md to SKILL.md.',
      issue: { kind: 'MISSING_SKILL_MD', failing_path: 'pkg/README.md', hint: 'Rename README.md to SKILL.md.', repair_kind: 'rename', suggested_path: 'SKILL.md' },
    });
    expect(importErrorText(JSON.stringify({ reason: 'Archive is encrypted.' }), 'x', 'en')).toEqual({ message: 'Archive is encrypted.', issue: null });
  });

  it('names a missing open-platform skill only in that context', () => {
    const notFound = new ApiError('Request failed with status 404', { httpStatus: 404 });
    expect(importErrorText(notFound, 'Failed to load the marketplace skill.', 'en', 'open_platform').message).toBe('The Open Platform skill does not exist or is no longer available.');
    expect(importErrorText(notFound, FALLBACK, 'en').message).toBe('Request failed with status 404');
  });
});

describe('link input error text', () => {
  const guide = openPlatformGuideAddress('https://open.example.com//');
  it.each([
    ['', 'Enter a share link, share code, install link, or Open Platform skill page link.'],
    ['halvet-desktop://skill/install', 'The install link is missing id or share_code.'],
    ['halvet-desktop://other/thing?id=a', 'Only halvet-desktop://skill/install install links are supported.'],
  ])('%j', (input, expected) => {
    let caught: unknown = null;
    try {
      parseSkillImportInput(input);
    } catch (error) {
      caught = error;
    }
    expect(caught).toBeInstanceOf(SkillImportInputError);
    expect(importInputErrorText(caught, guide, 'en')).toBe(expected);
  });

  it('puts the guide address in the marketplace example and falls back for foreign errors', () => {
    expect(guide).toBe('https://open.example.com/marketplace/agent-skills');
    expect(openPlatformGuideAddress(null)).toBe('{open_domain}/marketplace/agent-skills');
    expect(importInputErrorText(new SkillImportInputError('SKILL_IMPORT_MARKETPLACE_LINK_INVALID'), guide, 'en')).toBe(
      'Open Platform skill page links must include /marketplace/agent-skills/<slug>, for example https://open.example.com/marketplace/agent-skills/<slug>.',
    );
    expect(importInputErrorText(new Error(''), guide, 'en')).toBe('Enter a valid share link, share_code, or marketplace skill page link.');
  });
});

describe('downloaded package name', () => {
  it.each([
    [`attachment; filename="plain.zip"; filename*=UTF-8''my%20skill.skill`, 'my skill.skill'],
    [`attachment; filename*="UTF-8'en'bad%E0%A4%A.zip"`, 'bad%E0%A4%A.zip'],
    ['attachment; filename="say \\"hi\\"; now.zip"', 'say "hi"; now.zip'],
    ['inline', ''],
    [null, ''],
  ])('%j', (header, expected) => {
    expect(dispositionFileName(header)).toBe(expected);
  });

  it.each([
    ['team/tools', 'demo', 'team-tools.zip'],
    ['a\\\\//b.SKILL', 'demo', 'a-b.SKILL'],
    ['\u0000 evil\u001f\u007f.zip ', 'demo', 'evil.zip'],
    ['   ', 'pdf/helper', 'pdf-helper.zip'],
    ['', null, 'marketplace-skill.zip'],
    ['notes.tar.gz', null, 'notes.tar.gz.zip'],
  ])('%j', (name, skill, expected) => {
    expect(sanitizePackageFileName(name, skill)).toBe(expected);
  });
});

describe('preview texts', () => {
  it('names the target in conflicts and joins warning entries by language', () => {
    expect(conflictText({ kind: 'USER_SKILL_EXISTS', message: 'raw' }, 'pdf', 'en')).toBe('User skill "pdf" already exists and can be replaced during install.');
    expect(conflictText({ kind: 'OFFICIAL_NAME_RESERVED', message: 'raw' }, 'pdf', 'en')).toBe('Official skill "pdf" already exists and cannot be replaced by an imported package.');
    expect(conflictText({ kind: 'OTHER', message: 'raw' }, 'pdf', 'en')).toBe('raw');
    expect(warningText({ kind: 'SCRIPT_LIKE_FILES_OUTSIDE_SCRIPTS', message: '', entries: ['a.py', 'b.sh'] }, 'en-US')).toContain('outside scripts/ under a.py, b.sh.');
    expect(warningText({ kind: 'NON_CANONICAL_PACKAGE_ROOTS', message: '', entries: ['x', 'y'] }, 'zh-CN')).toContain('位于 x\u3001y 的');
    expect(warningText({ kind: 'NON_CANONICAL_PACKAGE_ROOTS', message: '' }, 'en')).toContain('content at unknown.');
    expect(warningText({ kind: 'LEGACY_TEXT', message: 'old note' }, 'en')).toBe('old note');
  });
});
