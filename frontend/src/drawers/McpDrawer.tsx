// The MCP servers drawer: the servers in their sections, with refresh, enable/disable and
// delete, and the install view.
import { useCallback, useEffect, useRef, useState } from 'react';
import { ConfirmDialog } from '../app/common/ConfirmDialog';
import { deleteMcpServer, listMcpServers, refreshMcpServers, setMcpServerEnabled, type McpServerItem } from '../app/clients/mcp';
import { pickText3, type UiLanguage } from '../shared/language';
import { mcpServerWaitsForSignIn } from '../app/clients/controlPlane';
import { McpInstallView } from './McpInstallView';
import { mcpActionError, mcpDescription, mcpErrorText, mcpLastChecked, mcpMetaText, mcpSections, mcpStatusText, mcpTransportText } from './mcpCards';
import { SidebarDrawerShell, SidebarToggle } from './SidebarDrawerShell';

export const ASK_AGENT_INSTALL_PROMPT =
  'Help me install an MCP. I may provide a URL, command, or doc snippet. Please determine whether it should use Streamable HTTP or STDIO and produce a working config.';

export interface SidebarMcpDrawerProps {
  uiLanguage: UiLanguage;
  open: boolean;
  onClose: () => void;
  onChanged?: () => void;
  onAskAgent?: (prompt: string) => void;
  /** Neither signed in nor holding the maker's API key: built-in servers wait for a sign-in. */
  makerSignedOut?: boolean;
}

