import { describe, expect, it } from 'vitest';
import { isSymbolFont, mapSymbolCodes, replaceDocxSymbolCodes } from '../../../src/preview/renderers/docxSymbols';

describe('symbol codes', () => {
  it.each([
    ['\uF0B7', '•'],
    ['\uF0A7', '▪'],
    ['\uF0D8', '➢'],
    ['\uF0FC', '✓'],
    ['\uF076', '❖'],
    ['\uF06E', '■'],
    ['\uF020', '•'],
    ['\uF0FF', '•'],
    ['\uF0B7\t', '•\t'],
    ['a\uF0A7b\uF0FC', 'a▪b✓'],
    ['\uF100 \uE000 • x', '\uF100 \uE000 • x'],
  ])('%j reads %j', (code, text) => {
    expect(mapSymbolCodes(code)).toBe(text);
  });

  it.each([
    ['Symbol', true],
    ['"Symbol"', true],
    ["'Wingdings', serif", true],
    ['wingdings 2', true],
    ['Webdings', true],
    ['Arial, Symbol', false],
    ['SymbolPro', false],
    ['', false],
  ])('%j is a symbol font: %s', (font, symbol) => {
    expect(isSymbolFont(font)).toBe(symbol);
  });
});

describe('the rendered document', () => {
  it('gives numbering rules and symbol runs their characters without the symbol font', () => {
    const styles = document.createElement('div');
    const body = document.createElement('div');
    document.body.append(styles, body);
    const style = document.createElement('style');
    style.textContent =
      'p.docx-num-1-0:before { content: "\uF0B7\\9"; counter-increment: docx-num-1-0; font-family: Symbol; }\n' +
      'p.docx-num-2-0:before { content: "\uF0A7"; font-family: Arial; }\n' +
      'p.docx-num-3-0:before { content: "counter(docx-num-3-0, decimal)."; font-family: Symbol; }';
    styles.append(style);
    body.innerHTML =
      '<p><span style="font-family: Wingdings">\uF0FC</span><span style="font-family: Arial">\uF0B7</span>' +
      '<span style="font-family: Symbol">plain</span></p>';

    replaceDocxSymbolCodes(styles, body);

    const rules = Array.from(style.sheet!.cssRules) as CSSStyleRule[];
    expect(rules[0].style.getPropertyValue('content')).toContain('•');
    expect(rules[0].style.getPropertyValue('content')).not.toMatch(/[\uF000-\uF0FF]/);
    expect(rules[0].style.getPropertyValue('font-family')).toBe('');
    expect(rules[1].style.getPropertyValue('content')).toContain('▪');
    expect(rules[1].style.getPropertyValue('font-family')).toBe('Arial');
    expect(rules[2].style.getPropertyValue('font-family')).toBe('Symbol');
    const spans = body.querySelectorAll('span');
    expect(spans[0].textContent).toBe('✓');
    expect(spans[0].style.fontFamily).toBe('');
    // Text outside the symbol fonts, and symbol-font text without codes, stay as written.
    expect(spans[1].textContent).toBe('\uF0B7');
    expect(spans[2].style.fontFamily).toBe('Symbol');
    styles.remove();
    body.remove();
  });
});
