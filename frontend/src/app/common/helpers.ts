// Small helpers shared by the main window and its drawers.
import { errorMessageOf } from '../../shared/errors';
import { normalizeUiLanguage, type UiLanguage } from '../../shared/language';
import { extensionOf, imageTypeByExtension } from '../model/imageTypes';

/** A readable message: the text, or the `message` of a JSON object inside it; else the fallback. */
export function extractErrorMessage(error: unknown, fallback: string): string {
  const text = errorMessageOf(error).trim();
  if (text === '') return fallback;
  const open = text.indexOf('{');
  const close = text.lastIndexOf('}');
  if (open >= 0 && close > open) {
    try {
      const parsed: unknown = JSON.parse(text.slice(open, close + 1));
      if (typeof parsed === 'object' && parsed !== null && !Array.isArray(parsed)) {
        const message = (parsed as { message?: unknown }).message;
        if (typeof message === 'string' && message.trim() !== '') return message.trim();
      }
    } catch {
      // Not JSON: the text itself.
    }
  }
  return text;
}

/** The MIME type of an image, ZIP or skill package by its extension; undefined otherwise. */
export function guessMimeType(pathOrUrl: string): string | undefined {
  const extension = extensionOf(pathOrUrl);
  const image = imageTypeByExtension(extension);
  if (image) return image.mime;
  if (extension === 'zip') return 'application/zip';
  if (extension === 'skill') return 'application/x-halvet-skill-package';
  return undefined;
}

export function readFileAsDataUrl(file: File): Promise<string> {
  const failure = () => new Error(`Unable to read pasted image: ${file.name || 'unnamed file'}`);
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => (typeof reader.result === 'string' ? resolve(reader.result) : reject(failure()));
    reader.onerror = () => reject(failure());
    reader.readAsDataURL(file);
  });
}

const HOME_FORMS = [/^\/Users\/[^/]+/, /^[A-Za-z]:\\users\\[^\\]+/i, /^\/home\/[^/]+/];

/** A home folder at the start of a path becomes "~" (macOS, Windows and Linux forms). */
export function shortenHomePath(path: string | null | undefined): string {
  if (!path) return '';
  for (const form of HOME_FORMS) {
    if (form.test(path)) return path.replace(form, '~');
  }
  return path;
}

export function isEditableTarget(target: unknown): boolean {
  if (typeof Element === 'undefined' || !(target instanceof Element)) return false;
  if ((target as HTMLElement).isContentEditable) return true;
  const tag = target.tagName.toLowerCase();
  if (tag === 'textarea' || tag === 'select') return true;
  if (tag !== 'input') return false;
  const type = ((target as HTMLInputElement).type || 'text').toLowerCase();
  return ['text', 'search', 'email', 'url', 'tel', 'password', 'number'].includes(type);
}

export function systemUiLanguage(): UiLanguage {
  return normalizeUiLanguage(typeof navigator === 'undefined' ? 'en' : navigator.language || 'en');
}