export function SidebarMcpDrawer({ uiLanguage, open, onClose, onChanged, onAskAgent, makerSignedOut = false }: SidebarMcpDrawerProps) {
  const [view, setView] = useState<'list' | 'install'>('list');
  const [servers, setServers] = useState<McpServerItem[]>([]);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState('');
  const [deleteTarget, setDeleteTarget] = useState<McpServerItem | null>(null);
  const [deleteError, setDeleteError] = useState('');
  const [deleting, setDeleting] = useState<string | null>(null);
  const alive = useRef(true);
  useEffect(
    () => () => {
      alive.current = false;
    },
    [],
  );

  const load = useCallback(
    async (fetch: () => Promise<{ servers: McpServerItem[] }>, fallback: string, after?: () => void) => {
      setLoading(true);
      setError('');
      try {
        const answer = await fetch();
        if (!alive.current) return;
        setServers(answer.servers);
        after?.();
      } catch (failure) {
        if (alive.current) setError(mcpActionError(failure, uiLanguage, fallback));
      } finally {
        if (alive.current) setLoading(false);
      }
    },
    [uiLanguage],
  );

  useEffect(() => {
    if (open) {
      void load(listMcpServers, pickText3(uiLanguage, '加载 MCP 服务器失败。', 'Failed to load MCP servers.', 'MCP サーバーを読み込めませんでした。'));
      return;
    }
    setView('list');
    setError('');
    setDeleteTarget(null);
    setDeleteError('');
    setDeleting(null);
  }, [open, load]);

  // The switch moves at once and is held while the core works; a refusal moves it back and
  // shows the core's text on the card.
  const [switching, setSwitching] = useState<{ name: string; enabled: boolean } | null>(null);
  const [switchError, setSwitchError] = useState<{ name: string; text: string } | null>(null);
  const toggle = async (server: McpServerItem) => {
    if (switching) return;
    setSwitching({ name: server.name, enabled: !server.enabled });
    setSwitchError(null);
    try {
      const updated = await setMcpServerEnabled(server.name, !server.enabled);
      if (!alive.current) return;
      setServers((list) => list.map((s) => (s.name === server.name ? updated : s)));
      onChanged?.();
    } catch (failure) {
      if (alive.current) setSwitchError({ name: server.name, text: mcpActionError(failure, uiLanguage, pickText3(uiLanguage, '更新 MCP 状态失败。', 'Failed to update MCP status.', 'MCP の状態を更新できませんでした。')) });
    } finally {
      if (alive.current) setSwitching(null);
    }
  };

  const confirmDelete = async () => {
    if (!deleteTarget) return;
    setDeleting(deleteTarget.name);
    setDeleteError('');
    try {
      await deleteMcpServer(deleteTarget.name);
      if (!alive.current) return;
      setDeleteTarget(null);
      onChanged?.();
      await load(listMcpServers, pickText3(uiLanguage, '加载 MCP 服务器失败。', 'Failed to load MCP servers.', 'MCP サーバーを読み込めませんでした。'));
    } catch (failure) {
      if (alive.current) setDeleteError(mcpActionError(failure, uiLanguage, pickText3(uiLanguage, '删除 MCP 服务器失败。', 'Failed to delete MCP server.', 'MCP サーバーを削除できませんでした。')));
    } finally {
      if (alive.current) setDeleting(null);
    }
  };

  const enabled = servers.filter((s) => s.enabled && !mcpServerWaitsForSignIn(s, makerSignedOut)).length;
  const t = (zh: string, en: string, ja: string) => pickText3(uiLanguage, zh, en, ja);
  const subtitle = view === 'install' ? t('配置会在保存前实时校验。', 'The config is validated live before it is saved.', '設定は保存前にその場で検証されます。') : loading && servers.length === 0 ? t('加载中...', 'Loading...', '読み込み中...') : `${t('已启用', 'Enabled', '有効')} ${enabled}/${servers.length}`;

  return (
    <SidebarDrawerShell open={open} title={view === 'install' ? t('安装 MCP 服务器', 'Install MCP Server', 'MCP サーバーをインストール') : 'MCPs'} subtitle={subtitle} onClose={onClose} closeLabel={t('关闭', 'Close', '閉じる')}>
      <div className="flex h-full flex-col gap-3 overflow-y-auto p-4 text-sm">
        {view === 'install' ? (
          <McpInstallView
            uiLanguage={uiLanguage}
            onAskAgent={onAskAgent}
            onBack={() => (setView('list'), setError(''))}
            onInstalled={() => {
              setView('list');
              void load(listMcpServers, pickText3(uiLanguage, '加载 MCP 服务器失败。', 'Failed to load MCP servers.', 'MCP サーバーを読み込めませんでした。'), onChanged);
            }}
          />
        ) : (
          <>
            <div className="flex flex-wrap items-center gap-2">
              <span className="flex-1" style={{ color: 'var(--surface-text-muted)' }}>
                {t('更改将用于之后的请求；安装时会校验 initialize 和 tools/list。', 'Changes apply to subsequent requests; install validates initialize and tools/list.', '変更は以降のリクエストに適用されます。インストール時に initialize と tools/list を検証します。')}
              </span>
              <button type="button" className="rounded border px-2 py-1" onClick={() => setView('install')}>
                {t('安装', 'Install', 'インストール')}
              </button>
              <button type="button" className="rounded border px-2 py-1" disabled={loading} onClick={() => void load(refreshMcpServers, pickText3(uiLanguage, '刷新 MCP 服务器失败。', 'Failed to refresh MCP servers.', 'MCP サーバーを更新できませんでした。'), onChanged)}>
                {t('刷新', 'Refresh', '更新')}
              </button>
            </div>
            {onAskAgent ? (
              <div className="flex items-center gap-2 rounded border p-2" style={{ borderColor: 'var(--surface-border)' }}>
                <span className="flex-1">
                  {t('也可以在对话中粘贴 URL、命令或文档片段，让助手选择传输方式、补全配置并校验。', 'You can also paste a URL, command, or doc snippet in chat, and let the Agent choose the transport, complete the config, and validate it.', 'チャットに URL、コマンド、ドキュメントの一部を貼り付けて、アシスタントに通信方式の選択、設定の補完、検証を任せることもできます。')}
                </span>
                <button type="button" className="rounded border px-2 py-1" onClick={() => onAskAgent(ASK_AGENT_INSTALL_PROMPT)}>
                  {t('询问助手', 'Ask Agent', 'アシスタントに頼む')}
                </button>
              </div>
            ) : null}
            {error ? (
              <p role="alert" className="m-0" style={{ color: 'var(--error-text)' }}>
                {error}
              </p>
            ) : null}
            {!loading && servers.length === 0 && !error ? <p className="m-0">{t('没有 MCP 服务器', 'No MCP servers', 'MCP サーバーはありません')}</p> : null}
            {mcpSections(servers, uiLanguage).map((section) => (
              <section key={section.group} aria-label={section.title}>
                <h3 className="m-0 mb-2 text-xs font-semibold uppercase" style={{ color: 'var(--surface-text-muted)' }}>
                  {section.title} ({section.servers.length})
                </h3>
                <div className="grid grid-cols-1 gap-2 sm:grid-cols-2">
                  {section.servers.map((server) => (
                    <ServerCard
                      key={server.name}
                      server={server}
                      uiLanguage={uiLanguage}
                      waitsForSignIn={mcpServerWaitsForSignIn(server, makerSignedOut)}
                      loading={loading || switching !== null}
                      shownEnabled={switching?.name === server.name ? switching.enabled : server.enabled}
                      switchError={switchError?.name === server.name ? switchError.text : ''}
                      onToggle={() => void toggle(server)}
                      onDelete={() => (setDeleteTarget(server), setDeleteError(''))}
                    />
                  ))}
                </div>
              </section>
            ))}
          </>
        )}
      </div>
      <ConfirmDialog
        open={deleteTarget !== null}
        title={t('删除工具', 'Delete Tool', 'ツールを削除')}
        message={t(
          `删除 MCP 服务器“${deleteTarget?.name ?? ''}”后，它将从工具列表中移除，之后的对话不能再调用它的工具。`,
          `After deleting MCP server "${deleteTarget?.name ?? ''}", it will be removed from the tools list and future chats can no longer call its tools.`,
          `MCP サーバー「${deleteTarget?.name ?? ''}」を削除すると、ツール一覧から消え、以降のチャットではそのツールを呼び出せなくなります。`,
        )}
        cancelLabel={t('取消', 'Cancel', 'キャンセル')}
        confirmLabel={t('删除', 'Delete', '削除')}
        closeLabel={t('关闭', 'Close', '閉じる')}
        loading={deleting !== null && deleting === deleteTarget?.name}
        error={deleteError || null}
        onClose={() => setDeleteTarget(null)}
        onConfirm={() => void confirmDelete()}
      />
    </SidebarDrawerShell>
  );
}

