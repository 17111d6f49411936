// The pages of a skill package import: the link dialog, the install dialog (source, passcode,
// preview, repair and rename) and the compact panel the catalogue shows while the dialog is
// closed.
import Dialog from '@mui/material/Dialog';
import type { ReactNode } from 'react';
import type { SkillPackagePreview } from '../../../app/clients/skills';
import { SHARE_PASSCODE_LENGTH } from '../../../app/share/shareClient';
import type { UiLanguage } from '../../../shared/language';
import { shareSizeText } from '../../shares/shareRecords';
import { conflictText, warningText } from './importText';
import { hasBlockingConflict, isPasscodeInputValid, replacesExisting, type ImportState, type SkillImport } from './useSkillImport';

const ERROR_STYLE = { color: 'var(--error-text, #b91c1c)' };
const MUTED_STYLE = { color: 'var(--surface-text-muted)' };
const BOX_STYLE = { borderColor: 'var(--surface-border)' };

const FORMAT_CHIPS: Record<string, string> = { skill: 'Skill', zip: 'ZIP', directory: 'Directory' };
export const packageFormatChip = (format: string) => FORMAT_CHIPS[format] ?? format;

const isWebAddress = (text: string) => /^https?:\/\//i.test(text);
const hasReservedConflict = (preview: SkillPackagePreview | null) => !!preview?.conflicts.some((c) => c.kind === 'OFFICIAL_NAME_RESERVED');

/** Which of the repair and install buttons an import offers now. */
export function importButtons(s: ImportState) {
  const blocking = hasBlockingConflict(s.preview);
  const chatAsked = !!s.repair?.needs_chat_fallback;
  return {
    passcodeStep: !!s.shareMeta?.passcode_required && !s.preview,
    autoFix: !!s.file && !s.preview && !chatAsked && !!s.issue && !blocking,
    install: !!s.preview,
    installEnabled: !!s.activePath && !blocking && !s.installing && !s.loading,
    installLabel: s.installing ? 'Installing...' : replacesExisting(s.preview) ? 'Replace and install' : 'Install',
    repairInChat: !!s.file && (!!s.error || blocking || chatAsked),
    rename: hasReservedConflict(s.preview),
  };
}

function Line({ label, value }: { label: string; value: ReactNode }) {
  return (
    <div>
      {label}: {value}
    </div>
  );
}

function PreviewNotes({ preview, uiLanguage }: { preview: SkillPackagePreview; uiLanguage: UiLanguage }) {
  return (
    <>
      {preview.conflicts.map((c, i) => (
        <p key={`c${i}`} className="m-0 rounded px-2 py-1 text-xs" role={c.blocking ? 'alert' : undefined} data-testid={c.blocking ? 'import-conflict-blocking' : 'import-conflict'} style={c.blocking ? { ...ERROR_STYLE, background: '#fef2f2' } : { color: '#92400e', background: '#fffbeb' }}>
          {conflictText(c, preview.effective_target_name)}
        </p>
      ))}
      {preview.warnings.map((w, i) => (
        <p key={`w${i}`} className="m-0 rounded px-2 py-1 text-xs" data-testid="import-warning" style={{ color: '#92400e', background: '#fffbeb' }}>
          {warningText(w, uiLanguage)}
        </p>
      ))}
    </>
  );
}

function RenameBox({ importer }: { importer: SkillImport }) {
  const s = importer.state;
  return (
    <div className="flex flex-col gap-1 rounded border p-2" style={BOX_STYLE}>
      <div className="font-medium">Rename to avoid official skill conflict</div>
      <div className="flex gap-2">
        <input
          className="min-w-0 flex-1 rounded border px-2 py-1"
          placeholder="Enter a new skill name"
          value={s.targetName}
          onChange={(e) => importer.patch({ targetName: e.target.value })}
        />
        <button type="button" className="rounded border px-3 py-1" disabled={!s.targetName.trim() || s.loading || s.installing} onClick={() => void importer.recheck()}>
          Recheck
        </button>
      </div>
    </div>
  );
}

