// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { markdownLinkTarget, prepareMarkdownSource, rebaseMarkdownReferences, stripFrontMatter, withBaseElement } from '../../../src/preview/renderers/textSources';

describe('front matter', () => {
  it.each([
    ['---\ntitle: Notes\n---\n# Body', '# Body'],
    ['\uFEFF---  \nkey.name-1 : x\n---\t\r\nrest', '\uFEFFrest'],
    ['---\ntitle: Only\n---', ''],
    // Not front matter: no key line, a heading-like line, no closing line, not at the start.
    ['---\n# heading\n---\nrest', '---\n# heading\n---\nrest'],
    ['---\n\n---\nrest', '---\n\n---\nrest'],
    ['---\ntitle: open\nno end', '---\ntitle: open\nno end'],
    ['text\n---\ntitle: x\n---\n', 'text\n---\ntitle: x\n---\n'],
    ['---\n1abc: x\n---\nrest', '---\n1abc: x\n---\nrest'],
  ])('%j', (input, output) => {
    expect(stripFrontMatter(input)).toBe(output);
  });
});

describe('relative references', () => {
  const base = 'https://example.com/docs/readme.md';

  it('rebases images and src/href attributes outside fences only', () => {
    const input = [
      '![a](img/a.png) ![b](<img/b c.png> "t") [link](page.md)',
      '<img SRC="pic.png"> <a href=\'../up.html\'>x</a>',
      '```js',
      '![a](img/a.png)',
      '~~~~',
      '![still inside](x.png)',
      '```',
      'after ![z](z.png)',
      '~~~',
      '<img src="q.png">',
      '~~~',
      '![abs](https://cdn.example/x.png) ![anchor](#x) ![proto](//cdn/x.png) ![data](data:image/png;base64,AA)',
    ].join('\n');
    expect(rebaseMarkdownReferences(input, base).split('\n')).toEqual([
      '![a](https://example.com/docs/img/a.png) ![b](<https://example.com/docs/img/b%20c.png> "t") [link](page.md)',
      '<img SRC="https://example.com/docs/pic.png"> <a href=\'https://example.com/up.html\'>x</a>',
      '```js',
      '![a](img/a.png)',
      '~~~~',
      '![still inside](x.png)',
      '```',
      'after ![z](https://example.com/docs/z.png)',
      '~~~',
      '<img src="q.png">',
      '~~~',
      '![abs](https://cdn.example/x.png) ![anchor](#x) ![proto](//cdn/x.png) ![data](data:image/png;base64,AA)',
    ]);
  });

  it('leaves a local document alone apart from its front matter', () => {
    expect(prepareMarkdownSource('---\na: 1\n---\n![a](img/a.png)', undefined)).toBe('![a](img/a.png)');
  });
});

describe('link targets', () => {
  it.each([
    ['#part', undefined, 'anchor'],
    ['  ', undefined, 'anchor'],
    ['https://example.com/x', undefined, 'https://example.com/x'],
    ['//cdn.example/x', undefined, 'https://cdn.example/x'],
    ['mailto:a@example.com', undefined, 'mailto:a@example.com'],
    ['tel:+123', undefined, 'tel:+123'],
    ['page.md', undefined, null],
    ['javascript:alert(1)', undefined, null],
    ['file:///etc/passwd', undefined, null],
    ['page.md', 'https://example.com/docs/readme.md', 'https://example.com/docs/page.md'],
  ])('%s (base %s) opens %s', (href, base, target) => {
    expect(markdownLinkTarget(href, base)).toBe(target);
  });
});

describe('base of a downloaded page', () => {
  it.each([
    ['<html><HEAD lang="en"><title>x</title></HEAD></html>', '<html><HEAD lang="en"><base href="https://e.com/a?b=1&amp;c=&quot;&lt;&gt;"><title>x</title></HEAD></html>'],
    ['<header>no head</header>', '<base href="https://e.com/a?b=1&amp;c=&quot;&lt;&gt;"><header>no head</header>'],
  ])('%s', (html, expected) => {
    expect(withBaseElement(html, 'https://e.com/a?b=1&c="<>')).toBe(expected);
  });

  it('keeps a local page unchanged', () => {
    expect(withBaseElement('<head></head>', undefined)).toBe('<head></head>');
  });
});
