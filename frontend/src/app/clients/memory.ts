// The memory client: the global rules file and the semantic long-term memory, with checked
// arguments and validated answers. Outside the desktop shell the overview is empty and the
// other operations fail.
import { z } from '../../shared/schemaConfig';
import { desktopOnlyError, invokeCommand, isDesktopRuntime } from '../../shared/commands';
import { checkUiLanguage, count } from './operationChecks';
import { readText, validate } from './scheduler';

const FEATURE = 'Memory management';

export const memorySummarySchema = z.object({
  rules_ready: z.boolean(),
  memory_enabled: z.boolean(),
  setup_state: z.string(),
  entry_count: count,
});
export type MemorySummary = z.infer<typeof memorySummarySchema>;

export const globalRulesStateSchema = z.object({
  exists: z.boolean(),
  path: z.string(),
  content: z.string(),
  default_template: z.string(),
  summary: readText,
  updated_at: readText,
});
export type GlobalRulesState = z.infer<typeof globalRulesStateSchema>;

export const semanticMemoryStatusSchema = z.object({
  enabled: z.boolean(),
  initialized: z.boolean(),
  setup_state: z.string(),
  backend: z.string(),
  model_name: z.string(),
  entry_count: count,
  last_updated_at: readText,
  storage_path: z.string(),
  disk_usage_bytes: count,
  last_error: readText,
});
export type SemanticMemoryStatus = z.infer<typeof semanticMemoryStatusSchema>;

export const memoryOverviewSchema = z.object({
  summary: memorySummarySchema,
  global_rules: globalRulesStateSchema.nullable(),
  semantic_memory: semanticMemoryStatusSchema.nullable(),
});
export type MemoryOverview = z.infer<typeof memoryOverviewSchema>;

export function emptyMemoryOverview(): MemoryOverview {
  return {
    summary: { rules_ready: false, memory_enabled: false, setup_state: 'disabled', entry_count: 0 },
    global_rules: null,
    semantic_memory: null,
  };
}

function requireDesktop(): void {
  if (!isDesktopRuntime()) throw desktopOnlyError(FEATURE);
}

export async function getMemoryOverview(uiLanguage?: string | null): Promise<MemoryOverview> {
  const language = checkUiLanguage(uiLanguage, 'memory overview uiLanguage');
  if (!isDesktopRuntime()) return emptyMemoryOverview();
  return validate(memoryOverviewSchema, await invokeCommand('sidebar_get_memory_overview', { uiLanguage: language }), 'memory response');
}

export async function listMemoryItems(uiLanguage?: string | null): Promise<MemoryOverview> {
  const language = checkUiLanguage(uiLanguage, 'memory list uiLanguage');
  if (!isDesktopRuntime()) return emptyMemoryOverview();
  return validate(memoryOverviewSchema, await invokeCommand('sidebar_list_memory_items', { uiLanguage: language }), 'memory response');
}

export async function saveGlobalRules(content: string, uiLanguage?: string | null): Promise<GlobalRulesState> {
  const request = validate(z.object({ content: z.string() }), { content }, 'global rules save request');
  const language = checkUiLanguage(uiLanguage, 'global rules save request.uiLanguage');
  requireDesktop();
  const answer = await invokeCommand('sidebar_save_global_rules', { content: request.content, uiLanguage: language });
  return validate(globalRulesStateSchema, answer, 'global rules state');
}

export async function setSemanticMemoryEnabled(enabled: boolean): Promise<SemanticMemoryStatus> {
  const checked = validate(z.boolean(), enabled, 'semantic memory enabled');
  requireDesktop();
  return validate(semanticMemoryStatusSchema, await invokeCommand('sidebar_set_semantic_memory_enabled', { enabled: checked }), 'semantic memory status');
}

async function statusCommand(name: string): Promise<SemanticMemoryStatus> {
  requireDesktop();
  return validate(semanticMemoryStatusSchema, await invokeCommand(name), 'semantic memory status');
}

export const clearSemanticMemory = () => statusCommand('sidebar_clear_semantic_memory');
export const rebuildSemanticMemory = () => statusCommand('sidebar_rebuild_semantic_memory');
