// Word writes bullets and symbols in the private-use codes of its symbol fonts (U+F0B7 in
// Symbol for "List Bullet"). The page has none of those fonts, so the engine's output would
// draw boxes: the codes become their Unicode characters and the symbol font is dropped.

/** The private-use codes Word's bullets use most, as Unicode; any other U+F0xx is a bullet. */
export const SYMBOL_CODE_CHARACTERS: Readonly<Record<number, string>> = {
  0xf0b7: '•',
  0xf0a7: '▪',
  0xf0d8: '➢',
  0xf0fc: '✓',
  0xf076: '❖',
  0xf06e: '■',
};
const OTHER_SYMBOL_CODE = '•';
const PRIVATE_USE_SYMBOL = /[\uF000-\uF0FF]/g;
const SYMBOL_FONTS = /^(symbol|wingdings( [23])?|webdings)$/i;

/** `text` with every U+F0xx code replaced by its Unicode character. */
export function mapSymbolCodes(text: string): string {
  return text.replace(PRIVATE_USE_SYMBOL, (c) => SYMBOL_CODE_CHARACTERS[c.charCodeAt(0)] ?? OTHER_SYMBOL_CODE);
}

export function hasSymbolCodes(text: string): boolean {
  return /[\uF000-\uF0FF]/.test(text);
}

/** Whether a CSS font-family value names one of Word's symbol fonts first. */
export function isSymbolFont(fontFamily: string): boolean {
  const first = fontFamily.split(',')[0]?.trim().replace(/^["']|["']$/g, '') ?? '';
  return SYMBOL_FONTS.test(first);
}

function fixRules(rules: CSSRuleList): void {
  for (const rule of Array.from(rules)) {
    if ('cssRules' in rule && (rule as CSSGroupingRule).cssRules) fixRules((rule as CSSGroupingRule).cssRules);
    if (!('style' in rule)) continue;
    const style = (rule as CSSStyleRule).style;
    const content = style.getPropertyValue('content');
    if (!content || !hasSymbolCodes(content)) continue;
    style.setProperty('content', mapSymbolCodes(content));
    if (isSymbolFont(style.getPropertyValue('font-family'))) style.removeProperty('font-family');
  }
}

/**
 * Rewrites the engine's numbering rules (generated content in `styles`) and the symbol runs
 * and symbol-font text in `body`, wherever a private-use symbol code appears.
 */
export function replaceDocxSymbolCodes(styles: ParentNode, body: ParentNode): void {
  for (const element of Array.from(styles.querySelectorAll('style'))) {
    const sheet = (element as HTMLStyleElement).sheet;
    if (sheet) fixRules(sheet.cssRules);
  }
  for (const element of Array.from(body.querySelectorAll<HTMLElement>('[style]'))) {
    const font = element.style.fontFamily;
    if (!font || !isSymbolFont(font) || !hasSymbolCodes(element.textContent ?? '')) continue;
    const walker = element.ownerDocument.createTreeWalker(element, 4 /* NodeFilter.SHOW_TEXT */);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      if (node.nodeValue && hasSymbolCodes(node.nodeValue)) node.nodeValue = mapSymbolCodes(node.nodeValue);
    }
    element.style.removeProperty('font-family');
  }
}
