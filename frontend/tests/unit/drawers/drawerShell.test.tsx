import { fireEvent, render } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { SidebarDrawerShell } from '../../../src/drawers/SidebarDrawerShell';

describe('drawer shell', () => {
  it.each<[string, boolean, string | null, number]>([
    ['Escape closes an open drawer', true, null, 1],
    ['Escape leaves a closed drawer alone', false, null, 0],
    ['a dialog above the drawer takes Escape first', true, 'dialog', 0],
    ['a menu above the drawer takes Escape first', true, 'menu', 0],
  ])('%s', (_name, open, above, closes) => {
    const onClose = vi.fn();
    render(
      <SidebarDrawerShell open={open} title="Skills" onClose={onClose} closeLabel="Close">
        {above ? <div role={above}>inner</div> : <p>body</p>}
      </SidebarDrawerShell>,
    );
    fireEvent.keyDown(document.body, { key: 'Escape' });
    fireEvent.keyDown(document.body, { key: 'Enter' });
    expect(onClose).toHaveBeenCalledTimes(closes);
  });
});
