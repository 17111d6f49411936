import { act, fireEvent, render, screen } from '@testing-library/react';
import { useRef, useState } from 'react';
import { describe, expect, it, vi } from 'vitest';
import type { ChatController } from '../../../src/app/chat/ChatController';
import { useChatView } from '../../../src/app/chat/useChatView';
import { Composer } from '../../../src/app/composer/Composer';
import { useComposerContext, type ComposerContext } from '../../../src/app/composer/useComposerContext';
import type { RemoteChatModel } from '../../../src/app/model/turnOptions';
import { fakeChatCore, settle, startChat } from '../chat/chatHarness';

interface HostProps {
  controller: ChatController;
  canSend?: boolean;
  credentialsLoading?: boolean;
  requireSignIn?: () => void;
  expose?: (ctx: ComposerContext) => void;
  remoteModels?: RemoteChatModel[];
}

function Host({ controller, canSend = true, credentialsLoading = false, requireSignIn = () => undefined, expose, remoteModels }: HostProps) {
  const view = useChatView(controller);
  const [error, setError] = useState('');
  const ref = useRef<HTMLTextAreaElement | null>(null);
  const ctx = useComposerContext({ controller, view, uiLanguage: 'en', inlineError: error, setInlineError: setError, canSend, credentialsLoading, requireSignIn, textareaRef: ref, closeDrawer: () => undefined });
  expose?.(ctx);
  return <Composer controller={controller} view={view} context={ctx} uiLanguage="en" inlineError={error} showModelMenu={remoteModels !== undefined} remoteModels={remoteModels ?? []} mentionRefreshToken={0} textareaRef={ref} />;
}

async function mount(props: Omit<HostProps, 'controller'> = {}) {
  const core = fakeChatCore();
  core.answer('get_session_workspace_path', '/home/ana/.halvet/sessions/s');
  core.answer('skill_list', {
    skills: [{ name: 'novelty-screen', alias: '', author: '', source: 'official', status: 'active', description: 'Pre-screen claims', can_disable: true, can_delete: false, can_export: true, loaded_session_count: 0 }],
    summary: { total: 1, active_count: 1, disabled_count: 0 },
  });
  core.answer('sidebar_list_mcp_tools', { tools: [] });
  core.on('save_pasted_images', (args) =>
    (args.images as { name: string; mimeType: string }[]).map((img) => ({ name: img.name, path: `/home/ana/.halvet/pasted/${img.name}`, size: 1, mimeType: img.mimeType })),
  );
  const { chat } = await startChat(core);
  let ctx: ComposerContext | null = null;
  render(<Host controller={chat} {...props} expose={(c) => (ctx = c)} />);
  await act(settle);
  const textarea = screen.getByRole('textbox', { name: 'Message' }) as HTMLTextAreaElement;
  return { core, chat, textarea, ctx: () => ctx! };
}

const typeText = (el: HTMLTextAreaElement, text: string) => fireEvent.change(el, { target: { value: text, selectionStart: text.length } });

async function tick() {
  await act(async () => {
    vi.advanceTimersByTime(1);
    await settle();
  });
}

const sentContents = (core: ReturnType<typeof fakeChatCore>) =>
  core.callsOf('start_chat').map((a) => (a.request as { messages: { role: string; content: string }[] }).messages.at(-1)!.content);

describe('composer keys', () => {
  it('Enter during an input-method composition neither sends nor applies a mention; after it, Enter sends', async () => {
    const { core, textarea } = await mount();
    fireEvent.compositionStart(textarea);
    typeText(textarea, '電池');
    fireEvent.keyDown(textarea, { key: 'Enter', keyCode: 229 });
    await tick();
    expect(core.callsOf('start_chat')).toEqual([]);
    fireEvent.compositionEnd(textarea);
    fireEvent.keyDown(textarea, { key: 'Enter' });
    await tick();
    expect(sentContents(core)).toEqual(['電池']);
  });

  it('the trigger opens the scope rows; Enter on "skill" writes @skill: and lists the skills', async () => {
    const { core, textarea } = await mount();
    expect(core.callsOf('skill_list')).toHaveLength(1);
    typeText(textarea, 'try @');
    const rows = () => screen.queryAllByRole('option').map((o) => o.textContent);
    expect(rows()).toEqual(['@skillscope', '@mcpscope']);
    fireEvent.keyDown(textarea, { key: 'Enter' });
    await tick();
    expect(textarea.value).toBe('try @skill:');
    expect(rows()).toEqual(['@skill:novelty-screenactive']);
    expect(core.callsOf('start_chat')).toEqual([]);
    fireEvent.keyDown(textarea, { key: 'Tab' });
    await tick();
    expect(textarea.value).toBe('try @skill:novelty-screen ');
    expect(rows()).toEqual([]);
  });

  it('Shift+Enter does not send', async () => {
    const { core, textarea } = await mount();
    typeText(textarea, 'line one');
    fireEvent.keyDown(textarea, { key: 'Enter', shiftKey: true });
    await tick();
    expect(core.callsOf('start_chat')).toEqual([]);
  });
});

