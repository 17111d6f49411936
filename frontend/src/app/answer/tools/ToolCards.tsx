// The tool call card of a stored message: icon, name, status chip and a collapsed summary line;
// expanded, the arguments as JSON and a summary of the result.
import { memo, useState, type ReactNode } from 'react';
import BuildIcon from '@mui/icons-material/Build';
import CheckCircleIcon from '@mui/icons-material/CheckCircle';
import CreateNewFolderOutlinedIcon from '@mui/icons-material/CreateNewFolderOutlined';
import DescriptionIcon from '@mui/icons-material/Description';
import DownloadIcon from '@mui/icons-material/Download';
import ErrorIcon from '@mui/icons-material/Error';
import ExpandLessIcon from '@mui/icons-material/ExpandLess';
import ExpandMoreIcon from '@mui/icons-material/ExpandMore';
import FindInPageOutlinedIcon from '@mui/icons-material/FindInPageOutlined';
import HelpIcon from '@mui/icons-material/Help';
import ImageOutlinedIcon from '@mui/icons-material/ImageOutlined';
import InfoIcon from '@mui/icons-material/Info';
import InsertDriveFileOutlinedIcon from '@mui/icons-material/InsertDriveFileOutlined';
import ListIcon from '@mui/icons-material/List';
import ScheduleIcon from '@mui/icons-material/Schedule';
import SearchIcon from '@mui/icons-material/Search';
import SmartToyOutlinedIcon from '@mui/icons-material/SmartToyOutlined';
import TerminalOutlinedIcon from '@mui/icons-material/TerminalOutlined';
import VerifiedUserOutlinedIcon from '@mui/icons-material/VerifiedUserOutlined';
import { countOf, type UiLanguage } from '../../../shared/language';
import { isRecord } from '../../model/chatRecords';
import type { ToolInvocation } from '../../model/types';
import { argumentChips, describeTool, resultHasError, type ToolColour, type ToolIcon } from './toolKinds';

const ICONS: Record<ToolIcon, typeof SearchIcon> = {
  search: SearchIcon, download: DownloadIcon, newFolder: CreateNewFolderOutlinedIcon, document: DescriptionIcon,
  findInPage: FindInPageOutlinedIcon, list: ListIcon, terminal: TerminalOutlinedIcon, file: InsertDriveFileOutlinedIcon,
  help: HelpIcon, verifiedUser: VerifiedUserOutlinedIcon, schedule: ScheduleIcon, build: BuildIcon,
  image: ImageOutlinedIcon, error: ErrorIcon, info: InfoIcon, robot: SmartToyOutlinedIcon,
};

export function ToolIconView({ icon, className }: { icon: ToolIcon; className?: string }) {
  const Icon = ICONS[icon];
  return <Icon fontSize="small" className={className} data-tool-icon={icon} />;
}

export const TOOL_COLOUR_CLASSES: Record<ToolColour, string> = {
  blue: 'bg-blue-50 text-blue-700 border-blue-200', green: 'bg-green-50 text-green-700 border-green-200',
  teal: 'bg-teal-50 text-teal-700 border-teal-200', orange: 'bg-orange-50 text-orange-700 border-orange-200',
  purple: 'bg-purple-50 text-purple-700 border-purple-200', cyan: 'bg-cyan-50 text-cyan-700 border-cyan-200',
  emerald: 'bg-emerald-50 text-emerald-700 border-emerald-200', sky: 'bg-sky-50 text-sky-700 border-sky-200',
  amber: 'bg-amber-50 text-amber-700 border-amber-200', pink: 'bg-pink-50 text-pink-700 border-pink-200',
  indigo: 'bg-indigo-50 text-indigo-700 border-indigo-200', slate: 'bg-slate-50 text-slate-700 border-slate-200',
};

export function TruncatedText({ text, tooltip, as = 'span', mode = 'truncate' }: { text: string; tooltip?: string; as?: 'span' | 'div'; mode?: 'truncate' | 'wrap' }) {
  const Tag = as;
  return (
    <Tag title={tooltip ?? text} className={mode === 'truncate' ? 'block truncate' : 'break-all whitespace-pre-wrap'}>
      {text}
    </Tag>
  );
}

