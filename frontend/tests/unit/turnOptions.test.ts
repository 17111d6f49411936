// @vitest-environment node
import { describe, expect, it } from 'vitest';
import {
  modelAfterReload,
  modelForTurn,
  modelOptions,
  modelVendor,
  mustDropSelectedModel,
  normalizePermissionMode,
  permissionModeForSession,
  permissionModeOptions,
  setPermissionModeForSession,
  showModelSelector,
  type PermissionMode,
} from '../../src/app/model/turnOptions';

describe('permission modes', () => {
  it.each([[undefined], [null], ['admin'], ['']])('%j is sent as auto_review', (value) => {
    expect(normalizePermissionMode(value)).toBe('auto_review');
  });

  it('keeps a mode per trimmed session id', () => {
    const modes = new Map<string, PermissionMode>();
    expect(setPermissionModeForSession(modes, ' s1 ', 'full_access')).toBe('full_access');
    expect(setPermissionModeForSession(modes, '  ', 'full_access')).toBe('full_access');
    expect([...modes.keys()]).toEqual(['s1']);
    expect(permissionModeForSession(modes, 's1')).toBe('full_access');
    expect(permissionModeForSession(modes, 's2')).toBe('auto_review');
    expect(permissionModeOptions('en').map((o) => o.label)).toEqual(['Ask each time', 'Smart confirm (recommended)', 'No prompts in this chat']);
  });
});

describe('models', () => {
  it.each([
    ['o3-mini', 'openai'],
    ['openai/o1', 'openai'],
    ['gpt-4o', 'openai'],
    ['azure/gpt.5', 'openai'],
    ['my-gpt', null],
    ['zai-org/glm-4.5', 'zhipu'],
    ['GLM4', 'zhipu'],
    ['chatglm3', 'zhipu'],
    ['anthropic/claude-sonnet', 'anthropic'],
    ['deepseek-chat', 'deepseek'],
    ['qwq-32b', 'qwen'],
    ['moonshot-v1', 'kimi'],
    ['abab6', 'minimax'],
    ['gemini-2.5', 'gemini'],
    ['llama-3', null],
    ['  ', null],
  ])('vendor of %j is %j', (id, vendor) => {
    expect(modelVendor(id)).toBe(vendor);
  });

  it('offers the automatic choice first, then the remote models in order', () => {
    const options = modelOptions([{ id: 'gpt-4o', name: 'GPT 4o' }], 'en');
    expect(options.map((o) => [o.id, o.label, o.recommended, o.vendor])).toEqual([
      [null, 'Auto', true, null],
      ['gpt-4o', 'GPT 4o', false, 'openai'],
    ]);
  });

  it('drops a selected model for a custom endpoint or once the loaded list lacks it', () => {
    const models = [{ id: 'm1', name: 'M1' }];
    expect(mustDropSelectedModel(models, 'm1', true, true)).toBe(true);
    expect(mustDropSelectedModel([], 'm2', false, false)).toBe(false);
    expect(mustDropSelectedModel(models, 'm2', false, true)).toBe(true);
    expect(mustDropSelectedModel(models, ' ', true, true)).toBe(false);
    expect(showModelSelector(models, true)).toBe(false);
    expect(showModelSelector(models, false)).toBe(true);
  });

  it('chooses the model of a turn and after a reload', () => {
    expect(modelForTurn('s', 'p', true)).toBe('s');
    expect(modelForTurn(null, ' p ', true)).toBe('p');
    expect(modelForTurn(null, 'p', false)).toBeNull();
    expect(modelAfterReload(' c ', 's', true)).toBe('c');
    expect(modelAfterReload('c', ' ', false)).toBeNull();
  });
});
