// Draws a turn's render model: collapsible tool-activity blocks with one line per call or
// group, text blocks, image strips, file cards and compaction notices.
import { useState } from 'react';
import BlockIcon from '@mui/icons-material/Block';
import CheckCircleIcon from '@mui/icons-material/CheckCircle';
import ErrorIcon from '@mui/icons-material/Error';
import ExpandLessIcon from '@mui/icons-material/ExpandLess';
import ExpandMoreIcon from '@mui/icons-material/ExpandMore';
import WarningIcon from '@mui/icons-material/Warning';
import type { UiLanguage } from '../../../shared/language';
import type { AssetMap } from '../../model/imageRefs';
import type { ProgressItem } from '../../model/types';
import { ImageGallery, LocalFileCard } from '../localFiles/LocalFiles';
import type { SourceClickHandler } from '../markdown/MarkdownAnswer';
import { CompactionNotice, StreamingTextBlock } from '../message/ChatMessageView';
import { groupLineText, toolLineText } from '../tools/activityLines';
import { ToolIconView } from '../tools/ToolCards';
import { describeTool } from '../tools/toolKinds';
import { countOf, pickText3 } from '../../../shared/language';
import { activityBlocks, type ActivityStats, type TimelineItem, type TurnRenderModel } from './renderModel';

export function activityHeader(stats: ActivityStats, language: UiLanguage = 'en'): string {
  if (stats.latestStatus === 'running') {
    return pickText3(language, `正在运行工具（${stats.total} 次调用）`, `Running Tools (${countOf(stats.total, 'Call')})`, `ツールを実行中（${stats.total} 件の呼び出し）`);
  }
  return pickText3(language, `${stats.total} 次工具调用`, countOf(stats.total, 'Tool call'), `${stats.total} 件のツール呼び出し`);
}

function StatusIcon({ status }: { status: ActivityStats['latestStatus'] }) {
  if (status === 'declined') return <BlockIcon sx={{ fontSize: 16 }} className="opacity-60" data-status-icon="declined" />;
  if (status === 'failed') return <WarningIcon sx={{ fontSize: 16 }} className="text-amber-600" />;
  if (status === 'stopped') return <ErrorIcon sx={{ fontSize: 16 }} className="text-red-600" />;
  if (status === 'running') return <span className="animate-spin text-xs" aria-hidden="true">◌</span>;
  return <CheckCircleIcon sx={{ fontSize: 16 }} className="text-green-600" data-status-icon="completed" />;
}

function ToolLine({ entry, turn, uiLanguage, onOpen }: { entry: ProgressItem; turn: readonly ProgressItem[]; uiLanguage: UiLanguage; onOpen?: (entry: ProgressItem) => void }) {
  const line = toolLineText(entry, turn, uiLanguage);
  const description = describeTool(entry.toolName, entry.mcpServerName, entry.mcpOriginalName, entry.mcpRole, uiLanguage);
  return (
    <div className="flex flex-col py-0.5 text-sm" data-tool-line={entry.toolCallId} data-line-status={line.status} onClick={onOpen ? () => onOpen(entry) : undefined}>
      <div className="flex items-center gap-1">
        <StatusIcon status={line.status} />
        <span title={description.aliasLabel ?? undefined}>
          <ToolIconView icon={description.icon} />
        </span>
        <span className={line.status === 'failed' ? (line.failure?.guidance ? 'text-amber-700' : 'text-amber-700 opacity-70') : ''} data-line-headline="">{line.headline}</span>
        {line.chips.map((chip) => (
          <span key={chip.text} title={chip.title} className="rounded-full border px-1.5 text-xs opacity-80">
            {chip.text}
          </span>
        ))}
      </div>
      {line.failure ? <div className="pl-8 text-xs opacity-80">{`（${line.failure.text}）`}</div> : null}
      {line.nextStep ? <div className="pl-8 text-xs opacity-70" title={line.nextStep.title}>{line.nextStep.text}</div> : null}
    </div>
  );
}

function GroupLine({ entries, turn, uiLanguage, onOpen }: { entries: ProgressItem[]; turn: readonly ProgressItem[]; uiLanguage: UiLanguage; onOpen?: (entry: ProgressItem) => void }) {
  const [open, setOpen] = useState(false);
  const line = groupLineText(entries);
  const first = entries[0];
  const description = describeTool(first?.toolName, first?.mcpServerName, first?.mcpOriginalName, first?.mcpRole, uiLanguage);
  return (
    <div data-tool-group="">
      <button type="button" className="flex items-center gap-1 py-0.5 text-sm" aria-expanded={open} onClick={() => setOpen((v) => !v)}>
        <CheckCircleIcon sx={{ fontSize: 16 }} className="text-green-600" />
        <ToolIconView icon={description.icon} />
        <span>{line.headline}</span>
        {line.chips.map((chip) => (
          <span key={chip.text} title={chip.title} className="rounded-full border px-1.5 text-xs opacity-80">
            {chip.text}
          </span>
        ))}
        {open ? <ExpandLessIcon fontSize="small" /> : <ExpandMoreIcon fontSize="small" />}
      </button>
      {open ? (
        <div className="pl-4">
          {entries.map((entry) => (
            <ToolLine key={entry.toolCallId} entry={entry} turn={turn} uiLanguage={uiLanguage} onOpen={onOpen} />
          ))}
        </div>
      ) : null}
    </div>
  );
}

