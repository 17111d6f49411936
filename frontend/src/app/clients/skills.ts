// The skill client: installed skills, their files and packages. Every argument is checked
// before the call and every answer validated, so the skills drawer never works on a
// malformed record. Outside the desktop shell the list is empty and the rest fails.
import { z } from '../../shared/schemaConfig';
import { desktopOnlyError, invokeCommand, isDesktopRuntime } from '../../shared/commands';
import { errorMessageOf } from '../../shared/errors';
import { checkAlias, checkName, checkPath, checkTargetName, count, emptyText } from './operationChecks';
import { readText, requireText, validate } from './scheduler';

const FEATURE = 'Skill management';

export const skillItemSchema = z.object({
  name: z.string(),
  alias: emptyText,
  author: emptyText,
  source: z.string(),
  status: z.string(),
  description: z.string(),
  can_disable: z.boolean(),
  can_delete: z.boolean(),
  can_export: z.boolean(),
  loaded_session_count: count,
});
export type SkillItem = z.infer<typeof skillItemSchema>;

export const skillSummarySchema = z.object({ total: count, active_count: count, disabled_count: count });
export type SkillSummary = z.infer<typeof skillSummarySchema>;

const skillsListSchema = z.object({ skills: z.array(skillItemSchema), summary: skillSummarySchema });
export type SkillsList = z.infer<typeof skillsListSchema>;

export interface SkillFileNode {
  name: string;
  relative_path: string;
  kind: string;
  children: SkillFileNode[];
}
const fileNodeSchema: z.ZodType<SkillFileNode> = z.lazy(() =>
  z.object({ name: z.string(), relative_path: z.string(), kind: z.string(), children: z.array(fileNodeSchema) }),
);
const fileTreeSchema = z.object({ skill: z.string(), source: z.string(), status: z.string(), files: z.array(fileNodeSchema) });
export type SkillFileTree = z.infer<typeof fileTreeSchema>;

const fileContentSchema = z.object({
  skill: z.string(),
  relative_path: z.string(),
  file_ref: z.string(),
  preview_kind: z.string(),
  content: z.string().nullable(),
  frontmatter: z
    .object({ name: readText, description: readText, extras: z.array(z.object({ key: z.string(), value: z.string() })) })
    // The core leaves the field out for a file without front matter.
    .nullish()
    .transform((v) => v ?? null),
  size_bytes: count,
  mime_hint: z.string(),
  can_open_in_system_app: z.boolean(),
});
export type SkillFileContent = z.infer<typeof fileContentSchema>;

const fileSummarySchema = z.object({
  file_count: count,
  has_manifest: z.boolean(),
  script_count: count,
  reference_count: count,
  asset_count: count,
  has_scripts: z.boolean(),
  has_references: z.boolean(),
  has_assets: z.boolean(),
});

const warningSchema = z.union([
  z.string().transform((message) => ({ kind: 'LEGACY_TEXT', message, entries: [] as string[] })),
  z.object({ kind: z.string(), message: emptyText, entries: z.array(z.string()).nullish().transform((v) => v ?? []) }),
]);

export const packagePreviewSchema = z.object({
  package_path: z.string(),
  package_format: z.string(),
  detected_name: z.string(),
  effective_target_name: z.string(),
  author: emptyText,
  description: z.string(),
  file_summary: fileSummarySchema,
  warnings: z.array(warningSchema),
  conflicts: z.array(z.object({ kind: z.string(), message: z.string(), blocking: z.boolean(), existing_source: readText })),
  can_install: z.boolean(),
});
export type SkillPackagePreview = z.infer<typeof packagePreviewSchema>;

const exportedSchema = z.object({
  skill: z.string(),
  source: z.string(),
  status: z.string(),
  package_path: z.string(),
  package_format: z.string(),
  file_summary: fileSummarySchema,
});

const runtimeSyncSchema = z
  .object({ status: readText, mode: readText, reason: readText, error: readText })
  .catchall(z.unknown())
  .nullish();

const installedSchema = z.object({
  preview: packagePreviewSchema,
  skill: z.string(),
  source: z.string(),
  status: z.string(),
  path: z.string(),
  replaced_existing: z.boolean(),
  runtime_sync: runtimeSyncSchema,
});

const repairSchema = z.object({
  original_package_path: z.string(),
  repaired_package_path: readText,
  preview: packagePreviewSchema.nullable(),
  changes: z.array(z.object({ kind: z.string(), from_path: z.string(), to_path: z.string(), summary: z.string(), behavior_risk: z.string() })),
  impact_summary: z.string(),
  auto_repair_applied: z.boolean(),
  needs_chat_fallback: z.boolean(),
});

const stagedSchema = z.object({ name: z.string().min(1), path: z.string().min(1), size: count });
const deleteSchema = z.object({ ok: z.boolean() });

function requireDesktop(): void {
  if (!isDesktopRuntime()) throw desktopOnlyError(FEATURE);
}