export function ToolStatusChip({ state, result }: { state: string; result?: unknown }) {
  if (state === 'partial-call' || state === 'call') {
    return (
      <span className="inline-flex items-center gap-1 rounded-full border px-2 text-xs" data-status="running">
        <span className="animate-spin" aria-hidden="true">◌</span>Running
      </span>
    );
  }
  if (resultHasError(result)) {
    return (
      <span className="inline-flex items-center gap-1 rounded-full border border-red-200 bg-red-50 px-2 text-xs text-red-700" data-status="error">
        <ErrorIcon sx={{ fontSize: 12 }} />Error
      </span>
    );
  }
  return (
    <span className="inline-flex items-center gap-1 rounded-full border border-green-200 bg-green-50 px-2 text-xs text-green-700" data-status="done">
      <CheckCircleIcon sx={{ fontSize: 12 }} />Done
    </span>
  );
}

const cut = (text: string, limit: number) => (text.length > limit ? `${text.slice(0, limit)}...` : text);
const moreLine = (rest: number) => (rest > 0 ? <div>{`... and ${rest} more`}</div> : null);

export function ToolResultSummary({ result }: { result: unknown }) {
  if (!isRecord(result)) return <div className="whitespace-pre-wrap break-all text-xs">{String(result)}</div>;
  const r = result;
  let body: ReactNode;
  if (r.error !== undefined && r.error !== null) body = <div className="text-red-700">{`Error: ${typeof r.error === 'string' ? r.error : JSON.stringify(r.error)}`}</div>;
  else if (Array.isArray(r.patents)) {
    const patents = r.patents;
    body = (
      <>
        <div>{`Found ${patents.length} patent${patents.length === 1 ? '' : 's'}`}</div>
        {patents.slice(0, 5).map((p, i) => (
          <div key={i}>
            <span className="font-mono">{isRecord(p) ? String(p.patent_id ?? '') : ''}</span>
            {' - '}
            {cut(isRecord(p) ? String(p.title ?? '') : '', 60)}
          </div>
        ))}
        {moreLine(patents.length - 5)}
      </>
    );
  } else if (r.workspace_path !== undefined) {
    body = (
      <>
        <div>{`Session folder: ${String(r.workspace_path)}`}</div>
        {r.total_patents !== undefined ? <div>{`Patents: ${String(r.total_patents)}`}</div> : null}
        {r.message !== undefined ? <div className="text-green-700">{String(r.message)}</div> : null}
      </>
    );
  } else if (r.file_path !== undefined) {
    const content = typeof r.content === 'string' ? r.content : '';
    body = (
      <>
        <div>{`File: ${String(r.file_path)}`}</div>
        {r.file_size !== undefined ? <div>{`Size: ${String(r.file_size)} bytes`}</div> : null}
        {content !== '' ? <pre className="whitespace-pre-wrap">{cut(content, 500)}</pre> : null}
      </>
    );
  } else if (r.stdout !== undefined || r.stderr !== undefined) {
    body = (
      <>
        {typeof r.stdout === 'string' && r.stdout !== '' ? <pre className="whitespace-pre-wrap">{r.stdout.slice(0, 500)}</pre> : null}
        {typeof r.stderr === 'string' && r.stderr !== '' ? <pre className="whitespace-pre-wrap text-red-700">{r.stderr}</pre> : null}
      </>
    );
  } else if (r.downloaded !== undefined) {
    body = (
      <>
        <div>{`Downloaded: ${String(r.downloaded)}`}</div>
        {r.failed !== undefined ? <div>{`Failed: ${String(r.failed)}`}</div> : null}
      </>
    );
  } else if (Array.isArray(r.items)) {
    body = (
      <>
        <div>{countOf(r.items.length, 'item')}</div>
        {r.items.slice(0, 10).map((item, i) => (
          <div key={i}>{`${isRecord(item) && item.type === 'directory' ? '📁' : '📄'} ${isRecord(item) ? String(item.name ?? '') : ''}`}</div>
        ))}
        {moreLine(r.items.length - 10)}
      </>
    );
  } else if (Array.isArray(r.matches)) {
    body = (
      <>
        <div>{countOf(r.matches.length, 'match', 'matches')}</div>
        {r.matches.slice(0, 10).map((m, i) => (
          <div key={i}>{typeof m === 'string' ? m : JSON.stringify(m)}</div>
        ))}
        {moreLine(r.matches.length - 10)}
      </>
    );
  } else body = <pre className="whitespace-pre-wrap">{JSON.stringify(r, null, 2).slice(0, 1000)}</pre>;
  return <div className="text-xs" data-result-summary="">{body}</div>;
}

