// TeX math in Markdown: $…$ inline, $$…$$ blocks and ```math fences, typeset with KaTeX.
// rehype-katex renders strictly first, records "Could not render math with KaTeX" on the
// file when that fails, retries leniently, and falls back to a red "katex-error" span with
// the source text. `trust` stays off: no links, classes or styles from formulas.
import 'katex/dist/katex.min.css';
import rehypeKatex from 'rehype-katex';
import remarkMath from 'remark-math';
import type { Options } from 'react-markdown';

type PluggableList = NonNullable<Options['remarkPlugins']>;

export const mathRemarkPlugins: PluggableList = [remarkMath];
export const mathRehypePlugins: PluggableList = [[rehypeKatex, { trust: false }]];
