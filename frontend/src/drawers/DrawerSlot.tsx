// What an opened workspace drawer shows. The skills and MCP servers drawers are mounted on
// their own; each other drawer
// asks the core for its list, and shows the core's refusal as it stands (a command this build
// does not offer yet) or, when the core answers, that its view is not in this build yet.
import { useEffect, useState } from 'react';
import { listMemoryItems } from '../app/clients/memory';
import type { DrawerKey } from '../app/root/layout';
import { invokeCommand } from '../shared/commands';
import { describeError } from '../shared/errors';
import { pickText3, type UiLanguage } from '../shared/language';
import { SidebarDrawerShell } from './SidebarDrawerShell';

export interface DrawerSlotProps {
  drawer: DrawerKey;
  title: string;
  open: boolean;
  uiLanguage: UiLanguage;
  onClose: () => void;
  onChanged?: () => void;
  onAskAgent?: (prompt: string) => void;
}

/** The drawers without a view of their own yet (automations open the scheduler panel). */
export type ProbedDrawerKey = Exclude<DrawerKey, 'mcp' | 'automation' | 'skills'>;

/** The list each unbuilt drawer loads first. */
export const DRAWER_PROBES: Record<ProbedDrawerKey, (uiLanguage: UiLanguage) => Promise<unknown>> = {
  memory: (uiLanguage) => listMemoryItems(uiLanguage),
  outputs: () => invokeCommand('list_session_output_files', { force: false }),
};

export default function DrawerSlot(props: DrawerSlotProps) {
  if (props.drawer === 'automation' || props.drawer === 'skills' || props.drawer === 'mcp') return null;
  return <ProbedDrawer {...props} drawer={props.drawer} />;
}

type Probe = { state: 'loading' } | { state: 'answered' } | { state: 'refused'; text: string };

function ProbedDrawer({ drawer, title, open, uiLanguage, onClose }: DrawerSlotProps & { drawer: ProbedDrawerKey }) {
  const [probe, setProbe] = useState<Probe>({ state: 'loading' });
  useEffect(() => {
    if (!open) return;
    let alive = true;
    setProbe({ state: 'loading' });
    DRAWER_PROBES[drawer](uiLanguage).then(
      () => alive && setProbe({ state: 'answered' }),
      (error) => alive && setProbe({ state: 'refused', text: describeError(error, uiLanguage) }),
    );
    return () => {
      alive = false;
    };
  }, [drawer, open, uiLanguage]);
  const notYet = pickText3(uiLanguage, '此版本暂不可用：', 'Not available in this build yet: ', 'このビルドではまだ利用できません: ');
  const loading = pickText3(uiLanguage, '加载中...', 'Loading...', '読み込み中...');
  return (
    <SidebarDrawerShell open={open} title={title} onClose={onClose}>
      <p role="status" className="m-0 p-4 text-sm" style={{ color: probe.state === 'refused' ? 'var(--error-text)' : 'var(--surface-text-muted)' }}>
        {probe.state === 'loading' ? loading : probe.state === 'refused' ? probe.text : notYet + title}
      </p>
    </SidebarDrawerShell>
  );
}
