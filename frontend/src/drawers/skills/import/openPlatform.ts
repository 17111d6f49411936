// The open platform's answer for one public skill, checked before anything is downloaded.
import { z } from 'zod';
import { schemaError } from '../../../app/share/shareClient';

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
