// The Markdown renderer of assistant answers: GitHub-flavoured Markdown and TeX math, citation
// markers linked to the answer's sources, local file references as path chips, images through
// the preview cache, and chart, diagram, structure and alignment blocks drawn as pictures.
// Raw HTML stays text (no raw-HTML plugin) and every URL passes the answer URL filter.
import { memo, useEffect, useMemo, useRef, type ReactNode } from 'react';
import ReactMarkdown, { type Components, type Options } from 'react-markdown';
import remarkGfm from 'remark-gfm';
import type { Element } from 'hast';
import { openExternalUrl } from '../../../shared/externalLinks';
import type { UiLanguage } from '../../../shared/language';
import { mathRehypePlugins, mathRemarkPlugins } from '../../../shared/math';
import { looksLikeFileReference, type AssetMap } from '../../model/imageRefs';
import { logClientWarnEvent } from '../../common/clientWarn';
import { collectDirectoryRefs, isInlineCodePath, isOpenableLocalPath, resolveLocalLinkTarget, type LocalPathContext } from '../localFiles/localPaths';
import { LocalPathChip, MarkdownImage } from '../localFiles/LocalFiles';
import { collectChartFences, collectDiagramFences, detectAlignmentBlock, detectChartBlock, detectDiagramBlock, detectStructureBlock } from '../richBlocks/detect';
import { AlignmentBlock, ChartBlock, DiagramBlock, StructureBlock } from '../richBlocks/RichBlocks';
import { filterAnswerUrl, sourceIdFromHref, sourceReferencePlugin } from './sourceReferences';

export type SourceClickHandler = (sourceId: string, sourceContext?: string, requestId?: string) => void;

export interface MarkdownAnswerProps {
  content: string;
  variant?: 'message' | 'streaming';
  enableEcharts?: boolean;
  enableMermaid?: boolean;
  enableMsa?: boolean;
  enableSmiles?: boolean;
  imageAssetMap?: AssetMap;
  imageDisplayMode?: 'inline' | 'thumbnail';
  localBaseDir?: string | null;
  localBaseDirs?: readonly string[];
  sessionId?: string | null;
  requestId?: string;
  sourceReferenceContext?: string;
  onSourceClick?: SourceClickHandler;
  uiLanguage?: UiLanguage;
}

export function SourceMarkerButton({ sourceId, children, tooltip, onClick }: { sourceId: string; children: ReactNode; tooltip: string; onClick: () => void }) {
  const visible = textOfChildren(children).replace(/\s+/g, '').toUpperCase();
  const isChip = visible === `[${sourceId}]`;
  return (
    <button
      type="button"
      data-source-id={sourceId}
      title={tooltip}
      onClick={onClick}
      className={isChip ? 'mx-0.5 rounded border border-amber-400 bg-amber-50 px-1 text-xs font-bold text-amber-800' : 'inline text-blue-600 underline'}
    >
      {children}
    </button>
  );
}

function textOfChildren(children: ReactNode): string {
  if (typeof children === 'string' || typeof children === 'number') return String(children);
  if (Array.isArray(children)) return children.map(textOfChildren).join('');
  if (children && typeof children === 'object' && 'props' in children) return textOfChildren((children as { props: { children?: ReactNode } }).props.children);
  return '';
}

// Text wraps between words; only a token longer than the line is broken inside it.
const WRAP = '[word-break:normal] [overflow-wrap:anywhere]';

const VARIANT_CLASSES = {
  message: {
    h1: 'mt-0 mb-2 text-xl font-medium first:mt-0',
    h2: 'mt-3 mb-2 text-lg font-medium first:mt-0',
    h3: 'mt-3 mb-1 text-base font-medium first:mt-0',
    p: `mb-3 ${WRAP}`,
    pre: 'my-2 overflow-x-auto rounded bg-slate-100 p-3 font-mono text-sm',
    blockquote: 'border-l-4 pl-3 italic opacity-80',
    cell: `px-4 py-2.5 align-top ${WRAP}`,
  },
  streaming: {
    h1: 'mt-4 mb-2 text-xl font-semibold',
    h2: 'mt-4 mb-2 text-lg font-semibold',
    h3: 'mt-3 mb-1 text-base font-semibold',
    p: `my-2 ${WRAP}`,
    pre: 'my-2 overflow-x-auto rounded bg-slate-50 p-3 font-mono text-sm',
    blockquote: 'border-l-4 pl-3 opacity-80',
    cell: `px-3 py-2 align-top ${WRAP}`,
  },
};