export interface TurnTimelineProps {
  model: TurnRenderModel;
  history: readonly ProgressItem[];
  isStreaming: boolean;
  uiLanguage?: UiLanguage;
  sessionId?: string | null;
  sessionWorkspacePath?: string | null;
  localBaseDirs?: readonly string[];
  imageAssetMap?: AssetMap;
  requestId?: string;
  sourceContextRef?: { current: string };
  hiddenIntermediateIds?: readonly string[];
  showSourceCards?: boolean;
  onSourceClick?: SourceClickHandler;
  onOpenTool?: (entry: ProgressItem) => void;
}

export function TurnTimeline(props: TurnTimelineProps) {
  const { model, history, isStreaming, uiLanguage = 'en', sessionId, sessionWorkspacePath, localBaseDirs, imageAssetMap } = props;
  const [openBlocks, setOpenBlocks] = useState<ReadonlySet<string>>(new Set());
  const chunks = new Map(model.textChunks.map((c) => [c.id, c]));
  const context = { sessionId, localBaseDir: sessionWorkspacePath, localBaseDirs };
  const blocks = activityBlocks(model);

  const renderItem = (item: TimelineItem, index: number) => {
    if (item.kind === 'compaction') return <CompactionNotice key={item.id} item={item.progress} uiLanguage={uiLanguage} />;
    if (item.kind === 'images') return <ImageGallery key={item.id} sources={item.sources} size="compact" uiLanguage={uiLanguage} {...context} />;
    if (item.kind === 'file') return <LocalFileCard key={item.id} path={item.path} title={item.path.split(/[\\/]/).pop() ?? item.path} kind="file" sessionId={sessionId} sessionWorkspacePath={sessionWorkspacePath} localBaseDirs={localBaseDirs} uiLanguage={uiLanguage} />;
    if (item.kind !== 'text') return null;
    const chunk = chunks.get(item.chunkId);
    if (!chunk) return null;
    // An active chunk is drawn together with the text item right before it.
    const following = blocks[index + 1];
    const nextItem = following?.kind === 'item' ? following.item : null;
    const nextChunk = nextItem?.kind === 'text' ? chunks.get(nextItem.chunkId) : undefined;
    if (nextChunk?.state === 'active') return null;
    const previous = blocks[index - 1];
    const previousItem = previous?.kind === 'item' ? previous.item : null;
    const previousChunk = chunk.state === 'active' && previousItem?.kind === 'text' ? chunks.get(previousItem.chunkId) : undefined;
    return (
      <StreamingTextBlock
        key={item.id}
        text={(previousChunk?.text ?? '') + chunk.text}
        state={chunk.state === 'active' ? 'active' : 'finished'}
        uiLanguage={uiLanguage}
        variant={isStreaming ? 'streaming' : 'message'}
        imageDisplayMode={isStreaming ? 'thumbnail' : 'inline'}
        showDetachedGallery={isStreaming}
        hideAppendixSections={isStreaming}
        imageAssetMap={imageAssetMap}
        requestId={props.requestId}
        sourceContextRef={props.sourceContextRef}
        hiddenIntermediateIds={props.hiddenIntermediateIds}
        showSourceCards={props.showSourceCards}
        onSourceClick={props.onSourceClick}
        localBaseDir={sessionWorkspacePath}
        localBaseDirs={localBaseDirs}
        sessionId={sessionId}
      />
    );
  };

  return (
    <div className="flex flex-col" data-turn-timeline="">
      {blocks.map((block, index) => {
        if (block.kind === 'item') return renderItem(block.item, index);
        const open = openBlocks.has(block.id);
        return (
          <div key={block.id} className="my-1 rounded border" data-tool-activity={block.id}>
            <button
              type="button"
              className="flex w-full items-center gap-1 p-1.5 text-sm"
              aria-expanded={open}
              onClick={() => setOpenBlocks((s) => {
                const next = new Set(s);
                if (!next.delete(block.id)) next.add(block.id);
                return next;
              })}
            >
              <StatusIcon status={block.stats.latestStatus} />
              <span className="flex-1 text-left">{activityHeader(block.stats, uiLanguage)}</span>
              {open ? <ExpandLessIcon fontSize="small" /> : <ExpandMoreIcon fontSize="small" />}
            </button>
            {open ? (
              <div className="px-2 pb-1">
                {block.items.map((item) =>
                  item.kind === 'tool' ? (
                    <ToolLine key={item.id} entry={model.toolMap.get(item.toolCallId)!} turn={history} uiLanguage={uiLanguage} onOpen={props.onOpenTool} />
                  ) : item.kind === 'toolGroup' ? (
                    <GroupLine key={item.id} entries={item.toolCallIds.map((id) => model.toolMap.get(id)!).filter(Boolean)} turn={history} uiLanguage={uiLanguage} onOpen={props.onOpenTool} />
                  ) : null,
                )}
              </div>
            ) : null}
          </div>
        );
      })}
    </div>
  );
}
