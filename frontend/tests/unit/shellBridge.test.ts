// @vitest-environment node
import { describe, expect, it, vi } from 'vitest';
import {
  PAGE_STREAM_HEADER,
  RECONNECT_DELAY_MS,
  TOKEN_STORAGE_KEY,
  createShellBridge,
  windowLabelOf,
  type BridgeEnvironment,
  type PageEffects,
} from '../../src/shell/bridge';
import { SseReader, type SseMessage } from '../../src/shell/sse';
import { flushPromises } from '../support/fakeBridge';

const TOKEN = 'ab'.repeat(32);

interface Sent {
  url: string;
  init: RequestInit;
}

/** An event stream body the test writes into. */
function streamBody() {
  let controller!: ReadableStreamDefaultController<Uint8Array>;
  const body = new ReadableStream<Uint8Array>({
    start(c) {
      controller = c;
    },
  });
  const encoder = new TextEncoder();
  return {
    body,
    write: (text: string) => controller.enqueue(encoder.encode(text)),
    end: () => controller.close(),
  };
}

function environment(hash: string, respond: (url: string, init: RequestInit) => Response | Promise<Response>, path = '/') {
  const sent: Sent[] = [];
  const storage = new Map<string, string>();
  const replaced: string[] = [];
  const timers: { fn: () => void; ms: number }[] = [];
  const env: BridgeEnvironment = {
    location: { pathname: path, search: '', hash },
    history: { state: null, replaceState: (_s: unknown, _t: string, url?: string | URL | null) => void replaced.push(String(url)) },
    sessionStorage: { getItem: (k) => storage.get(k) ?? null, setItem: (k, v) => void storage.set(k, v) },
    fetch: (async (input: RequestInfo | URL, init?: RequestInit) => {
      const url = String(input);
      sent.push({ url, init: init ?? {} });
      return respond(url, init ?? {});
    }) as typeof fetch,
    setTimeout: (fn, ms) => timers.push({ fn, ms }),
    clearTimeout: () => undefined,
  };
  return { env, sent, storage, replaced, timers };
}

const json = (status: number, value: unknown) =>
  new Response(JSON.stringify(value), { status, headers: { 'Content-Type': 'application/json' } });

describe('window token', () => {
  it.each([
    { name: 'token in the fragment', hash: `#token=${TOKEN}`, stored: undefined, defined: true, replaced: ['/document-preview.html?documentId=d1'] },
    { name: 'token among other fragment parts', hash: `#view=x&token=${TOKEN}`, stored: undefined, defined: true, replaced: ['/document-preview.html?documentId=d1#view=x'] },
    { name: 'token kept from an earlier load', hash: '', stored: TOKEN, defined: true, replaced: [] },
    { name: 'no token: plain browser', hash: '', stored: undefined, defined: false, replaced: [] },
    { name: 'malformed token', hash: '#token=xyz', stored: undefined, defined: false, replaced: [] },
  ])('$name', ({ hash, stored, defined, replaced }) => {
    const t = environment(hash, () => json(200, null));
    t.env.location = { pathname: '/document-preview.html', search: '?documentId=d1', hash };
    if (stored) t.storage.set(TOKEN_STORAGE_KEY, stored);
    const shell = createShellBridge(t.env);
    expect(shell !== undefined).toBe(defined);
    expect(t.replaced).toEqual(replaced);
    if (defined) expect(t.storage.get(TOKEN_STORAGE_KEY)).toBe(TOKEN);
  });

  it.each([
    ['/', '', 'main'],
    ['/index.html', '?x=1', 'main'],
    ['/document-preview.html', '?documentId=%20abc%20', 'document-preview-abc'],
    ['/document-preview', '?documentId=d2&uiLanguage=en', 'document-preview-d2'],
    ['/document-preview.html', '', 'document-preview-'],
  ])('window label of %s%s is %s', (path, search, label) => {
    expect(windowLabelOf(path, search)).toBe(label);
  });
});