async function call<T>(schema: z.ZodType<T>, label: string, command: string, args?: Record<string, unknown>): Promise<T> {
  requireDesktop();
  return validate(schema, await invokeCommand(command, args), label);
}

export async function listSkills(): Promise<SkillsList> {
  if (!isDesktopRuntime()) return { skills: [], summary: { total: 0, active_count: 0, disabled_count: 0 } };
  return validate(skillsListSchema, await invokeCommand('skill_list'), 'skills response');
}

export async function setSkillEnabled(name: string, enabled: boolean): Promise<SkillItem> {
  const checked = checkName(name, 'skill set-enabled name');
  return call(skillItemSchema, 'skill item', 'skill_set_enabled', { name: checked, enabled });
}

export async function setSkillAlias(name: string, alias: string): Promise<SkillItem> {
  const checked = checkName(name, 'skill modify name');
  const value = checkAlias(alias, 'skill alias');
  return call(skillItemSchema, 'skill item', 'skill_modify', { name: checked, patch: { alias: value } });
}

export async function deleteSkill(name: string): Promise<{ ok: boolean }> {
  return call(deleteSchema, 'skill delete response', 'skill_delete', { name: checkName(name, 'skill delete name') });
}

export async function exportSkill(name: string) {
  return call(exportedSchema, 'exported skill package', 'skill_export', { name: checkName(name, 'skill export name') });
}

export async function listSkillFiles(name: string): Promise<SkillFileTree> {
  return call(fileTreeSchema, 'skill files response', 'skill_files', { name: checkName(name, 'skill files name') });
}

export async function readSkillFile(name: string, relativePath: string): Promise<SkillFileContent> {
  const args = { name: checkName(name, 'skill read name'), relativePath: checkPath(relativePath, 'skill read relativePath') };
  return call(fileContentSchema, 'skill file content response', 'skill_read', args);
}

export async function openSkillFile(name: string, relativePath: string): Promise<void> {
  const args = { name: checkName(name, 'skill open file name'), relativePath: checkPath(relativePath, 'skill open file relativePath') };
  requireDesktop();
  await invokeCommand('skill_open_file', args);
}

export async function previewSkillPackage(packagePath: string, targetName?: string | null): Promise<SkillPackagePreview> {
  const args = {
    packagePath: checkPath(packagePath, 'skill preview packagePath'),
    targetName: checkTargetName(targetName, 'skill preview targetName'),
  };
  return call(packagePreviewSchema, 'skill package preview', 'skill_preview_package', args);
}

const packageRequest = z.object({ package_path: z.unknown(), target_name: z.unknown().optional() }).loose();

export async function installSkillPackage(input: { package_path: string; target_name?: string | null; replace_existing?: boolean }) {
  const label = 'skill install request';
  const raw = validate(packageRequest.extend({ replace_existing: z.boolean().optional() }), input, label);
  const request: Record<string, unknown> = { package_path: checkPath(raw.package_path, `${label}.package_path`) };
  const target = checkTargetName(raw.target_name, `${label}.target_name`);
  if (target !== undefined) request.target_name = target;
  if (raw.replace_existing !== undefined) request.replace_existing = raw.replace_existing;
  return call(installedSchema, 'installed skill package', 'skill_install_package', { request });
}

export async function repairSkillPackage(input: { package_path: string; target_name?: string | null }) {
  const label = 'skill repair request';
  const raw = validate(packageRequest, input, label);
  const request: Record<string, unknown> = { package_path: checkPath(raw.package_path, `${label}.package_path`) };
  const target = checkTargetName(raw.target_name, `${label}.target_name`);
  if (target !== undefined) request.target_name = target;
  return call(repairSchema, 'skill package repair result', 'skill_repair_package', { request });
}

export async function stageSharedSkillPackage(input: { share_code: string; filename: string; content_type: string; data_base64: string }) {
  const label = 'shared skill package stage request';
  const raw = validate(z.object({ share_code: z.unknown(), filename: z.unknown(), content_type: z.unknown(), data_base64: z.unknown() }), input, label);
  const request = {
    share_code: requireText(raw.share_code, `${label}.share_code`),
    filename: requireText(raw.filename, `${label}.filename`),
    content_type: requireText(raw.content_type, `${label}.content_type`),
    data_base64: requireText(raw.data_base64, `${label}.data_base64`),
  };
  return call(stagedSchema, 'staged shared skill package', 'stage_shared_skill_package', { request });
}

export type AliasErrorKind = 'ambiguous' | 'too_long' | 'invalid_chars' | 'unknown';

/** Which message the alias editor shows for a failure. */
export function aliasErrorKind(error: unknown): AliasErrorKind {
  const message = errorMessageOf(error);
  if (message.includes('SKILL_ALIAS_AMBIGUOUS')) return 'ambiguous';
  if (message.includes('at most 64 characters')) return 'too_long';
  if (message.includes('SKILL_MANIFEST_INVALID') || message.includes('control characters, path separators, or start with @')) {
    return 'invalid_chars';
  }
  return 'unknown';
}
