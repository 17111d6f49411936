// A message's body: the user's text as a plain bubble, or the assistant's answer as Markdown
// followed by the cards of its sources.
import { memo, useMemo, useState } from 'react';
import ExpandLessIcon from '@mui/icons-material/ExpandLess';
import ExpandMoreIcon from '@mui/icons-material/ExpandMore';
import LibraryBooksIcon from '@mui/icons-material/LibraryBooks';
import { pickText3, type UiLanguage } from '../../../shared/language';
import type { AssetMap } from '../../model/imageRefs';
import { buildSourceCards, prepareMessageMarkdown, type SourceCard } from '../answerText';
import { MarkdownAnswer, type SourceClickHandler } from './MarkdownAnswer';

export function SourceCardList({ uiLanguage = 'en', cards, sourceContext, requestId, onSourceClick }: {
  uiLanguage?: UiLanguage;
  cards: readonly SourceCard[];
  sourceContext?: string;
  requestId?: string;
  onSourceClick?: SourceClickHandler;
}) {
  const [expanded, setExpanded] = useState(false);
  if (cards.length === 0) return null;
  return (
    <div className="mt-2 rounded border" data-source-cards="">
      <button type="button" className="flex w-full items-center gap-1 p-2 text-sm" aria-expanded={expanded} onClick={() => setExpanded((v) => !v)}>
        <LibraryBooksIcon fontSize="small" />
        <span className="flex-1 text-left">{`${pickText3(uiLanguage, '来源', 'Sources', '出典')} ${cards.length}`}</span>
        {expanded ? <ExpandLessIcon fontSize="small" /> : <ExpandMoreIcon fontSize="small" />}
      </button>
      {expanded ? (
        <div className="flex flex-wrap gap-2 p-2">
          {cards.map((card) => (
            <button
              key={card.id}
              type="button"
              title={`${card.id} ${card.label}`}
              className="flex max-w-full items-center gap-1 rounded border px-2 py-1 text-xs"
              onClick={() => onSourceClick?.(card.id, sourceContext, requestId)}
            >
              <span className="font-bold text-amber-700">{`[${card.id}]`}</span>
              <span className="truncate">{card.label}</span>
            </button>
          ))}
        </div>
      ) : null}
    </div>
  );
}

export interface MessageBodyProps {
  content: string;
  isUser: boolean;
  sessionId?: string | null;
  localBaseDir?: string | null;
  localBaseDirs?: readonly string[];
  uiLanguage?: UiLanguage;
  imageAssetMap?: AssetMap;
  onSourceClick?: (sourceId: string) => void;
}

function MessageBodyView({ content, isUser, sessionId, localBaseDir, localBaseDirs, uiLanguage = 'en', imageAssetMap, onSourceClick }: MessageBodyProps) {
  const prepared = useMemo(() => {
    if (isUser || !content) return null;
    const cards = buildSourceCards(content, uiLanguage);
    const visible = cards.filter((c) => !c.isIntermediate);
    const hidden = cards.filter((c) => c.isIntermediate).map((c) => c.id);
    const text = prepareMessageMarkdown(content, { variant: 'message', hiddenIntermediateIds: hidden, showSourceCards: visible.length > 0, imageAssetMap });
    return { visible, text };
  }, [content, isUser, uiLanguage, imageAssetMap]);
  if (!content) return null;
  if (isUser || !prepared) {
    return (
      <div className="ml-auto w-fit max-w-full whitespace-pre-wrap break-words rounded-2xl bg-blue-600 px-3 py-2 text-white" data-user-bubble="">
        {content}
      </div>
    );
  }
  const click = onSourceClick ? (id: string) => onSourceClick(id) : undefined;
  return (
    <div>
      <MarkdownAnswer
        content={prepared.text}
        variant="message"
        sessionId={sessionId}
        localBaseDir={localBaseDir}
        localBaseDirs={localBaseDirs}
        imageAssetMap={imageAssetMap}
        sourceReferenceContext={content}
        onSourceClick={click}
        uiLanguage={uiLanguage}
      />
      <SourceCardList uiLanguage={uiLanguage} cards={prepared.visible} sourceContext={content} onSourceClick={click} />
    </div>
  );
}

export const MessageBody = memo(MessageBodyView);