describe('invoke', () => {
  it('posts the JSON arguments with the token and resolves with the JSON result', async () => {
    const t = environment(`#token=${TOKEN}`, () => json(200, { ok: [1, 2] }));
    const shell = createShellBridge(t.env)!;
    await expect(shell.invoke('get_chat_session', { sessionId: 's 1' })).resolves.toEqual({ ok: [1, 2] });
    expect(t.sent[0].url).toBe('/ipc/get_chat_session');
    expect(t.sent[0].init.method).toBe('POST');
    expect(t.sent[0].init.headers).toMatchObject({ 'X-Halvet-Token': TOKEN, 'Content-Type': 'application/json' });
    expect(JSON.parse(String(t.sent[0].init.body))).toEqual({ sessionId: 's 1' });
  });

  it.each([
    { name: 'error text as a JSON string', response: () => json(400, 'E_SESSION_BUSY: session s1 is busy'), error: 'E_SESSION_BUSY: session s1 is busy' },
    { name: 'unknown command', response: () => json(404, 'Command nope not found'), error: 'Command nope not found' },
    { name: 'refused token', response: () => json(401, 'unauthorized'), error: 'unauthorized' },
    { name: 'body that is not JSON', response: () => new Response('bad gateway', { status: 502 }), error: 'bad gateway' },
    { name: 'empty body', response: () => new Response('', { status: 503 }), error: 'HTTP 503' },
  ])('rejects with the core error string: $name', async ({ response, error }) => {
    const t = environment(`#token=${TOKEN}`, response);
    await expect(createShellBridge(t.env)!.invoke('x')).rejects.toBe(error);
  });

  it('resolves null for an empty answer and sends {} when there are no arguments', async () => {
    const t = environment(`#token=${TOKEN}`, () => new Response('', { status: 200 }));
    await expect(createShellBridge(t.env)!.invoke('stop_chat')).resolves.toBeNull();
    expect(t.sent[0].init.body).toBe('{}');
  });

  it('sends bytes as a raw body', async () => {
    const t = environment(`#token=${TOKEN}`, () => json(200, 'ok'));
    const bytes = new Uint8Array([1, 2, 3]);
    await createShellBridge(t.env)!.invoke('upload', bytes);
    expect(t.sent[0].init.headers).toMatchObject({ 'Content-Type': 'application/octet-stream' });
    expect(t.sent[0].init.body).toBe(bytes);
  });

  it('turns a transport failure into a network error text', async () => {
    const t = environment(`#token=${TOKEN}`, () => {
      throw new TypeError('Failed to fetch');
    });
    await expect(createShellBridge(t.env)!.invoke('x')).rejects.toBe('Failed to connect to the Halvet core: Failed to fetch');
  });

  it('calls shell operations and the credential store under /shell', async () => {
    const t = environment(`#token=${TOKEN}`, (url) => json(200, url.endsWith('/get') ? 'secret' : null));
    const shell = createShellBridge(t.env)!;
    await shell.shell('shell', 'open', { path: 'https://example.com' });
    await expect(shell.credentials.get('auth_refresh_token')).resolves.toBe('secret');
    await shell.credentials.set('auth_access_key', 'k');
    expect(t.sent.map((s) => s.url)).toEqual(['/shell/shell/open', '/shell/credentials/get', '/shell/credentials/set']);
    expect(JSON.parse(String(t.sent[2].init.body))).toEqual({ name: 'auth_access_key', value: 'k' });
  });
});

describe('fetchScheme', () => {
  it('GETs a scheme address with the token and hands back the response whatever its status', async () => {
    const t = environment(`#token=${TOKEN}`, () => new Response('gone', { status: 404 }));
    const shell = createShellBridge(t.env)!;
    const signal = new AbortController().signal;
    const response = await shell.fetchScheme('/scheme/document-preview/d1/content?updatedAt=1', signal);
    expect(response.status).toBe(404);
    expect(t.sent[0].url).toBe('/scheme/document-preview/d1/content?updatedAt=1');
    expect(t.sent[0].init.method ?? 'GET').toBe('GET');
    expect(t.sent[0].init.headers).toMatchObject({ 'X-Halvet-Token': TOKEN });
    expect(t.sent[0].init.signal).toBe(signal);
  });

  it('refuses any other address without a request', async () => {
    const t = environment(`#token=${TOKEN}`, () => new Response('x'));
    await expect(createShellBridge(t.env)!.fetchScheme('/ipc/get_chat_session')).rejects.toThrow('Not a scheme address');
    expect(t.sent).toEqual([]);
  });
});

