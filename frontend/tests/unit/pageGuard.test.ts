// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { findPageViolations } from '../../tools/pageGuard';

describe('page guard', () => {
  it.each([
    { file: 'index.html', text: '<script type="module" crossorigin src="./assets/index-1.js"></script><link rel="stylesheet" href="./assets/a.css">', found: 0 },
    { file: 'index.html', text: '<script>window.x = 1</script>', found: 1 },
    { file: 'index.html', text: '<script type="module"></script>', found: 1 },
    { file: 'index.html', text: '<script src="https://cdn.example/x.js"></script>', found: 1 },
    { file: 'index.html', text: '<script src="//cdn.example/x.js"></script>', found: 1 },
    { file: 'index.html', text: '<link rel="stylesheet" href="https://fonts.example/css">', found: 1 },
    { file: 'index.html', text: '<body onload="go()">', found: 1 },
    { file: 'a.css', text: '@font-face{src:url(./roboto.woff2) format("woff2"),url("data:font/woff2;base64,AA")}', found: 0 },
    { file: 'a.css', text: '@font-face{src:url("https://fonts.example/r.woff2")}', found: 1 },
    { file: 'a.css', text: '@import "http://x.example/a.css";', found: 1 },
    { file: 'a.js', text: 'fetch("https://x.example")', found: 0 },
  ])('$file: $text', ({ file, text, found }) => {
    expect(findPageViolations(file, text)).toHaveLength(found);
  });
});
