// What the preview page hands every renderer: the descriptor of the one document it shows.
import type { UiLanguage } from '../../shared/language';
import type { DocumentPreviewDescriptor } from '../../shared/previewClient';

export interface RendererProps {
  descriptor: DocumentPreviewDescriptor;
  // The window's language, for the texts a renderer draws itself (the descriptor's wins).
  language?: UiLanguage;
}