function shownArguments(toolName: string, args: unknown): unknown {
  if (toolName !== 'lumetra_search' || !isRecord(args)) return args;
  return Object.fromEntries(Object.entries(args).filter(([key]) => key.toLowerCase() !== 'enable_vector_search'));
}

/** "key: value" pairs for a call whose arguments give no chip. */
export function summarizeArguments(args: unknown): string {
  if (!isRecord(args)) return '';
  return Object.entries(args)
    .map(([key, value]) => {
      if (typeof value === 'string') return `${key}: ${value.length > 50 ? `"${value.slice(0, 50)}"...` : value}`;
      if (Array.isArray(value)) return `${key}: [${countOf(value.length, 'item')}]`;
      return `${key}: ${JSON.stringify(value)}`;
    })
    .join(', ');
}

function ToolInvocationCardView({ invocation, uiLanguage = 'en' }: { invocation: ToolInvocation; uiLanguage?: UiLanguage }) {
  const [expanded, setExpanded] = useState(false);
  const description = describeTool(invocation.toolName, null, null, null, uiLanguage);
  const args = shownArguments(invocation.toolName, invocation.args);
  const failed = resultHasError(invocation.result);
  const chips = [...description.metadataChips, ...argumentChips(args, uiLanguage, description.isMcp ? 2 : 3)];
  const collapsedLine = chips.length > 0 ? chips.join(' · ') : summarizeArguments(args);
  return (
    <div className={`my-1 rounded border ${failed ? 'border-red-400' : ''}`} data-tool-card={invocation.toolCallId} data-failed={failed ? 'true' : 'false'}>
      <button type="button" className="flex w-full items-center gap-2 p-2 text-left" onClick={() => setExpanded((v) => !v)} aria-expanded={expanded}>
        <span className={`rounded border p-0.5 ${failed ? 'border-red-200 bg-red-50 text-red-700' : TOOL_COLOUR_CLASSES[description.colour]}`} title={description.aliasLabel ?? undefined}>
          <ToolIconView icon={description.icon} />
        </span>
        <span className="flex-1 truncate text-sm font-medium">{description.friendlyName}</span>
        <ToolStatusChip state={invocation.state} result={invocation.result} />
        {expanded ? <ExpandLessIcon fontSize="small" /> : <ExpandMoreIcon fontSize="small" />}
      </button>
      {!expanded && collapsedLine !== '' ? <div className="truncate px-2 pb-2 text-xs opacity-70">{collapsedLine}</div> : null}
      {expanded ? (
        <div className="px-2 pb-2 text-xs">
          {description.panelMetaPills.length > 0 ? (
            <div className="mb-1 flex gap-1">
              {description.panelMetaPills.map((pill) => (
                <span key={pill} className="rounded-full border px-2">{pill}</span>
              ))}
            </div>
          ) : null}
          <div className="font-medium">Arguments</div>
          <pre className="whitespace-pre-wrap break-all">{JSON.stringify(args ?? {}, null, 2)}</pre>
          {invocation.state === 'result' && invocation.result !== undefined ? (
            <>
              <div className="font-medium">Result</div>
              <ToolResultSummary result={invocation.result} />
            </>
          ) : null}
        </div>
      ) : null}
    </div>
  );
}

export const ToolInvocationCard = memo(ToolInvocationCardView);