describe('model menu', () => {
  it('each option carries its vendor mark, the automatic choice and unknown models the generic one; the button shows the chosen model\'s', async () => {
    const remoteModels = [
      { id: 'claude-sonnet-4', name: 'Claude Sonnet' },
      { id: 'qwen3-max', name: 'Qwen Max' },
      { id: 'house-model', name: 'House' },
    ] as RemoteChatModel[];
    await mount({ remoteModels });
    const button = screen.getByTitle('Choose model for this chat: Auto');
    expect(button.querySelector('[data-vendor]')!.getAttribute('data-vendor')).toBe('generic');
    fireEvent.click(button);
    const marks = screen.getAllByRole('menuitem').map((item) => [item.querySelector('span.text-sm')!.textContent, item.querySelector('[data-vendor]')!.getAttribute('data-vendor')]);
    expect(marks).toEqual([
      ['✓ Auto · Recommended', 'generic'],
      ['Claude Sonnet', 'anthropic'],
      ['Qwen Max', 'qwen'],
      ['House', 'generic'],
    ]);
    fireEvent.click(screen.getAllByRole('menuitem')[2]);
    await act(settle);
    expect(screen.getByTitle('Choose model for this chat: Qwen Max').querySelector('[data-vendor]')!.getAttribute('data-vendor')).toBe('qwen');
  });
});

