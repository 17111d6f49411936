// Sizing rules of the paged renderers, apart from the engines so they can be checked alone.

export const PDF_MIN_SCALE = 0.5;
export const PDF_MAX_SCALE = 3;
export const PDF_ZOOM_STEP = 0.1;
export const DOCX_MIN_SCALE = 0.5;
export const DOCX_MAX_SCALE = 1.35;
/** Pixels kept free beside the pages when fitting to the width. */
export const FIT_ALLOWANCE = 16;
export const PPTX_DEFAULT_RATIO = 16 / 9;
export const PPTX_MIN_CANVAS_WIDTH = 320;

const clamp = (value: number, low: number, high: number) => Math.min(high, Math.max(low, value));

/** Scale at which a page `pageWidth` points wide fills `available` pixels; 1 when unknown. */
export function pdfFitScale(available: number | null, pageWidth: number): number {
  if (available === null || !(available > 0) || !(pageWidth > 0)) return 1;
  return clamp(Math.max(1, available - FIT_ALLOWANCE) / pageWidth, PDF_MIN_SCALE, PDF_MAX_SCALE);
}

export function canZoomOut(effective: number): boolean {
  return effective > PDF_MIN_SCALE;
}

export function canZoomIn(effective: number): boolean {
  return effective < PDF_MAX_SCALE;
}

/** The zoom factor after one step; the effective scale is fit × zoom. */
export function zoomOutFactor(fit: number, zoom: number): number {
  return Math.max(PDF_MIN_SCALE, fit * zoom - PDF_ZOOM_STEP) / fit;
}

export function zoomInFactor(fit: number, zoom: number): number {
  return Math.min(PDF_MAX_SCALE, fit * zoom + PDF_ZOOM_STEP) / fit;
}

export function zoomPercent(effective: number): string {
  return `${Math.round(effective * 100)}%`;
}

/** Scale of DOCX pages `contentWidth` wide in `available` pixels. */
export function docxFitScale(available: number, contentWidth: number): number {
  return clamp((available - FIT_ALLOWANCE) / contentWidth, DOCX_MIN_SCALE, DOCX_MAX_SCALE);
}

/** Width over height of a slide size, 16/9 when it is not known. */
export function slideRatio(width: number | undefined, height: number | undefined): number {
  return Number.isFinite(width) && Number.isFinite(height) && (width as number) > 0 && (height as number) > 0
    ? (width as number) / (height as number)
    : PPTX_DEFAULT_RATIO;
}

/** CSS size of the slide canvas in an area `aw` × `ah`; null when the area has no size. */
export function slideCanvasSize(aw: number, ah: number, ratio: number): { width: number; height: number } | null {
  if (!(aw > 0) || !(ah > 0)) return null;
  let fittedWidth = aw;
  if (aw / ratio > ah) fittedWidth = ah * ratio;
  const w = Math.max(1, Math.floor(Math.min(aw, Math.max(fittedWidth, Math.min(PPTX_MIN_CANVAS_WIDTH, aw)))));
  const h = Math.max(1, Math.floor(w / ratio));
  if (h > ah) {
    const height = Math.floor(ah);
    return { width: Math.floor(height * ratio), height };
  }
  return { width: w, height: h };
}

/** A backing-store side for a CSS side at device pixel ratio `ratio`. */
export function backingSide(css: number, ratio: number): number {
  return Math.max(1, Math.round(css * ratio));
}