function RepairSummary({ s, withChanges }: { s: ImportState; withChanges: boolean }) {
  if (!s.repair) return null;
  return (
    <div className="flex flex-col gap-1 rounded border p-2 text-xs" style={BOX_STYLE} data-testid="import-repair">
      <div className="font-medium">Auto-fix summary</div>
      <div>{s.repair.impact_summary}</div>
      {s.repair.repaired_package_path ? <Line label="Repaired package" value={s.repair.repaired_package_path} /> : null}
      {withChanges ? s.repair.changes.map((c, i) => <div key={i}>{c.summary}</div>) : null}
    </div>
  );
}

// The repair and install buttons the dialog and the inline panel share.
function PackageActions({ importer }: { importer: SkillImport }) {
  const s = importer.state;
  const buttons = importButtons(s);
  return (
    <>
      {buttons.autoFix ? (
        <button type="button" className="rounded border px-3 py-1" disabled={s.repairing || s.installing || s.loading} onClick={() => void importer.autoRepair()}>
          {s.repairing ? 'Repairing...' : 'Auto-fix and recheck'}
        </button>
      ) : null}
      {buttons.install ? (
        <button type="button" className="rounded border px-3 py-1 font-medium" disabled={!buttons.installEnabled} onClick={() => void importer.install()}>
          {buttons.installLabel}
        </button>
      ) : null}
      {buttons.repairInChat ? (
        <button type="button" className="rounded border px-3 py-1" onClick={importer.repairInChat}>
          Repair in chat
        </button>
      ) : null}
    </>
  );
}

function sourceBox(s: ImportState) {
  const meta = s.shareMeta;
  const detail = s.marketDetail;
  const title = meta
    ? meta.share_title || meta.original_filename || s.shareCode || ''
    : detail
      ? detail.title || detail.name || s.slug || ''
      : s.slug || s.shareCode || s.file?.name || '';
  if (!meta && !detail && !s.file && !title) return null;
  const fileName = meta?.original_filename || s.file?.name || '';
  const size = meta ? meta.file_size : s.file ? s.file.size : null;
  return { title, fileName: fileName && fileName !== title ? fileName : '', size, description: meta?.description || detail?.description || '' };
}

