// The only file types treated as images, with their MIME types.

export interface ImageType {
  extension: string;
  mime: string;
  shownInChat: boolean;
  sentToVisionModels: boolean;
}

export const IMAGE_TYPES: readonly ImageType[] = [
  { extension: 'png', mime: 'image/png', shownInChat: true, sentToVisionModels: true },
  { extension: 'jpg', mime: 'image/jpeg', shownInChat: true, sentToVisionModels: true },
  { extension: 'jpeg', mime: 'image/jpeg', shownInChat: true, sentToVisionModels: true },
  { extension: 'gif', mime: 'image/gif', shownInChat: true, sentToVisionModels: true },
  { extension: 'webp', mime: 'image/webp', shownInChat: true, sentToVisionModels: true },
  { extension: 'bmp', mime: 'image/bmp', shownInChat: true, sentToVisionModels: true },
  { extension: 'svg', mime: 'image/svg+xml', shownInChat: true, sentToVisionModels: false },
];

/** The lower-cased extension of a path or of a URL's path ("" when there is none). */
export function extensionOf(pathOrUrl: string): string {
  let path = pathOrUrl;
  if (/^[a-z][a-z0-9+.-]*:\/\//i.test(pathOrUrl)) {
    try {
      path = new URL(pathOrUrl).pathname;
    } catch {
      // Not a URL after all: the text is the path.
    }
  }
  const name = path.slice(Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\')) + 1);
  const dot = name.lastIndexOf('.');
  return dot > 0 || (dot === 0 && name.length > 1) ? name.slice(dot + 1).toLowerCase() : '';
}

export function imageTypeByExtension(extension: string): ImageType | undefined {
  const ext = extension.toLowerCase();
  return IMAGE_TYPES.find((t) => t.extension === ext);
}

/** The image row of a MIME type ("image/jpg" reads as jpg). */
export function imageTypeByMime(mime: string | null | undefined): ImageType | undefined {
  const m = (mime ?? '').trim().toLowerCase();
  if (m === 'image/jpg') return imageTypeByExtension('jpg');
  return IMAGE_TYPES.find((t) => t.mime === m);
}