describe('event stream', () => {
  it('delivers named events with JSON payloads to their listeners only', async () => {
    const stream = streamBody();
    const t = environment(`#token=${TOKEN}`, () => new Response(stream.body, { status: 200 }));
    const shell = createShellBridge(t.env)!;
    const progress: unknown[] = [];
    const done: unknown[] = [];
    const pending = shell.listen('chat:progress', (e) => progress.push(e.payload));
    await shell.listen('chat:done', (e) => done.push(e.payload));
    await pending;
    // One stream for the page, with the token in the header.
    expect(t.sent).toHaveLength(1);
    expect(t.sent[0].url).toBe('/events');
    expect(t.sent[0].init.headers).toMatchObject({ 'X-Halvet-Token': TOKEN });

    stream.write(': connected\n\nevent: chat:progress\ndata: {"request_id":"r1",');
    stream.write('"progress":{"type":"text"}}\n\n: ping\n\nevent: chat:done\ndata: {"content":\ndata: "a"}\n\n');
    stream.write('event: other\ndata: 1\n\n');
    await vi.waitFor(() => expect(done).toHaveLength(1));
    expect(progress).toEqual([{ request_id: 'r1', progress: { type: 'text' } }]);
    expect(done).toEqual([{ content: 'a' }]);
  });

  it('stops delivering after unlisten and closes the stream with the last listener', async () => {
    const stream = streamBody();
    const t = environment(`#token=${TOKEN}`, () => new Response(stream.body, { status: 200 }));
    const shell = createShellBridge(t.env)!;
    const seen: unknown[] = [];
    const unlistenA = await shell.listen('e', (e) => seen.push(['a', e.payload]));
    const unlistenB = await shell.listen('e', (e) => seen.push(['b', e.payload]));
    stream.write('event: e\ndata: 1\n\n');
    await vi.waitFor(() => expect(seen).toHaveLength(2));
    unlistenA();
    stream.write('event: e\ndata: 2\n\n');
    await vi.waitFor(() => expect(seen).toHaveLength(3));
    expect(seen[2]).toEqual(['b', 2]);
    unlistenB();
    expect((t.sent[0].init.signal as AbortSignal).aborted).toBe(true);
  });

  it('reopens a dropped stream after the delay, resuming from the last event id', async () => {
    const first = streamBody();
    const second = streamBody();
    const bodies = [first, second];
    const t = environment(`#token=${TOKEN}`, () => new Response(bodies.shift()!.body, { status: 200 }));
    const shell = createShellBridge(t.env)!;
    const seen: unknown[] = [];
    await shell.listen('e', (e) => seen.push(e.payload));
    first.write('id: 7\nevent: e\ndata: "one"\n\n');
    first.end();
    await vi.waitFor(() => expect(t.timers).toHaveLength(1));
    expect(t.timers[0].ms).toBe(RECONNECT_DELAY_MS);
    t.timers[0].fn();
    await vi.waitFor(() => expect(t.sent).toHaveLength(2));
    expect(t.sent[1].init.headers).toMatchObject({ 'Last-Event-ID': '7' });
    second.write('event: e\ndata: "two"\n\n');
    await vi.waitFor(() => expect(seen).toEqual(['one', 'two']));
  });

  it('rejects the listeners of a refused stream and retries nothing without listeners', async () => {
    const t = environment(`#token=${TOKEN}`, () => json(401, 'unauthorized'));
    const shell = createShellBridge(t.env)!;
    await expect(shell.listen('e', () => undefined)).rejects.toBe('unauthorized');
    await flushPromises();
    expect(t.timers).toHaveLength(0);
  });

  it('keeps delivering when one handler throws', async () => {
    const stream = streamBody();
    const t = environment(`#token=${TOKEN}`, () => new Response(stream.body, { status: 200 }));
    const shell = createShellBridge(t.env)!;
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const seen: unknown[] = [];
    await shell.listen('e', () => {
      throw new Error('boom');
    });
    await shell.listen('e', (e) => seen.push(e.payload));
    stream.write('event: e\ndata: 1\n\nevent: e\ndata: 2\n\n');
    await vi.waitFor(() => expect(seen).toEqual([1, 2]));
  });
});