function ServerCard({ server, uiLanguage, waitsForSignIn, loading, shownEnabled, switchError, onToggle, onDelete }: { server: McpServerItem; uiLanguage: UiLanguage; waitsForSignIn: boolean; loading: boolean; shownEnabled: boolean; switchError: string; onToggle: () => void; onDelete: () => void }) {
  const description = mcpDescription(server, uiLanguage);
  const checked = waitsForSignIn ? null : mcpLastChecked(server.last_checked_at, uiLanguage);
  const lastError = server.last_error && !waitsForSignIn ? mcpErrorText(server.last_error, uiLanguage) : '';
  return (
    <article className="flex gap-2 rounded border p-3" style={{ borderColor: 'var(--surface-border)' }} data-mcp-server={server.name}>
      <div className="min-w-0 flex-1">
        <div className="flex items-center gap-2">
          <span className="truncate font-medium" title={server.name}>
            {server.name}
          </span>
          <span className="shrink-0 rounded-full border px-2 text-xs">{mcpTransportText(server, uiLanguage)}</span>
        </div>
        <div className="text-xs" style={{ color: 'var(--surface-text-muted)' }}>
          {mcpMetaText(server, uiLanguage)}
        </div>
        <div className="truncate text-xs" title={description.title}>
          {description.text}
        </div>
        <div className="text-xs" data-testid="mcp-server-status">
          {waitsForSignIn ? pickText3(uiLanguage, '登录后可用', 'Sign in to use', 'サインインすると使えます') : mcpStatusText(server.status, uiLanguage)}
        </div>
        {checked ? <div className="text-xs" style={{ color: 'var(--surface-text-muted)' }}>{checked}</div> : null}
        {lastError ? (
          <div className="line-clamp-2 text-xs" style={{ color: 'var(--error-text)' }}>
            {lastError}
          </div>
        ) : null}
        {switchError ? (
          <div role="alert" className="text-xs" style={{ color: 'var(--error-text)' }}>
            {switchError}
          </div>
        ) : null}
      </div>
      <div className="flex shrink-0 flex-col items-end gap-2">
        {server.can_delete ? (
          <button type="button" className="rounded border px-2 py-0.5 text-xs" disabled={loading} onClick={onDelete}>
            {pickText3(uiLanguage, '删除', 'Delete', '削除')}
          </button>
        ) : null}
        <SidebarToggle checked={shownEnabled} disabled={loading} onChange={onToggle} ariaLabel={server.name} />
      </div>
    </article>
  );
}

export default SidebarMcpDrawer;
