import { act, fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import type { MemoryOverview, SemanticMemoryStatus } from '../../../src/app/clients/memory';
import SidebarMemoryDrawer from '../../../src/drawers/memory/SidebarMemoryDrawer';
import { firstUnclosedCommentLine, rulesSaveErrorText } from '../../../src/drawers/memory/memoryRules';
import { flushPromises, installFakeBridge } from '../../support/fakeBridge';

const status = (over: Partial<SemanticMemoryStatus> = {}): SemanticMemoryStatus => ({
  enabled: false,
  initialized: false,
  setup_state: 'disabled',
  backend: 'local',
  model_name: 'mini',
  entry_count: 0,
  last_updated_at: undefined,
  storage_path: '/m',
  disk_usage_bytes: 0,
  last_error: undefined,
  ...over,
});

const overview = (content: string, semantic: SemanticMemoryStatus = status()): MemoryOverview => ({
  summary: { rules_ready: true, memory_enabled: semantic.enabled, setup_state: semantic.setup_state, entry_count: semantic.entry_count },
  global_rules: { exists: true, path: '/h/HALVET.md', content, default_template: '# Rules', summary: undefined, updated_at: undefined },
  semantic_memory: semantic,
});

const settle = () => act(async () => {
  await flushPromises(30);
});

const editor = () => screen.getByRole('textbox', { name: 'HALVET.md' }) as HTMLTextAreaElement;
const button = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement;

describe('rules comment check', () => {
  it.each<[string, number | null]>([
    ['no comment', null],
    ['a <!-- closed --> comment\n<!-- and another -->', null],
    ['one\ntwo\n<!-- open\nfour', 3],
    ['<!-- a --> then\n<!-- b', 2],
    ['<!-- a <!-- b -->\n<!-- c', 2],
  ])('%j gives %s', (text, line) => expect(firstUnclosedCommentLine(text)).toBe(line));

  it.each([
    ['Malformed HTML comment in HALVET.md near line 7: missing -->', 'An HTML comment is not closed around line 7. Add `-->` or remove the comment before saving.'],
    ['Malformed HTML comment in HALVET.md', 'An HTML comment is not closed around line 1. Add `-->` or remove the comment before saving.'],
    ['disk full', 'disk full'],
    ['  ', 'Failed to save Halvet rules.'],
  ])('a save refused with %j shows %j', (error, text) => expect(rulesSaveErrorText(error)).toBe(text));
});

describe('memory drawer', () => {
  const renderDrawer = () => render(<SidebarMemoryDrawer uiLanguage="en" open onClose={() => {}} />);

  it('an unclosed comment at line 3 blocks saving and sends nothing; closing it clears the error', async () => {
    const core = installFakeBridge();
    core.answer('sidebar_list_memory_items', overview('saved'));
    core.on('sidebar_save_global_rules', (args) => ({ exists: true, path: '/h/HALVET.md', content: args.content, default_template: '# Rules' }));
    renderDrawer();
    await settle();
    fireEvent.change(editor(), { target: { value: 'a\nb\n<!-- note' } });
    expect(screen.getByRole('alert').textContent).toBe('An HTML comment is not closed around line 3. Add `-->` or remove the comment before saving.');
    expect(button('Save Rules').disabled).toBe(true);
    expect(screen.getByText('Fix this comment issue before saving.')).toBeTruthy();
    fireEvent.change(editor(), { target: { value: 'a\nb\n<!-- note -->' } });
    expect(screen.queryByRole('alert')).toBeNull();
    expect(screen.getByText('Unsaved changes.')).toBeTruthy();
    expect(core.callsOf('sidebar_save_global_rules')).toEqual([]);
    fireEvent.click(button('Save Rules'));
    await settle();
    expect(core.callsOf('sidebar_save_global_rules')).toEqual([{ content: 'a\nb\n<!-- note -->', uiLanguage: 'en' }]);
    expect(screen.getByText('Current content is saved.')).toBeTruthy();
  });

  it('the core\'s malformed comment at line 7 names line 7; another refusal shows its text', async () => {
    const core = installFakeBridge();
    core.answer('sidebar_list_memory_items', overview('saved'));
    core.fail('sidebar_save_global_rules', 'Malformed HTML comment in HALVET.md near line 7');
    renderDrawer();
    await settle();
    fireEvent.change(editor(), { target: { value: 'changed' } });
    fireEvent.click(button('Save Rules'));
    await settle();
    expect(screen.getByTestId('memory-error').textContent).toBe('An HTML comment is not closed around line 7. Add `-->` or remove the comment before saving.');
  });

  it('a reload keeps unsaved edits and a clean editor takes the saved content', async () => {
    const core = installFakeBridge();
    let saved = 'first';
    core.on('sidebar_list_memory_items', () => overview(saved));
    renderDrawer();
    await settle();
    expect(editor().value).toBe('first');
    saved = 'second';
    fireEvent.click(button('Refresh'));
    await settle();
    expect(editor().value).toBe('second');
    fireEvent.change(editor(), { target: { value: 'my draft' } });
    saved = 'third';
    fireEvent.click(button('Refresh'));
    await settle();
    expect(editor().value).toBe('my draft');
  });

  it('enabling asks first and sends nothing until "Enable Memory"; rebuild waits for memory on', async () => {
    const core = installFakeBridge();
    core.answer('sidebar_list_memory_items', overview('r'));
    core.answer('sidebar_set_semantic_memory_enabled', status({ enabled: true, initialized: true, setup_state: 'ready' }));
    renderDrawer();
    await settle();
    expect(button('Rebuild Index').disabled).toBe(true);
    fireEvent.click(screen.getByRole('button', { name: 'Long-term memory' }));
    expect(screen.getByTestId('memory-enable-confirmation')).toBeTruthy();
    expect(core.callsOf('sidebar_set_semantic_memory_enabled')).toEqual([]);
    fireEvent.click(button('Enable Memory'));
    await settle();
    expect(core.callsOf('sidebar_set_semantic_memory_enabled')).toEqual([{ enabled: true }]);
    expect(screen.queryByTestId('memory-enable-confirmation')).toBeNull();
    expect(screen.getByTestId('memory-state-chip').textContent).toBe('Ready, awaiting new tasks');
    expect(button('Rebuild Index').disabled).toBe(false);
  });

  it('"Clear Indexed Memory" is disabled at zero and, with entries, clears without asking', async () => {
    const core = installFakeBridge();
    core.answer('sidebar_list_memory_items', overview('r', status({ enabled: true, setup_state: 'ready', entry_count: 4 })));
    core.answer('sidebar_clear_semantic_memory', status({ enabled: true, setup_state: 'ready', entry_count: 0 }));
    renderDrawer();
    await settle();
    fireEvent.click(button('Clear Indexed Memory'));
    await settle();
    expect(core.callsOf('sidebar_clear_semantic_memory')).toEqual([{}]);
    expect(button('Clear Indexed Memory').disabled).toBe(true);
  });

  it('a failed load says so and a failed rebuild keeps the shown state', async () => {
    const core = installFakeBridge();
    core.fail('sidebar_list_memory_items', 'db locked');
    renderDrawer();
    await settle();
    expect(screen.getByTestId('memory-error').textContent).toBe('Failed to load memory.');
    core.answer('sidebar_list_memory_items', overview('r', status({ enabled: true, setup_state: 'ready', entry_count: 2 })));
    core.fail('sidebar_rebuild_semantic_memory', 'embedder missing');
    fireEvent.click(button('Refresh'));
    await settle();
    fireEvent.click(button('Rebuild Index'));
    await settle();
    expect(screen.getByTestId('memory-error').textContent).toBe('Failed to rebuild long-term memory index.');
    expect(screen.getByTestId('memory-state-chip').textContent).toBe('Enabled');
  });

  it('a ready memory with a last error reads as usable with a warning; a failed one keeps its issue line', async () => {
    const core = installFakeBridge();
    const error = 'Embedding request failed with HTTP 401';
    core.answer('sidebar_list_memory_items', overview('r', status({ enabled: true, setup_state: 'ready', entry_count: 14, last_error: error })));
    renderDrawer();
    await settle();
    expect(screen.getByTestId('memory-state-chip').textContent).toBe('Enabled');
    expect(screen.getByTestId('memory-index-warning').textContent).toContain('the next task tries again');
    expect(screen.getByTestId('memory-index-warning').textContent).toContain('API key');
    expect(screen.queryByText(/^Issue:/)).toBeNull();
    core.answer('sidebar_list_memory_items', overview('r', status({ enabled: true, setup_state: 'failed', entry_count: 14, last_error: 'file is not a database' })));
    fireEvent.click(button('Refresh'));
    await settle();
    expect(screen.queryByTestId('memory-index-warning')).toBeNull();
    expect(screen.getByText(/^Issue:/)).toBeTruthy();
  });
});
