// What an opened drawer or side panel shows while this build has no view for it.
import CloseIcon from '@mui/icons-material/Close';
import { pickText3, type UiLanguage } from '../../shared/language';

export default function NotAvailablePanel({ title, uiLanguage, onClose }: { title: string; uiLanguage: UiLanguage; onClose: () => void }) {
  const prefix = pickText3(uiLanguage, '此版本暂不可用：', 'Not available in this build yet: ', 'このビルドではまだ利用できません: ');
  return (
    <section className="flex h-full w-[360px] shrink-0 flex-col border-l pt-10" style={{ background: 'var(--surface-bg)', borderColor: 'var(--surface-border)' }} aria-label={title} data-testid="drawer-slot">
      <div className="flex items-center gap-2 border-b px-3 py-2" style={{ borderColor: 'var(--surface-border)' }}>
        <h2 className="m-0 flex-1 text-sm font-semibold">{title}</h2>
        <button type="button" aria-label="Close" title="Close" onClick={onClose}>
          <CloseIcon fontSize="small" />
        </button>
      </div>
      <p role="status" className="m-0 p-3 text-sm" style={{ color: 'var(--surface-text-muted)' }}>{prefix + title}</p>
    </section>
  );
}