function warnUnclosedFences(content: string, sessionId: string | null | undefined, echarts: boolean, mermaid: boolean): void {
  const kinds: [boolean, ReturnType<typeof collectChartFences>, string, string][] = [
    [echarts, echarts ? collectChartFences(content) : [], 'Detected unclosed ECharts fence in assistant markdown:', 'chat.markdown.echarts.unclosed_fence_detected'],
    [mermaid, mermaid ? collectDiagramFences(content) : [], 'Detected unclosed Mermaid fence in assistant markdown:', 'chat.markdown.mermaid.unclosed_fence_detected'],
  ];
  for (const [enabled, fences, line, event] of kinds) {
    const unclosed = enabled ? fences.filter((f) => !f.isClosed) : [];
    if (unclosed.length === 0) continue;
    const last = unclosed[unclosed.length - 1];
    const collapsed = unclosed[0].code.replace(/\s+/g, ' ').trim();
    const preview = collapsed.length > 200 ? `${collapsed.slice(0, 200)}...` : collapsed;
    console.warn(line, { block_count: unclosed.length, last_block_end_line: last.endLine, preview });
    logClientWarnEvent(event, { block_count: unclosed.length, last_block_end_line: last.endLine }, sessionId);
  }
}

function MarkdownAnswerView(props: MarkdownAnswerProps) {
  const {
    content,
    variant = 'message',
    enableEcharts = true,
    enableMermaid = true,
    enableMsa = true,
    enableSmiles = true,
    imageAssetMap,
    imageDisplayMode = 'inline',
    localBaseDir,
    localBaseDirs,
    sessionId,
    requestId,
    sourceReferenceContext = '',
    onSourceClick,
    uiLanguage = 'en',
  } = props;

  // The latest callback, read at click time: a new callback must not rebuild the element
  // mapping, which would remount every rendered element (and lose a click in progress).
  const sourceClick = useRef(onSourceClick);
  sourceClick.current = onSourceClick;
  // Likewise the text itself: while it streams, only its folder references shape the mapping.
  const latestContent = useRef(content);
  latestContent.current = content;
  const refsKey = collectDirectoryRefs(content).join('\n');

  useEffect(() => {
    warnUnclosedFences(content, sessionId, enableEcharts, enableMermaid);
    // Checked again only when the text changes.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [content]);

  const remarkPlugins = useMemo<NonNullable<Options['remarkPlugins']>>(
    () => [remarkGfm, ...mathRemarkPlugins, [sourceReferencePlugin, { context: sourceReferenceContext }]],
    [sourceReferenceContext],
  );

  const components = useMemo<Components>(() => {
    const classes = VARIANT_CLASSES[variant];
    const context: LocalPathContext = {
      sessionId,
      localBaseDir,
      localBaseDirs,
      localBaseRefs: refsKey === '' ? [] : refsKey.split('\n'),
      imageAssetMap,
    };
    return {
      h1: ({ children }) => <h1 className={classes.h1}>{children}</h1>,
      h2: ({ children }) => <h2 className={classes.h2}>{children}</h2>,
      h3: ({ children }) => <h3 className={classes.h3}>{children}</h3>,
      p: ({ children }) => <p className={classes.p}>{children}</p>,
      blockquote: ({ children }) => <blockquote className={classes.blockquote}>{children}</blockquote>,
      // The page's base styles clear list markers; answers show them again (task lists keep
      // their check boxes instead).
      ul: ({ className, children }) => <ul className={className?.includes('contains-task-list') ? 'my-2 list-none pl-1' : 'my-2 list-disc pl-6'}>{children}</ul>,
      ol: ({ start, children }) => (
        <ol start={start} className="my-2 list-decimal pl-6">
          {children}
        </ol>
      ),
      li: ({ className, children }) => <li className={className ? `${className} my-0.5 ${WRAP}` : `my-0.5 ${WRAP}`}>{children}</li>,
      table: ({ children }) => (
        <div className="my-2 overflow-x-auto rounded border">
          <table className="w-full border-collapse">{children}</table>
        </div>
      ),
      // A header cell starts where its column's cells do unless the column sets an alignment.
      th: ({ children, style }) => <th className={`${classes.cell} text-start`} style={style}>{children}</th>,
      td: ({ children, style }) => <td className={classes.cell} style={style}>{children}</td>,
      img: ({ src, alt, title }) => (
        <MarkdownImage
          src={typeof src === 'string' ? src : ''}
          alt={alt}
          title={title}
          displayMode={imageDisplayMode}
          uiLanguage={uiLanguage}
          {...context}
        />
      ),
      code: ({ className, children }) => {
        const text = textOfChildren(children);
        if ((className ?? '').includes('language-') || text.includes('\n')) return <code className={className}>{children}</code>;
        if (isInlineCodePath(text) && isOpenableLocalPath(text, context)) return <LocalPathChip reference={text} context={context} />;
        return <code className="rounded bg-slate-100 px-1 font-mono text-[0.9em]">{children}</code>;
      },
      pre: ({ node, children }) => {
        const element = node as Element | undefined;
        const chart = enableEcharts ? detectChartBlock(element) : null;
        if (chart !== null) return <ChartBlock source={chart} sessionId={sessionId} uiLanguage={uiLanguage} />;
        const diagram = enableMermaid ? detectDiagramBlock(element) : null;
        if (diagram !== null) return <DiagramBlock source={diagram} sessionId={sessionId} uiLanguage={uiLanguage} />;
        const structure = enableSmiles ? detectStructureBlock(element, latestContent.current) : null;
        if (structure !== null) return <StructureBlock source={structure} sessionId={sessionId} uiLanguage={uiLanguage} />;
        const alignment = enableMsa ? detectAlignmentBlock(element) : null;
        if (alignment !== null) return <AlignmentBlock source={alignment.source} format={alignment.format} sessionId={sessionId} uiLanguage={uiLanguage} />;
        return <pre className={classes.pre}>{children}</pre>;
      },
      svg: ({ children, ...rest }) => (
        <div className="overflow-x-auto rounded border p-2">
          <svg {...(rest as object)}>{children}</svg>
        </div>
      ),
      a: ({ href, children }) => {
        const url = typeof href === 'string' ? href : '';
        const sourceId = sourceIdFromHref(url);
        if (sourceId) {
          return (
            <SourceMarkerButton sourceId={sourceId} tooltip={`Open source ${sourceId}`} onClick={() => sourceClick.current?.(sourceId, sourceReferenceContext, requestId)}>
              {children}
            </SourceMarkerButton>
          );
        }
        const target = resolveLocalLinkTarget(url, textOfChildren(children), context);
        if (target) return <LocalPathChip reference={target} context={context}>{children}</LocalPathChip>;
        if (looksLikeFileReference(url)) return <>{children}</>;
        return (
          <a
            href={url}
            className="break-all text-blue-600 underline"
            rel="noopener noreferrer"
            onClick={(event) => {
              event.preventDefault();
              if (url !== '') void openExternalUrl(url);
            }}
          >
            {children}
          </a>
        );
      },
    };
  }, [variant, sessionId, localBaseDir, localBaseDirs, refsKey, imageAssetMap, imageDisplayMode, uiLanguage, enableEcharts, enableMermaid, enableSmiles, enableMsa, sourceReferenceContext, requestId]);

  return (
    <div className="markdown-answer text-[15px] leading-[1.7] break-words" data-variant={variant}>
      <ReactMarkdown remarkPlugins={remarkPlugins} rehypePlugins={mathRehypePlugins} components={components} urlTransform={filterAnswerUrl}>
        {content}
      </ReactMarkdown>
    </div>
  );
}

export const MarkdownAnswer = memo(MarkdownAnswerView);
