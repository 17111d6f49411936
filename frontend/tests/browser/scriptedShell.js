// An in-page stand-in for the desktop shell, installed before the page's own scripts: it
// answers the chat commands from memory and plays one scripted turn (streamed text, a tool
// call, then an approval request) when a turn starts, unless the page defines
// `window.__halvetScriptedTurn(requestId, emit)` to play it. Used to draw the main views
// without the program.
(() => {
  const listeners = new Map();
  const sessions = new Map();
  const emit = (event, payload) => {
    for (const handler of [...(listeners.get(event) ?? [])]) handler({ event, payload });
  };
  const later = (ms, fn) => setTimeout(fn, ms);
  let turn = null;
  const answers = {
    list_chat_sessions: () => [...sessions.values()].map((s) => ({ id: s.id, title: s.title, createdAt: s.createdAt, updatedAt: s.updatedAt, messageCount: s.messages.length, starred: false })),
    reconcile_chat_sessions: () => answers.list_chat_sessions(),
    get_chat_session: ({ sessionId }) => sessions.get(sessionId) ?? null,
    save_chat_session: ({ request }) => {
      sessions.set(request.session.id, request.session);
      return null;
    },
    get_running_requests: () => [],
    scheduler_list_pending_triggers: () => [],
    take_pending_deep_link_urls: () => [],
    get_app_paths: () => ({ max_concurrent_tasks: 3 }),
    get_user_preferences: () => ({ user_name: 'Ana', ui_language: 'en' }),
    get_telemetry_device_id: () => 'device-screens',
    get_current_auth_env: () => 'us',
    get_session_workspace_path: ({ sessionId }) => `/home/ana/.halvet/sessions/${sessionId}`,
    skill_list: () => ({ skills: [], summary: { total: 3, active_count: 2, disabled_count: 1 } }),
    sidebar_list_mcp_tools: () => ({ tools: [] }),
    generate_chat_session_title: () => ({ title: 'Solid-state electrolytes' }),
    start_chat: ({ request }) => {
      // A page script may play the turn itself (the streaming benchmark does).
      if (typeof window.__halvetScriptedTurn === 'function') {
        window.__halvetScriptedTurn(request.request_id, emit);
        return null;
      }
      turn = request.request_id;
      const id = turn;
      const words = 'Sulfide and oxide electrolytes dominate the **prior art**. Key families follow.'.split(' ');
      words.forEach((w, i) => later(60 + i * 40, () => emit('chat:progress', { request_id: id, progress: { type: 'text_delta', text: `${i ? ' ' : ''}${w}`, timestamp: Date.now(), step: 1 } })));
      const t = 60 + words.length * 40;
      later(t + 50, () => emit('chat:progress', { request_id: id, progress: { type: 'tool', toolName: 'exec', toolCallId: 'call-1', status: 'executing', args: { command: 'ls -la' }, timestamp: Date.now(), step: 2 } }));
      later(t + 120, () =>
        emit('chat:approval_required', {
          request_id: id,
          tool_call_id: 'call-1',
          question: 'Run ls -la?',
          proposal: { runtime_scope: 'workspace_process', command_preview: 'ls -la', cwd_path: '/home/ana/projects/battery', operation_class: 'local_repeatable_process' },
          remember_option: { family: 'local_code_execution' },
        }),
      );
      return null;
    },
  };
  const shell = {
    invoke: async (name, args) => {
      const handler = answers[name];
      if (!handler) throw `COMMAND_NOT_AVAILABLE: ${name}`;
      return handler(args ?? {});
    },
    listen: async (event, handler) => {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(handler);
      return () => listeners.get(event).delete(handler);
    },
    shell: async (module) => {
      if (module === 'global-shortcut') throw 'global shortcuts are unavailable on Linux';
      return null;
    },
    currentWindow: { label: 'main' },
    os: { platform: 'linux' },
    credentials: {
      get: async (name) => (name === 'auth_lumetra_api_key' ? 'sk-screens' : null),
      set: async () => undefined,
      remove: async () => undefined,
    },
    onDragDrop: () => () => undefined,
    stageFiles: async (files) => files.map((f) => `/home/ana/.halvet/drops/${f.name}`),
  };
  Object.defineProperty(window, '__HALVET_SHELL__', { value: shell, configurable: false, writable: false });
})();
