// The share side of an import: a share's public metadata checked to be a skill package, then
// its content downloaded, encoded and staged by the core as a local package file. Each await
// is followed by a check of the caller's request token; a stale step returns null and stages
// nothing.
import { bytesToBase64 } from '../../../app/deepLinks';
import { stageSharedSkillPackage } from '../../../app/clients/skills';
import { downloadShareContent, getShareMetadata } from '../../../app/share/shareClient';

export type ShareMetadata = NonNullable<Awaited<ReturnType<typeof getShareMetadata>>['data']>;
export type StagedPackage = Awaited<ReturnType<typeof stageSharedSkillPackage>>;

export async function loadSharedSkillMetadata(shareCode: string, isCurrent: () => boolean): Promise<ShareMetadata | null> {
  const envelope = await getShareMetadata(shareCode);
  if (!isCurrent()) return null;
  if (!envelope.status || !envelope.data) throw new Error(envelope.error_msg?.trim() || 'The share link is invalid or expired.');
  if (envelope.data.share_type !== 'skill') throw new Error('This share is not a skill package and cannot be installed.');
  return envelope.data;
}

export const sharedPackageFileName = (shareCode: string, metadata: ShareMetadata) =>
  metadata.original_filename?.trim() || metadata.share_title.trim() || `${shareCode}.skill`;

export async function stageSharedSkill(shareCode: string, metadata: ShareMetadata, passcode: string | null, isCurrent: () => boolean): Promise<StagedPackage | null> {
  const content = await downloadShareContent(shareCode, passcode);
  if (!isCurrent()) return null;
  const data = bytesToBase64(content);
  const staged = await stageSharedSkillPackage({
    share_code: shareCode,
    filename: sharedPackageFileName(shareCode, metadata),
    content_type: metadata.content_type?.trim() || 'application/zip',
    data_base64: data,
  });
  return isCurrent() ? staged : null;
}