describe('SseReader', () => {
  it('reads events split anywhere, with CRLF, CR or LF line ends', () => {
    const text = 'event: a\r\ndata: x\r\n\r\n:comment\rid: 3\revent: b\rdata:y\rdata:  z\r\revent: c\n\ndata\n\n';
    for (let size = 1; size <= text.length; size += 5) {
      const seen: SseMessage[] = [];
      const reader = new SseReader((m) => seen.push(m));
      for (let i = 0; i < text.length; i += size) reader.push(text.slice(i, i + size));
      expect(seen).toEqual([
        { event: 'a', data: 'x' },
        { event: 'b', data: 'y\n z', id: '3' },
        { event: 'message', data: '' },
      ]);
      expect(reader.lastEventId).toBe('3');
    }
  });
});

/** Page effects that record what the bridge did to the page. */
function recordingPage(opens: (url: string, target: string) => unknown = () => ({})) {
  const did: unknown[] = [];
  const listeners = new Map<string, (e: Event) => void>();
  const page: PageEffects = {
    open: (url, target, features) => {
      did.push(['open', url, target, features]);
      return opens(url, target);
    },
    focus: () => did.push(['focus']),
    close: () => did.push(['close']),
    reload: () => did.push(['reload']),
    setFullscreen: (on) => did.push(['fullscreen', on]),
    dragTarget: { addEventListener: (type: string, fn: EventListenerOrEventListenerObject) => listeners.set(type, fn as (e: Event) => void) },
  };
  return { page, did, listeners };
}

describe('stream control events', () => {
  it('a superseded page stops reconnecting; a resync reloads the page', async () => {
    const stream = streamBody();
    const t = environment(`#token=${TOKEN}`, () => new Response(stream.body, { status: 200 }));
    const { page, did } = recordingPage();
    t.env.page = page;
    const shell = createShellBridge(t.env)!;
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    await shell.listen('e', () => undefined);
    expect(t.sent[0].init.headers).toMatchObject({ [PAGE_STREAM_HEADER]: '1' });
    stream.write('event: resync\ndata: null\n\n');
    await vi.waitFor(() => expect(did).toEqual([['reload']]));
    stream.write('event: superseded\ndata: null\n\n');
    stream.end();
    await flushPromises();
    await flushPromises();
    expect(t.timers).toHaveLength(0);
    expect(t.sent).toHaveLength(1);
  });

  it('the main page opens a window the core opened, and asks the core when the tab is blocked', async () => {
    const stream = streamBody();
    const t = environment(`#token=${TOKEN}`, (url) => (url === '/events' ? new Response(stream.body, { status: 200 }) : json(200, null)));
    const { page, did } = recordingPage((_url, target) => (target === 'document-preview-b' ? null : {}));
    t.env.page = page;
    const shell = createShellBridge(t.env)!;
    await shell.listen('e', () => undefined);
    stream.write('event: shell://open-window\ndata: {"label":"document-preview-a","url":"http://127.0.0.1:1/document-preview.html#token=x"}\n\n');
    stream.write('event: shell://open-window\ndata: {"label":"document-preview-b","url":"http://127.0.0.1:1/b"}\n\n');
    stream.write('event: shell://focus\ndata: null\n\n');
    await vi.waitFor(() => expect(t.sent).toHaveLength(2));
    expect(did).toEqual([
      ['open', 'http://127.0.0.1:1/document-preview.html#token=x', 'document-preview-a', undefined],
      ['open', 'http://127.0.0.1:1/b', 'document-preview-b', undefined],
      ['focus'],
    ]);
    expect(t.sent[1].url).toBe('/shell/window/show');
    expect(JSON.parse(String(t.sent[1].init.body))).toEqual({ label: 'document-preview-b', external: true });
  });
});

