// What an opened workspace drawer shows. The MCP servers drawer is built (outputs and memory
// have chunks of their own); the skills drawer asks the core for its list, and shows the core's
// refusal as it stands or, when the core answers, that its view is not in this build yet.
import { useEffect, useState } from 'react';
import { listSkills } from '../app/clients/skills';
import type { DrawerKey } from '../app/root/layout';
import { describeError } from '../shared/errors';
import { pickText3, type UiLanguage } from '../shared/language';
import { McpDrawer } from './McpDrawer';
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
export type ProbedDrawerKey = Exclude<DrawerKey, 'mcp' | 'automation' | 'outputs' | 'memory'>;

/** The list each unbuilt drawer loads first. */
export const DRAWER_PROBES: Record<ProbedDrawerKey, (uiLanguage: UiLanguage) => Promise<unknown>> = {
  skills: () => listSkills(),
};

export default function DrawerSlot(props: DrawerSlotProps) {
  if (props.drawer === 'mcp') return <McpDrawer uiLanguage={props.uiLanguage} open={props.open} onClose={props.onClose} onChanged={props.onChanged} onAskAgent={props.onAskAgent} />;
  if (props.drawer === 'skills') return <ProbedDrawer {...props} drawer={props.drawer} />;
  return null;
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
