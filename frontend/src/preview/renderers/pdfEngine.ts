// The PDF engine, set up once when its chunk loads: the worker module is a file of its own
// beside the page's modules (this engine version evaluates no code from documents, so it
// has no evaluation switch left to turn off), the optional WebAssembly decoders stay off
// (the page policy allows no WebAssembly compilation), and the CMaps
// and standard fonts come from the program's own files, so CJK text and unembedded fonts
// draw offline.
import { getDocument, GlobalWorkerOptions, type PDFDocumentProxy } from 'pdfjs-dist';

GlobalWorkerOptions.workerSrc = new URL('pdfjs-dist/build/pdf.worker.min.mjs', import.meta.url).toString();

/** Where the build puts the engine's data folders, beside the page. */
export const PDF_ASSET_FOLDER = 'pdfjs';

function assetUrl(folder: string): string {
  return new URL(`${PDF_ASSET_FOLDER}/${folder}/`, document.baseURI).toString();
}

export type PdfDocument = PDFDocumentProxy;

export function openPdf(bytes: Uint8Array): Promise<PdfDocument> {
  return getDocument({
    data: bytes,
    cMapUrl: assetUrl('cmaps'),
    cMapPacked: true,
    standardFontDataUrl: assetUrl('standard_fonts'),
    useWasm: false,
  }).promise;
}

/** Ends the document and its worker-side state. */
export function releasePdf(doc: PdfDocument): Promise<void> {
  return doc.loadingTask.destroy();
}