describe('page effects of shell operations', () => {
  it.each([
    { name: 'open: a tab without opener', op: ['shell', 'open'], answer: { path: 'https://a.example/', opened: false }, blocked: false,
      did: [['open', 'https://a.example/', '_blank', 'noopener,noreferrer']], calls: 1 },
    { name: 'open blocked: the system handler', op: ['shell', 'open'], answer: { path: 'https://a.example/', opened: false }, blocked: true,
      did: [['open', 'https://a.example/', '_blank', 'noopener,noreferrer']], calls: 2 },
    { name: 'maximize: full screen', op: ['window', 'toggle_maximize'], answer: { maximized: true }, blocked: false, did: [['fullscreen', true]], calls: 1 },
    { name: 'unmaximize', op: ['window', 'unmaximize'], answer: { maximized: false }, blocked: false, did: [['fullscreen', false]], calls: 1 },
    { name: 'focus', op: ['window', 'set_focus'], answer: { focus: true }, blocked: false, did: [['focus']], calls: 1 },
    { name: 'close', op: ['window', 'close'], answer: { close: true }, blocked: false, did: [['close']], calls: 1 },
    { name: 'a query has no effect', op: ['window', 'is_maximized'], answer: true, blocked: false, did: [], calls: 1 },
  ])('$name', async ({ op, answer, blocked, did, calls }) => {
    const t = environment(`#token=${TOKEN}`, () => json(200, answer));
    const rec = recordingPage(() => (blocked ? null : {}));
    t.env.page = rec.page;
    const shell = createShellBridge(t.env)!;
    await expect(shell.shell(op[0], op[1], { path: 'https://a.example/' })).resolves.toEqual(answer);
    expect(rec.did).toEqual(did);
    expect(t.sent).toHaveLength(calls);
    if (calls === 2) expect(JSON.parse(String(t.sent[1].init.body))).toEqual({ path: 'https://a.example/', external: true });
  });
});

describe('file drops', () => {
  it('stages every dropped file and sends one drop event with all paths, skipping folders', async () => {
    const t = environment(`#token=${TOKEN}`, (url) => json(200, { path: `/drops/x/${decodeURIComponent(url.split('name=')[1])}` }));
    const rec = recordingPage();
    t.env.page = rec.page;
    const shell = createShellBridge(t.env)!;
    const seen: unknown[] = [];
    shell.onDragDrop((e) => seen.push([e.type, e.paths]));
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const files = [new File(['a'], 'a b.txt'), new File([''], 'folder'), new File(['c'], 'c.pdf')];
    const prevented: string[] = [];
    const dragEvent = (type: string) =>
      ({
        type,
        clientX: 1,
        clientY: 2,
        relatedTarget: null,
        preventDefault: () => prevented.push(`${type}:default`),
        stopPropagation: () => prevented.push(`${type}:propagation`),
        dataTransfer: {
          types: ['Files'],
          files,
          items: files.map((f) => ({ webkitGetAsEntry: () => ({ isDirectory: f.name === 'folder' }) })),
          dropEffect: 'none',
        },
      }) as unknown as Event;
    for (const type of ['dragenter', 'dragover', 'dragleave', 'drop']) rec.listeners.get(type)!(dragEvent(type));
    await vi.waitFor(() => expect(seen).toHaveLength(4));
    expect(seen).toEqual([
      ['enter', []],
      ['over', []],
      ['leave', []],
      ['drop', ['/drops/x/a b.txt', '/drops/x/c.pdf']],
    ]);
    expect(prevented).toEqual(['dragover:default', 'drop:default', 'drop:propagation']);
    expect(t.sent.map((s) => s.url)).toEqual(['/shell/drop?name=a%20b.txt', '/shell/drop?name=c.pdf']);
    expect(t.sent[0].init.headers).toMatchObject({ 'Content-Type': 'application/octet-stream' });
  });

  it('watches drags only on the main window', () => {
    const t = environment(`#token=${TOKEN}`, () => json(200, null), '/document-preview.html');
    const rec = recordingPage();
    t.env.page = rec.page;
    createShellBridge(t.env);
    expect(rec.listeners.size).toBe(0);
  });
});