export function InstallSkillDialog({ importer, uiLanguage }: { importer: SkillImport; uiLanguage: UiLanguage }) {
  const s = importer.state;
  const buttons = importButtons(s);
  const box = sourceBox(s);
  const passcodeRuleBroken = s.passcode !== '' && !isPasscodeInputValid(s.passcode);
  const busy = s.installing || s.loading;
  const loadingText =
    s.shareCode && !s.preview ? 'Loading shared skill...' : s.slug && !s.preview ? 'Loading marketplace skill...' : 'Previewing skill package...';
  return (
    <Dialog open={s.dialogOpen} onClose={() => !busy && !s.repairing && importer.reset()} aria-labelledby="skill-install-title" maxWidth="sm" fullWidth>
      <div className="flex flex-col gap-3 p-4 text-sm" data-testid="skill-install-dialog">
        <h3 id="skill-install-title" className="m-0 text-base font-semibold">
          Install skill
        </h3>
        {box ? (
          <section className="flex flex-col gap-1 rounded border p-2" style={BOX_STYLE} aria-label="Source details">
            <div className="text-xs font-medium" style={MUTED_STYLE}>
              Source details
            </div>
            <div className="flex items-center gap-2 font-medium">
              <span className="truncate">{box.title}</span>
              {s.shareMeta?.passcode_required ? <span className="rounded border px-1.5 text-xs">Passcode</span> : null}
            </div>
            <div className="text-xs">
              {s.shareCode ? <Line label="Share code" value={s.shareCode} /> : null}
              {s.slug ? <Line label="Marketplace" value={s.slug} /> : null}
              {s.marketDetail?.current_version ? <Line label="Version" value={s.marketDetail.current_version} /> : null}
              {box.fileName ? <Line label="File" value={box.fileName} /> : null}
              {box.size !== null ? <Line label="Size" value={shareSizeText(box.size)} /> : null}
            </div>
            {box.description ? <p className="m-0 text-xs">{box.description}</p> : null}
          </section>
        ) : null}
        {buttons.passcodeStep ? (
          <section className="flex flex-col gap-1" aria-label="Access passcode">
            <div className="flex items-center justify-between">
              <span className="font-medium">Access passcode</span>
              <span className="text-xs" style={MUTED_STYLE}>
                {s.passcode.length}/{SHARE_PASSCODE_LENGTH}
              </span>
            </div>
            <div className="flex gap-2">
              <input
                autoFocus
                className="min-w-0 flex-1 rounded border px-2 py-1"
                type={s.passcodeVisible ? 'text' : 'password'}
                placeholder="Enter passcode"
                autoComplete="off"
                value={s.passcode}
                aria-invalid={s.passcodeError || passcodeRuleBroken ? true : undefined}
                onChange={(e) => importer.patch({ passcode: e.target.value.slice(0, SHARE_PASSCODE_LENGTH), passcodeError: '' })}
                onKeyDown={(e) => e.key === 'Enter' && void importer.submitPasscode()}
              />
              <button type="button" className="rounded border px-2" onClick={() => importer.patch({ passcodeVisible: !s.passcodeVisible })}>
                {s.passcodeVisible ? 'Hide passcode' : 'Show passcode'}
              </button>
            </div>
            {s.passcodeError || passcodeRuleBroken ? (
              <p role="alert" className="m-0 text-xs" style={ERROR_STYLE} data-testid="passcode-error">
                {s.passcodeError || `Passcode must be ${SHARE_PASSCODE_LENGTH} letters or digits.`}
              </p>
            ) : null}
          </section>
        ) : null}
        {s.loading ? (
          <div role="status" className="flex items-center gap-2 rounded px-2 py-1" style={{ background: 'var(--surface-bg-muted, #f3f4f6)' }}>
            <span className="inline-block h-3 w-3 animate-spin rounded-full border-2 border-t-transparent" aria-hidden="true" />
            <span>{loadingText}</span>
          </div>
        ) : null}
        {s.preview ? (
          <section className="flex flex-col gap-2 rounded border p-2" style={BOX_STYLE} aria-label="Preview result">
            <div className="text-xs font-medium" style={MUTED_STYLE}>
              Preview result
            </div>
            <div className="flex items-center gap-2">
              <span className="font-semibold" data-testid="import-target-name">
                {s.preview.effective_target_name}
              </span>
              <span className="rounded border px-1.5 text-xs">{packageFormatChip(s.preview.package_format)}</span>
            </div>
            <p className="m-0 text-xs">{s.preview.description || 'No description'}</p>
            <dl className="m-0 grid grid-cols-4 gap-2 text-center text-xs" data-testid="import-counts">
              {(
                [
                  ['Files', s.preview.file_summary.file_count],
                  ['Scripts', s.preview.file_summary.script_count],
                  ['References', s.preview.file_summary.reference_count],
                  ['Assets', s.preview.file_summary.asset_count],
                ] as const
              ).map(([label, n]) => (
                <div key={label} className="rounded border p-1" style={BOX_STYLE}>
                  <dt>{label}</dt>
                  <dd className="m-0 font-semibold">{n}</dd>
                </div>
              ))}
            </dl>
            <PreviewNotes preview={s.preview} uiLanguage={uiLanguage} />
          </section>
        ) : null}
        {s.error ? (
          <p role="alert" className="m-0 rounded px-2 py-1" style={{ ...ERROR_STYLE, background: '#fef2f2' }} data-testid="import-error">
            {s.error}
          </p>
        ) : null}
        <RepairSummary s={s} withChanges={false} />
        {buttons.rename ? <RenameBox importer={importer} /> : null}
        <div className="flex flex-wrap justify-end gap-2">
          {buttons.passcodeStep ? (
            <button type="button" className="rounded border px-3 py-1" disabled={!isPasscodeInputValid(s.passcode) || s.loading} onClick={() => void importer.submitPasscode()}>
              Install
            </button>
          ) : null}
          <PackageActions importer={importer} />
          <button type="button" className="rounded border px-3 py-1" disabled={busy || s.repairing} onClick={importer.reset}>
            Cancel
          </button>
        </div>
      </div>
    </Dialog>
  );
}

