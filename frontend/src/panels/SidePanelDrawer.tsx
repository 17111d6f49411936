// The right-hand drawer the source and tool result panels open in: a blurred backdrop that
// keeps wheel events from scrolling the page beneath, and a paper rounded on its open side.
import Drawer from '@mui/material/Drawer';
import type { CSSProperties, ReactNode } from 'react';

export interface SidePanelDrawerProps {
  onClose: () => void;
  /** The paper's own style (width, accents), added to the shared corners. */
  paperStyle: CSSProperties;
  children: ReactNode;
}

export function SidePanelDrawer({ onClose, paperStyle, children }: SidePanelDrawerProps) {
  return (
    <Drawer
      anchor="right"
      open
      onClose={onClose}
      transitionDuration={{ enter: 300, exit: 200 }}
      slotProps={{
        backdrop: { style: { background: 'rgba(0, 0, 0, 0.3)', backdropFilter: 'blur(2px)' }, onWheel: (e) => e.stopPropagation() },
        paper: { style: { borderTopLeftRadius: 12, borderBottomLeftRadius: 12, ...paperStyle } },
      }}
    >
      {children}
    </Drawer>
  );
}
