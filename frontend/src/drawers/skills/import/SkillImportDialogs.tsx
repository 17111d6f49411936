// The pages of a skill package import: the link dialog, the install dialog (source, passcode,
// preview, repair and rename) and the compact panel the catalogue shows while the dialog is
// closed.
import Dialog from '@mui/material/Dialog';
import type { ReactNode } from 'react';
import type { SkillPackagePreview } from '../../../app/clients/skills';
import { SHARE_PASSCODE_LENGTH } from '../../../app/share/shareClient';
import { pickText3, type UiLanguage } from '../../../shared/language';
import { shareSizeText } from '../../shares/shareRecords';
import { conflictText, warningText } from './importText';
import { hasBlockingConflict, isPasscodeInputValid, replacesExisting, type ImportState, type SkillImport } from './useSkillImport';

const ERROR_STYLE = { color: 'var(--error-text, #b91c1c)' };
const MUTED_STYLE = { color: 'var(--surface-text-muted)' };
const BOX_STYLE = { borderColor: 'var(--surface-border)' };

const FORMAT_CHIPS: Record<string, [zh: string, en: string, ja: string]> = { skill: ['技能', 'Skill', 'スキル'], zip: ['ZIP', 'ZIP', 'ZIP'], directory: ['文件夹', 'Directory', 'フォルダー'] };
export const packageFormatChip = (format: string, language: UiLanguage) => (FORMAT_CHIPS[format] ? pickText3(language, ...FORMAT_CHIPS[format]) : format);
const textsOf = (language: UiLanguage) => (zh: string, en: string, ja: string) => pickText3(language, zh, en, ja);

const previewingText = (language: UiLanguage) => pickText3(language, '正在预览技能包...', 'Previewing skill package...', 'スキルパッケージをプレビュー中...');
const noDescriptionText = (language: UiLanguage) => pickText3(language, '无说明', 'No description', '説明なし');
const scriptsText = (language: UiLanguage) => pickText3(language, '脚本', 'Scripts', 'スクリプト');
const referencesText = (language: UiLanguage) => pickText3(language, '参考资料', 'References', '参考資料');
const assetsText = (language: UiLanguage) => pickText3(language, '素材', 'Assets', '素材');

const isWebAddress = (text: string) => /^https?:\/\//i.test(text);
const hasReservedConflict = (preview: SkillPackagePreview | null) => !!preview?.conflicts.some((c) => c.kind === 'OFFICIAL_NAME_RESERVED');