export function LinkImportDialog({ importer }: { importer: SkillImport }) {
  const link = importer.link;
  return (
    <Dialog open={link.open} onClose={link.close} aria-labelledby="skill-link-title" maxWidth="sm" fullWidth>
      <div className="flex flex-col gap-3 p-4 text-sm">
        <h3 id="skill-link-title" className="m-0 text-base font-semibold">
          Install skill via link
        </h3>
        <p className="m-0" style={MUTED_STYLE}>
          Open Platform skills are available at{' '}
          {isWebAddress(link.guideAddress) ? (
            <button type="button" className="underline" onClick={() => void link.openGuide()}>
              {link.guideAddress}
            </button>
          ) : (
            <span>{link.guideAddress}</span>
          )}
          , open a skill page, then copy its page link.
        </p>
        <input
          autoFocus
          className="rounded border px-2 py-1"
          placeholder="Paste a skill share link, share code, or Open Platform skill page link."
          value={link.input}
          aria-invalid={link.error ? true : undefined}
          onChange={(e) => link.setInput(e.target.value)}
          onKeyDown={(e) => e.key === 'Enter' && link.submit()}
        />
        {link.error ? (
          <p role="alert" className="m-0 text-xs" style={ERROR_STYLE}>
            {link.error}
          </p>
        ) : null}
        <div className="flex justify-end gap-2">
          <button type="button" className="rounded border px-3 py-1" onClick={link.close}>
            Cancel
          </button>
          <button type="button" className="rounded border px-3 py-1 font-medium" disabled={!link.input.trim()} onClick={link.submit}>
            Continue
          </button>
        </div>
      </div>
    </Dialog>
  );
}

/** The import's state on the catalogue page while the install dialog is closed. */
export function InlinePackagePanel({ importer, uiLanguage }: { importer: SkillImport; uiLanguage: UiLanguage }) {
  const s = importer.state;
  if (s.dialogOpen) return null;
  if (s.loading) return <p className="m-0" role="status">Previewing skill package...</p>;
  if (!s.preview && !s.error) return null;
  const buttons = importButtons(s);
  const p = s.preview;
  return (
    <section className="flex flex-col gap-2 rounded border p-3" style={BOX_STYLE} aria-label="Skill package preview" data-testid="import-inline">
      <div className="font-medium">Skill package preview</div>
      {s.file ? <div className="text-xs">{s.file.name}</div> : null}
      {s.file && s.activePath && s.activePath !== s.file.path ? <Line label="Current install package" value={s.activePath} /> : null}
      {p ? (
        <div className="text-xs">
          <Line label="Skill" value={p.effective_target_name} />
          <Line label="Description" value={p.description || 'No description'} />
          <Line label="Format" value={packageFormatChip(p.package_format)} />
          <Line
            label="Contents"
            value={[`Scripts ${p.file_summary.script_count}`, `References ${p.file_summary.reference_count}`, `Assets ${p.file_summary.asset_count}`].join(' · ')}
          />
        </div>
      ) : null}
      {s.error ? (
        <p role="alert" className="m-0 text-xs" style={ERROR_STYLE}>
          {s.error}
        </p>
      ) : null}
      {p ? <PreviewNotes preview={p} uiLanguage={uiLanguage} /> : null}
      <RepairSummary s={s} withChanges />
      {buttons.rename ? <RenameBox importer={importer} /> : null}
      <div className="flex flex-wrap gap-2">
        <PackageActions importer={importer} />
        <button type="button" className="rounded border px-3 py-1" onClick={importer.reset}>
          Clear
        </button>
      </div>
    </section>
  );
}
