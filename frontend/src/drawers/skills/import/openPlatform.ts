// The open platform of public skills: a skill's details, checked before anything is
// downloaded, and its package downloaded and staged by the core as a local file.
import { z } from 'zod';
import { bytesToBase64 } from '../../../app/deepLinks';
import { getServiceEnvironment } from '../../../app/clients/region';
import { ApiError, createServiceClient, requestWithCredentialRetry, type ServiceClient } from '../../../app/clients/serviceApi';
import { stageSharedSkillPackage } from '../../../app/clients/skills';
import { schemaError } from '../../../app/share/shareClient';
import { errorMessageOf } from '../../../shared/errors';
import { dispositionFileName, sanitizePackageFileName } from './importText';
import type { StagedPackage } from './sharedPackage';

const trimmedList = z
  .array(z.string())
  .nullish()
  .transform((items) => (items ?? []).map((item) => item.trim()).filter((item) => item !== ''));

const detailSchema = z
  .object({
    id: z.number().int().positive(),
    name: z.string().trim().min(1),
    title: z.string().nullish(),
    description: z.string().nullish().transform((v) => v ?? ''),
    current_version: z.string().nullish().transform((v) => v ?? ''),
    tags: trimmedList,
    platforms: trimmedList,
    install_count: z.number().nullish().transform((v) => v ?? 0),
    file_paths: z
      .array(z.object({ id: z.number(), file_path: z.string().min(1) }).loose())
      .nullish()
      .transform((v) => v ?? []),
  })
  .loose()
  .transform((detail) => ({ ...detail, title: detail.title?.trim() || detail.name }));

const envelopeSchema = z
  .object({
    status: z.boolean(),
    error_code: z.number().int().nullish(),
    error_msg: z.string().nullish().transform((v) => v?.trim() || undefined),
    error_params: z.record(z.string(), z.unknown()).nullish().transform((v) => v ?? {}),
    data: detailSchema.nullish(),
  })
  .superRefine((envelope, ctx) => {
    if (envelope.status && !envelope.data) ctx.addIssue({ code: 'custom', path: ['data'], message: 'Required when status is true' });
  });

export type MarketplaceSkillDetail = z.output<typeof detailSchema>;

/** The skill's details, or the error the import shows for a refused or malformed answer. */
export function readMarketplaceSkillDetail(body: unknown): MarketplaceSkillDetail {
  const result = envelopeSchema.safeParse(body);
  if (!result.success) throw schemaError('marketplace skill detail response', result.error);
  if (!result.data.status || !result.data.data) throw new Error('The Open Platform skill link is invalid or expired.');
  return result.data.data;
}

const DETAIL_TIMEOUT_MS = 15_000;
const DOWNLOAD_TIMEOUT_MS = 120_000;
const ERROR_BODY_LIMIT = 64 * 1024;
const DETAIL_FAILURE = 'Failed to load marketplace skill metadata';
const DOWNLOAD_FAILURE = 'Failed to download marketplace skill package';

// The open platform is public: requests go without the user's credential.
async function openPlatformClient(failure: string): Promise<ServiceClient> {
  let base = '';
  try {
    base = String((await getServiceEnvironment()).open_service_domain ?? '').trim();
  } catch {
    base = '';
  }
  if (!base) throw new Error(`${failure}: the region names no open platform address`);
  return createServiceClient({ baseUrl: base, headerMode: 'none' });
}

const statusOf = (error: unknown) => (error instanceof ApiError ? error.httpStatus : undefined);

/** A public skill's details by its page slug; every failed request names the metadata step. */
export async function fetchMarketplaceSkillDetail(slug: string): Promise<MarketplaceSkillDetail> {
  const client = await openPlatformClient(DETAIL_FAILURE);
  let body: unknown;
  try {
    body = await requestWithCredentialRetry(
      client,
      { path: `/manager/skills/${encodeURIComponent(slug.trim())}`, timeoutMs: DETAIL_TIMEOUT_MS },
      { failureMessage: DETAIL_FAILURE, unwrapData: false, returnErrorEnvelope: true },
    );
  } catch (error) {
    throw new ApiError(`${DETAIL_FAILURE}: ${errorMessageOf(error).trim() || 'no answer'}`, { httpStatus: statusOf(error) });
  }
  return readMarketplaceSkillDetail(body);
}

function refusalText(body: ArrayBuffer, contentType: string): string {
  const media = contentType.split(';')[0]!.trim().toLowerCase();
  if (body.byteLength > ERROR_BODY_LIMIT || !(media.includes('json') || media === 'text/plain')) return '';
  try {
    const parsed: unknown = JSON.parse(new TextDecoder().decode(body));
    if (parsed === null || typeof parsed !== 'object') return '';
    const { error_msg: errorMsg, message } = parsed as { error_msg?: unknown; message?: unknown };
    const text = (v: unknown) => (typeof v === 'string' ? v.trim() : '');
    return text(errorMsg) || text(message);
  } catch {
    return '';
  }
}

export interface MarketplacePackage {
  data: ArrayBuffer;
  fileName: string;
  contentType: string;
}

/** The skill's package bytes with the name its answer gives, cleaned to be safe to stage. */
export async function downloadMarketplacePackage(detail: Pick<MarketplaceSkillDetail, 'id' | 'name'>): Promise<MarketplacePackage> {
  const client = await openPlatformClient(DOWNLOAD_FAILURE);
  let answer;
  try {
    answer = await client.send({ path: `/manager/skills/download/${encodeURIComponent(String(detail.id))}`, responseType: 'binary', timeoutMs: DOWNLOAD_TIMEOUT_MS });
  } catch (error) {
    throw new Error(`${DOWNLOAD_FAILURE}: ${errorMessageOf(error).trim() || 'no answer'}`);
  }
  const data = answer.body instanceof ArrayBuffer ? answer.body : new ArrayBuffer(0);
  const headers = answer.headers ?? {};
  const contentType = (headers['content-type'] ?? answer.contentType ?? '').trim();
  if (answer.status < 200 || answer.status > 299) {
    throw new ApiError(refusalText(data, contentType) || `${DOWNLOAD_FAILURE}: ${answer.status}`, { httpStatus: answer.status });
  }
  return {
    data,
    fileName: sanitizePackageFileName(dispositionFileName(headers['content-disposition']), detail.name),
    contentType: contentType || 'application/octet-stream',
  };
}

/** Downloads and stages a public skill's package; null once the import is no longer current. */
export async function stageMarketplaceSkill(detail: MarketplaceSkillDetail, slug: string, isCurrent: () => boolean): Promise<StagedPackage | null> {
  const pkg = await downloadMarketplacePackage(detail);
  if (!isCurrent()) return null;
  const staged = await stageSharedSkillPackage({
    share_code: `marketplace-${detail.id}`,
    filename: pkg.fileName || `${detail.name || slug}.zip`,
    content_type: pkg.contentType,
    data_base64: bytesToBase64(pkg.data),
  });
  return isCurrent() ? staged : null;
}
