// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { formatShortcut, shortcutFromKeyEvent } from '../../../src/app/prefs/preferences';

const key = (code: string, keyValue: string, mods: Partial<Record<'metaKey' | 'ctrlKey' | 'altKey' | 'shiftKey', boolean>> = {}) => ({
  metaKey: false, ctrlKey: false, altKey: false, shiftKey: false, code, key: keyValue, ...mods,
});

describe('shortcut text', () => {
  it.each([
    ['Ctrl+Shift+K', key('KeyK', 'K', { ctrlKey: true, shiftKey: true }), 'Ctrl+Shift+K'],
    ['Shift alone', key('ShiftLeft', 'Shift', { shiftKey: true }), null],
    ['K alone', key('KeyK', 'k'), null],
    ['all modifiers in order', key('Digit7', '&', { shiftKey: true, altKey: true, ctrlKey: true, metaKey: true }), 'Cmd+Ctrl+Alt+Shift+7'],
    ['an arrow', key('ArrowUp', 'ArrowUp', { altKey: true }), 'Alt+Up'],
    ['Space stays', key('Space', ' ', { ctrlKey: true }), 'Ctrl+Space'],
    ['another key by its value', key('F5', 'f5', { ctrlKey: true }), 'Ctrl+F5'],
  ])('%s', (_name, event, expected) => {
    expect(shortcutFromKeyEvent(event)).toBe(expected);
  });

  it.each([
    ['Ctrl+Shift+K', false, 'Ctrl ⇧ K'],
    ['Cmd+Alt+K', false, 'Win Alt K'],
    ['Cmd+Ctrl+Alt+Shift+K', true, '⌘ ⌃ ⌥ ⇧ K'],
    ['', false, ''],
  ])('%j on mac=%s shows %j', (shortcut, mac, shown) => {
    expect(formatShortcut(shortcut, mac)).toBe(shown);
  });
});