describe('composer submission', () => {
  it('signed out without a key, sending starts a sign-in instead', async () => {
    const requireSignIn = vi.fn();
    const { core, textarea } = await mount({ canSend: false, requireSignIn });
    typeText(textarea, 'hello');
    fireEvent.keyDown(textarea, { key: 'Enter' });
    await tick();
    expect(requireSignIn).toHaveBeenCalledTimes(1);
    expect(core.callsOf('start_chat')).toEqual([]);
    expect(textarea.value).toBe('hello');
  });

  it('before the preferences have loaded, Enter neither sends nor asks for a sign-in, and Send is disabled', async () => {
    const requireSignIn = vi.fn();
    const { core, textarea } = await mount({ canSend: false, credentialsLoading: true, requireSignIn });
    typeText(textarea, 'hello');
    expect(screen.getByRole('button', { name: 'Send' })).toHaveProperty('disabled', true);
    fireEvent.keyDown(textarea, { key: 'Enter' });
    await tick();
    expect(requireSignIn).not.toHaveBeenCalled();
    expect(core.callsOf('start_chat')).toEqual([]);
    expect(textarea.value).toBe('hello');
  });

  it('a snippet alone sends, and the composer is cleared afterwards', async () => {
    const { core, ctx } = await mount();
    act(() => ctx().handleAddContextSnippet({ text: 'Claim 1 recites a sulfide electrolyte', sourceMessageId: 'assistant-1', sourceRole: 'assistant' }));
    act(() => ctx().handleAddContextSnippet({ text: 'Claim 1 recites a sulfide electrolyte' }));
    expect(ctx().snippets).toHaveLength(1);
    fireEvent.click(screen.getByRole('button', { name: 'Send' }));
    await tick();
    expect(sentContents(core)[0]).toContain('Claim 1 recites a sulfide electrolyte');
    expect(ctx().snippets).toEqual([]);
  });

  it('10 pasted images attach 8 and say so; an image with text keeps the text paste', async () => {
    const { core, textarea, ctx } = await mount();
    const items = Array.from({ length: 10 }, (_, i) => {
      const file = new File(['png'], `shot${i}.png`, { type: 'image/png' });
      return { kind: 'file', type: 'image/png', getAsFile: () => file };
    });
    const paste = fireEvent.paste(textarea, { clipboardData: { items, types: ['Files'] } });
    expect(paste).toBe(false);
    await act(async () => {
      await vi.waitFor(() => expect(core.callsOf('save_pasted_images')).toHaveLength(1));
      await settle();
    });
    expect((core.callsOf('save_pasted_images')[0]!.images as unknown[]).length).toBe(8);
    expect(ctx().attachments).toHaveLength(8);
    expect(screen.getByText('Only the first 8 pasted images were attached.')).toBeTruthy();
    const withText = fireEvent.paste(textarea, { clipboardData: { items: items.slice(0, 1), types: ['Files', 'text/plain'] } });
    expect(withText).toBe(true);
    await act(async () => {
      await vi.waitFor(() => expect(core.callsOf('save_pasted_images')).toHaveLength(2));
      await settle();
    });
    expect(ctx().attachments).toHaveLength(8);
  });

  it('a pasted image shows as a thumbnail read through the core, and its remove button drops it', async () => {
    const { core, textarea, ctx } = await mount();
    core.on('read_local_image_preview', () => ({ dataUrl: 'data:image/png;base64,iVBORw0KGgo=' }));
    const file = new File(['png'], 'shot.png', { type: 'image/png' });
    fireEvent.paste(textarea, { clipboardData: { items: [{ kind: 'file', type: 'image/png', getAsFile: () => file }], types: ['Files'] } });
    await act(async () => {
      await vi.waitFor(() => expect(core.callsOf('save_pasted_images')).toHaveLength(1));
      await settle();
    });
    expect(ctx().attachments).toHaveLength(1);
    const strip = screen.getByTestId('composer-image-strip');
    await act(async () => {
      await vi.waitFor(() => expect(core.callsOf('read_local_image_preview')).toHaveLength(1));
      await settle();
    });
    expect(strip.querySelector('img')?.getAttribute('src')).toBe('data:image/png;base64,iVBORw0KGgo=');
    expect(core.callsOf('read_local_image_preview')[0]).toMatchObject({ path: '/home/ana/.halvet/pasted/shot.png' });
    fireEvent.click(screen.getByTitle('Remove image'));
    expect(ctx().attachments).toHaveLength(0);
  });

  it('one file dropped twice keeps one attachment', async () => {
    const { core, ctx } = await mount();
    const drop = (paths: string[]) => act(() => {
      for (const handler of core.dragHandlers) handler({ type: 'drop', paths, position: { x: 1, y: 1 } });
    });
    drop(['/home/ana/.halvet/drops/a.pdf', '/home/ana/.halvet/drops/b.png']);
    drop(['/home/ana/.halvet/drops/a.pdf']);
    expect(ctx().attachments.map((a) => [a.path, a.source])).toEqual([
      ['/home/ana/.halvet/drops/a.pdf', 'drop'],
      ['/home/ana/.halvet/drops/b.png', 'drop'],
    ]);
  });

  it('a skill flow survives its session switch: prompt, package and flow context are in place', async () => {
    const { chat, ctx, textarea, core } = await mount();
    const before = chat.sessionId;
    act(() => ctx().handleStartSkillFlow({ mode: 'repair_package', packageName: 'pat.skill', packagePath: '/private/tmp/pat.skill' }));
    await act(async () => {
      vi.advanceTimersByTime(50);
      await settle();
    });
    expect(chat.sessionId).not.toBe(before);
    expect(ctx().attachments.map((a) => a.path)).toEqual(['/private/tmp/pat.skill']);
    expect(ctx().flowContext).toMatchObject({ kind: 'skill_flow', mode: 'repair_package', package_path: '/private/tmp/pat.skill' });
    expect(textarea.value.startsWith('Help me repair the installation issue')).toBe(true);
    fireEvent.click(screen.getByRole('button', { name: 'Send' }));
    await tick();
    expect(core.callsOf('start_chat')).toHaveLength(1);
  });
});
