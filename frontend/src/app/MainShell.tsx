// Minimal main page: shows whether the desktop shell is present and the line of commands
// this build does not offer yet. The application root replaces it.
import { isDesktopRuntime } from '../shared/commands';
import { normalizeUiLanguage } from '../shared/language';
import { UnavailableNotice } from '../shared/UnavailableNotice';

export function MainShell() {
  const language = normalizeUiLanguage(typeof navigator === 'undefined' ? 'en' : navigator.language);
  return (
    <div className="flex h-full flex-col">
      <UnavailableNotice language={language} />
      <main className="flex flex-1 items-center justify-center text-sm">
        {isDesktopRuntime() ? 'Halvet Desktop' : 'Open the address that Halvet Desktop printed to use this page.'}
      </main>
    </div>
  );
}