/** Which of the repair and install buttons an import offers now. */
export function importButtons(s: ImportState, language: UiLanguage) {
  const t = textsOf(language);
  const blocking = hasBlockingConflict(s.preview);
  const chatAsked = !!s.repair?.needs_chat_fallback;
  return {
    passcodeStep: !!s.shareMeta?.passcode_required && !s.preview,
    autoFix: !!s.file && !s.preview && !chatAsked && !!s.issue && !blocking,
    install: !!s.preview,
    installEnabled: !!s.activePath && !blocking && !s.installing && !s.loading,
    installLabel: s.installing ? t('正在安装...', 'Installing...', 'インストール中...') : replacesExisting(s.preview) ? t('替换并安装', 'Replace and install', '置き換えてインストール') : t('安装', 'Install', 'インストール'),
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
          {conflictText(c, preview.effective_target_name, uiLanguage)}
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

function RenameBox({ importer, uiLanguage }: { importer: SkillImport; uiLanguage: UiLanguage }) {
  const s = importer.state;
  const t = textsOf(uiLanguage);
  return (
    <div className="flex flex-col gap-1 rounded border p-2" style={BOX_STYLE}>
      <div className="font-medium">{t('重命名以避免与官方技能冲突', 'Rename to avoid official skill conflict', '公式スキルとの衝突を避けるため名前を変更')}</div>
      <div className="flex gap-2">
        <input
          className="min-w-0 flex-1 rounded border px-2 py-1"
          placeholder={t('输入新的技能名称', 'Enter a new skill name', '新しいスキル名を入力')}
          value={s.targetName}
          onChange={(e) => importer.patch({ targetName: e.target.value })}
        />
        <button type="button" className="rounded border px-3 py-1" disabled={!s.targetName.trim() || s.loading || s.installing} onClick={() => void importer.recheck()}>
          {t('重新检查', 'Recheck', '再確認')}
        </button>
      </div>
    </div>
  );
}

function RepairSummary({ s, withChanges, uiLanguage }: { s: ImportState; withChanges: boolean; uiLanguage: UiLanguage }) {
  if (!s.repair) return null;
  const t = textsOf(uiLanguage);
  return (
    <div className="flex flex-col gap-1 rounded border p-2 text-xs" style={BOX_STYLE} data-testid="import-repair">
      <div className="font-medium">{t('自动修复摘要', 'Auto-fix summary', '自動修正のまとめ')}</div>
      <div>{s.repair.impact_summary}</div>
      {s.repair.repaired_package_path ? <Line label={t('修复后的技能包', 'Repaired package', '修正後のパッケージ')} value={s.repair.repaired_package_path} /> : null}
      {withChanges ? s.repair.changes.map((c, i) => <div key={i}>{c.summary}</div>) : null}
    </div>
  );
}

// The repair and install buttons the dialog and the inline panel share.
function PackageActions({ importer, uiLanguage }: { importer: SkillImport; uiLanguage: UiLanguage }) {
  const s = importer.state;
  const buttons = importButtons(s, uiLanguage);
  const t = textsOf(uiLanguage);
  return (
    <>
      {buttons.autoFix ? (
        <button type="button" className="rounded border px-3 py-1" disabled={s.repairing || s.installing || s.loading} onClick={() => void importer.autoRepair()}>
          {s.repairing ? t('正在修复...', 'Repairing...', '修正中...') : t('自动修复并重新检查', 'Auto-fix and recheck', '自動修正して再確認')}
        </button>
      ) : null}
      {buttons.install ? (
        <button type="button" className="rounded border px-3 py-1 font-medium" disabled={!buttons.installEnabled} onClick={() => void importer.install()}>
          {buttons.installLabel}
        </button>
      ) : null}
      {buttons.repairInChat ? (
        <button type="button" className="rounded border px-3 py-1" onClick={importer.repairInChat}>
          {t('在对话中修复', 'Repair in chat', 'チャットで修正')}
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
  const buttons = importButtons(s, uiLanguage);
  const t = textsOf(uiLanguage);
  const box = sourceBox(s);
  const passcodeRuleBroken = s.passcode !== '' && !isPasscodeInputValid(s.passcode);
  const busy = s.installing || s.loading;
  const loadingText =
    s.shareCode && !s.preview
      ? t('正在加载分享的技能...', 'Loading shared skill...', '共有されたスキルを読み込み中...')
      : s.slug && !s.preview
        ? t('正在加载技能市场中的技能...', 'Loading marketplace skill...', 'マーケットのスキルを読み込み中...')
        : previewingText(uiLanguage);
  return (
    <Dialog open={s.dialogOpen} onClose={() => !busy && !s.repairing && importer.reset()} aria-labelledby="skill-install-title" maxWidth="sm" fullWidth>
      <div className="flex flex-col gap-3 p-4 text-sm" data-testid="skill-install-dialog">
        <h3 id="skill-install-title" className="m-0 text-base font-semibold">
          {t('安装技能', 'Install skill', 'スキルをインストール')}
        </h3>
        {box ? (
          <section className="flex flex-col gap-1 rounded border p-2" style={BOX_STYLE} aria-label={t('来源详情', 'Source details', '入手元の詳細')}>
            <div className="text-xs font-medium" style={MUTED_STYLE}>
              {t('来源详情', 'Source details', '入手元の詳細')}
            </div>
            <div className="flex items-center gap-2 font-medium">
              <span className="truncate">{box.title}</span>
              {s.shareMeta?.passcode_required ? <span className="rounded border px-1.5 text-xs">{t('访问码', 'Passcode', 'パスコード')}</span> : null}
            </div>
            <div className="text-xs">
              {s.shareCode ? <Line label={t('分享码', 'Share code', '共有コード')} value={s.shareCode} /> : null}
              {s.slug ? <Line label={t('技能市场', 'Marketplace', 'マーケット')} value={s.slug} /> : null}
              {s.marketDetail?.current_version ? <Line label={t('版本', 'Version', 'バージョン')} value={s.marketDetail.current_version} /> : null}
              {box.fileName ? <Line label={t('文件', 'File', 'ファイル')} value={box.fileName} /> : null}
              {box.size !== null ? <Line label={t('大小', 'Size', 'サイズ')} value={shareSizeText(box.size)} /> : null}
            </div>
            {box.description ? <p className="m-0 text-xs">{box.description}</p> : null}
          </section>
        ) : null}
        {buttons.passcodeStep ? (
          <section className="flex flex-col gap-1" aria-label={t('访问码', 'Access passcode', 'アクセス用パスコード')}>
            <div className="flex items-center justify-between">
              <span className="font-medium">{t('访问码', 'Access passcode', 'アクセス用パスコード')}</span>
              <span className="text-xs" style={MUTED_STYLE}>
                {s.passcode.length}/{SHARE_PASSCODE_LENGTH}
              </span>
            </div>
            <div className="flex gap-2">
              <input
                autoFocus
                className="min-w-0 flex-1 rounded border px-2 py-1"
                type={s.passcodeVisible ? 'text' : 'password'}
                placeholder={t('输入访问码', 'Enter passcode', 'パスコードを入力')}
                autoComplete="off"
                value={s.passcode}
                aria-invalid={s.passcodeError || passcodeRuleBroken ? true : undefined}
                onChange={(e) => importer.patch({ passcode: e.target.value.slice(0, SHARE_PASSCODE_LENGTH), passcodeError: '' })}
                onKeyDown={(e) => e.key === 'Enter' && void importer.submitPasscode()}
              />
              <button type="button" className="rounded border px-2" onClick={() => importer.patch({ passcodeVisible: !s.passcodeVisible })}>
                {s.passcodeVisible ? t('隐藏访问码', 'Hide passcode', 'パスコードを隠す') : t('显示访问码', 'Show passcode', 'パスコードを表示')}
              </button>
            </div>
            {s.passcodeError || passcodeRuleBroken ? (
              <p role="alert" className="m-0 text-xs" style={ERROR_STYLE} data-testid="passcode-error">
                {s.passcodeError || t(`访问码必须是 ${SHARE_PASSCODE_LENGTH} 位字母或数字。`, `Passcode must be ${SHARE_PASSCODE_LENGTH} letters or digits.`, `パスコードは英数字 ${SHARE_PASSCODE_LENGTH} 文字です。`)}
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
          <section className="flex flex-col gap-2 rounded border p-2" style={BOX_STYLE} aria-label={t('预览结果', 'Preview result', 'プレビューの結果')}>
            <div className="text-xs font-medium" style={MUTED_STYLE}>
              {t('预览结果', 'Preview result', 'プレビューの結果')}
            </div>
            <div className="flex items-center gap-2">
              <span className="font-semibold" data-testid="import-target-name">
                {s.preview.effective_target_name}
              </span>
              <span className="rounded border px-1.5 text-xs">{packageFormatChip(s.preview.package_format, uiLanguage)}</span>
            </div>
            <p className="m-0 text-xs">{s.preview.description || noDescriptionText(uiLanguage)}</p>
            <dl className="m-0 grid grid-cols-4 gap-2 text-center text-xs" data-testid="import-counts">
              {(
                [
                  [t('文件', 'Files', 'ファイル'), s.preview.file_summary.file_count],
                  [scriptsText(uiLanguage), s.preview.file_summary.script_count],
                  [referencesText(uiLanguage), s.preview.file_summary.reference_count],
                  [assetsText(uiLanguage), s.preview.file_summary.asset_count],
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
        <RepairSummary s={s} withChanges={false} uiLanguage={uiLanguage} />
        {buttons.rename ? <RenameBox importer={importer} uiLanguage={uiLanguage} /> : null}
        <div className="flex flex-wrap justify-end gap-2">
          {buttons.passcodeStep ? (
            <button type="button" className="rounded border px-3 py-1" disabled={!isPasscodeInputValid(s.passcode) || s.loading} onClick={() => void importer.submitPasscode()}>
              {t('安装', 'Install', 'インストール')}
            </button>
          ) : null}
          <PackageActions importer={importer} uiLanguage={uiLanguage} />
          <button type="button" className="rounded border px-3 py-1" disabled={busy || s.repairing} onClick={importer.reset}>
            {t('取消', 'Cancel', 'キャンセル')}
          </button>
        </div>
      </div>
    </Dialog>
  );
}

export function LinkImportDialog({ importer, uiLanguage }: { importer: SkillImport; uiLanguage: UiLanguage }) {
  const link = importer.link;
  const t = textsOf(uiLanguage);
  return (
    <Dialog open={link.open} onClose={link.close} aria-labelledby="skill-link-title" maxWidth="sm" fullWidth>
      <div className="flex flex-col gap-3 p-4 text-sm">
        <h3 id="skill-link-title" className="m-0 text-base font-semibold">
          {t('通过链接安装技能', 'Install skill via link', 'リンクからスキルをインストール')}
        </h3>
        <p className="m-0" style={MUTED_STYLE}>
          {t('开放平台的技能位于', 'Open Platform skills are available at', 'Open Platform のスキルは')}{' '}
          {isWebAddress(link.guideAddress) ? (
            <button type="button" className="underline" onClick={() => void link.openGuide()}>
              {link.guideAddress}
            </button>
          ) : (
            <span>{link.guideAddress}</span>
          )}
          {t('，打开一个技能页面，然后复制其页面链接。', ', open a skill page, then copy its page link.', ' にあります。スキルのページを開き、そのリンクをコピーしてください。')}
        </p>
        <input
          autoFocus
          className="rounded border px-2 py-1"
          placeholder={t('粘贴技能分享链接、分享码或开放平台技能页面链接。', 'Paste a skill share link, share code, or Open Platform skill page link.', 'スキルの共有リンク、共有コード、または Open Platform のスキルページのリンクを貼り付けてください。')}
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
            {t('取消', 'Cancel', 'キャンセル')}
          </button>
          <button type="button" className="rounded border px-3 py-1 font-medium" disabled={!link.input.trim()} onClick={link.submit}>
            {t('继续', 'Continue', '続ける')}
          </button>
        </div>
      </div>
    </Dialog>
  );
}

/** The import's state on the catalogue page while the install dialog is closed. */
export function InlinePackagePanel({ importer, uiLanguage }: { importer: SkillImport; uiLanguage: UiLanguage }) {
  const s = importer.state;
  const t = textsOf(uiLanguage);
  if (s.dialogOpen) return null;
  if (s.loading) return <p className="m-0" role="status">{previewingText(uiLanguage)}</p>;
  if (!s.preview && !s.error) return null;
  const buttons = importButtons(s, uiLanguage);
  const p = s.preview;
  return (
    <section className="flex flex-col gap-2 rounded border p-3" style={BOX_STYLE} aria-label={t('技能包预览', 'Skill package preview', 'スキルパッケージのプレビュー')} data-testid="import-inline">
      <div className="font-medium">{t('技能包预览', 'Skill package preview', 'スキルパッケージのプレビュー')}</div>
      {s.file ? <div className="text-xs">{s.file.name}</div> : null}
      {s.file && s.activePath && s.activePath !== s.file.path ? <Line label={t('当前安装包', 'Current install package', '現在のインストールパッケージ')} value={s.activePath} /> : null}
      {p ? (
        <div className="text-xs">
          <Line label={t('技能', 'Skill', 'スキル')} value={p.effective_target_name} />
          <Line label={t('说明', 'Description', '説明')} value={p.description || noDescriptionText(uiLanguage)} />
          <Line label={t('格式', 'Format', '形式')} value={packageFormatChip(p.package_format, uiLanguage)} />
          <Line
            label={t('内容', 'Contents', '内容')}
            value={[`${scriptsText(uiLanguage)} ${p.file_summary.script_count}`, `${referencesText(uiLanguage)} ${p.file_summary.reference_count}`, `${assetsText(uiLanguage)} ${p.file_summary.asset_count}`].join(' · ')}
          />
        </div>
      ) : null}
      {s.error ? (
        <p role="alert" className="m-0 text-xs" style={ERROR_STYLE}>
          {s.error}
        </p>
      ) : null}
      {p ? <PreviewNotes preview={p} uiLanguage={uiLanguage} /> : null}
      <RepairSummary s={s} withChanges uiLanguage={uiLanguage} />
      {buttons.rename ? <RenameBox importer={importer} uiLanguage={uiLanguage} /> : null}
      <div className="flex flex-wrap gap-2">
        <PackageActions importer={importer} uiLanguage={uiLanguage} />
        <button type="button" className="rounded border px-3 py-1" onClick={importer.reset}>
          {t('清除', 'Clear', 'クリア')}
        </button>
      </div>
    </section>
  );
}
