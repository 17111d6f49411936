// @vitest-environment node
import { describe, expect, it } from 'vitest';
import {
  PASTE_NO_SESSION,
  PASTE_UNSUPPORTED,
  attachmentForPath,
  guardSkillFlow,
  mergeAttachments,
  normalizeFlowPath,
  prepareSkillFlow,
  savePastedImages,
  type PasteDeps,
} from '../../../src/app/composer/attachments';

const image = (name: string) => new File(['x'], name, { type: 'image/png' });

function pasteDeps(extra: Partial<PasteDeps> = {}) {
  const saved: { name?: string; mimeType: string; dataBase64: string }[][] = [];
  const deps: PasteDeps = {
    desktop: true,
    sessionId: 's1',
    readDataUrl: async (file) => `data:${file.type};base64,QUJD${file.name}`,
    save: async (_id, images) => {
      saved.push(images);
      return images.map((img, i) => ({ name: img.name ?? `p${i}`, path: `/home/u/.halvet/pasted/${img.name}`, size: 3, mimeType: img.mimeType }));
    },
    ...extra,
  };
  return { deps, saved };
}

describe('pasted images', () => {
  it('10 images attach the first 8 and say so', async () => {
    const { deps, saved } = pasteDeps();
    const files = Array.from({ length: 10 }, (_, i) => image(`i${i}.png`));
    const out = await savePastedImages(files, deps);
    expect(saved[0]).toHaveLength(8);
    expect(saved[0]![0]).toEqual({ name: 'i0.png', mimeType: 'image/png', dataBase64: 'QUJDi0.png' });
    expect(out.attachments.map((a) => a.name)).toEqual(files.slice(0, 8).map((f) => f.name));
    expect(out.attachments.every((a) => a.source === 'paste' && a.path.startsWith('/'))).toBe(true);
    expect(out.error).toBe('Only the first 8 pasted images were attached.');
  });

  it.each([
    ['outside the shell', { desktop: false }, PASTE_UNSUPPORTED],
    ['without a session', { sessionId: null }, PASTE_NO_SESSION],
    ['an empty encoding', { readDataUrl: async () => 'data:image/png;base64, ' }, 'Unable to encode pasted image: a.png'],
    ['a refused save with a JSON message', { save: async () => { throw 'E_SAVE: {"message":"disk full"}'; } }, 'disk full'],
    ['a refused save without text', { save: async () => { throw ''; } }, 'Failed to paste images. Please try using upload.'],
  ])('%s', async (_name, extra, error) => {
    const { deps } = pasteDeps(extra as Partial<PasteDeps>);
    expect(await savePastedImages([image('a.png')], deps)).toEqual({ attachments: [], error });
  });
});

describe('attachment list', () => {
  it('one file dropped twice keeps one attachment in its first position', () => {
    const first = mergeAttachments([], [attachmentForPath('/tmp/a.pdf', 'drop'), attachmentForPath('/tmp/b.png', 'drop')]);
    const again = mergeAttachments(first, [attachmentForPath(' /tmp/a.pdf ', 'drop')]);
    expect(again.map((a) => a.path)).toEqual(['/tmp/a.pdf', '/tmp/b.png']);
    expect(again[0]!.id).not.toBe(first[0]!.id);
    expect(again[1]).toMatchObject({ name: 'b.png', mimeType: 'image/png' });
  });

  it('entries without a path are dropped', () => {
    expect(mergeAttachments([], [{ name: 'x', path: '  ' }])).toEqual([]);
  });
});

describe('skill flow guard', () => {
  const repair = { kind: 'skill_flow', mode: 'repair_package', package_path: '/tmp/a.skill' };

  it.each([
    ['/private/tmp/x.zip/', '/tmp/x.zip'],
    ['C:\\Users\\u\\p.skill', 'C:/Users/u/p.skill'],
    ['/private/var', '/var'],
    ['/privateer/tmp', '/privateer/tmp'],
  ])('normalises %j', (input, expected) => {
    expect(normalizeFlowPath(input)).toBe(expected);
  });

  it.each([
    ['no flow', null, [], { ok: true, flowContext: null }],
    ['a create flow', { kind: 'skill_flow', mode: 'create' }, [], { ok: true }],
    ['the package from /private/tmp', repair, [attachmentForPath('/private/tmp/a.skill', 'picker')], { ok: true }],
    ['a foreign zip', repair, [attachmentForPath('/tmp/other.zip', 'picker')], { ok: false, reason: 'conflicting_package_attachment' }],
    ['a plain file beside the flow', repair, [attachmentForPath('/tmp/notes.pdf', 'picker')], { ok: true }],
    ['no package paths', { kind: 'skill_flow', mode: 'repair_package' }, [], { ok: false, reason: 'missing_repair_context' }],
  ])('%s', (_name, flow, attachments, expected) => {
    expect(guardSkillFlow(flow, attachments)).toMatchObject(expected);
  });

  it('a repair flow prepares the prompt, the package and the context', () => {
    const prepared = prepareSkillFlow(
      { mode: 'repair_package', packageName: 'pat.skill', packagePath: ' /tmp/pat.skill ', errorMessage: 'bad manifest', repairSummary: '' },
      'en',
    );
    expect(prepared.prompt).toContain('Target package: pat.skill.\nCurrent preview failure: bad manifest\nPlease figure out');
    expect(prepared.prompt).not.toContain('Existing repair summary');
    expect(prepared.attachments).toMatchObject([{ name: 'pat.skill', path: '/tmp/pat.skill', source: 'picker', mimeType: 'application/x-halvet-skill-package' }]);
    expect(prepared.flowContext).toEqual({
      kind: 'skill_flow', mode: 'repair_package', package_ref: '@package', source: 'sidebar', package_name: 'pat.skill', package_path: '/tmp/pat.skill', error_message: 'bad manifest',
    });
    expect(prepareSkillFlow({ mode: 'update', skillName: 'x' }, 'en')).toMatchObject({ flowContext: null, attachments: [] });
    expect(prepareSkillFlow({ mode: 'create' }, 'en').prompt.startsWith('Help me create a new skill.')).toBe(true);
  });
});
