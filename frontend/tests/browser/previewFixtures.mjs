// Small documents of every preview kind, written on the fly (the slide deck, which no
// package here writes, is a fixture file: two 4:3 slides).
import { copyFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import * as XLSX from '@e965/xlsx';
import JSZip from 'jszip';

const here = dirname(fileURLToPath(import.meta.url));

/** A PDF of `pages` US-letter pages, each with one line of text in an unembedded standard font. */
export function pdfBytes(pages, label) {
  const objects = [];
  const add = (body) => objects.push(body) && objects.length;
  const catalog = add('');
  const tree = add('');
  const font = add('<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>');
  const kids = [];
  for (let n = 1; n <= pages; n++) {
    const text = `BT /F1 36 Tf 72 700 Td (${label} page ${n}) Tj ET`;
    const content = add(`<< /Length ${text.length} >>\nstream\n${text}\nendstream`);
    kids.push(add(`<< /Type /Page /Parent ${tree} 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 ${font} 0 R >> >> /Contents ${content} 0 R >>`));
  }
  objects[catalog - 1] = `<< /Type /Catalog /Pages ${tree} 0 R >>`;
  objects[tree - 1] = `<< /Type /Pages /Kids [${kids.map((k) => `${k} 0 R`).join(' ')}] /Count ${pages} >>`;
  let out = '%PDF-1.4\n';
  const offsets = [];
  objects.forEach((body, i) => {
    offsets.push(out.length);
    out += `${i + 1} 0 obj\n${body}\nendobj\n`;
  });
  const xref = out.length;
  out += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n${offsets.map((o) => `${String(o).padStart(10, '0')} 00000 n \n`).join('')}`;
  out += `trailer\n<< /Size ${objects.length + 1} /Root ${catalog} 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return Buffer.from(out, 'latin1');
}

/** A one-page DOCX with a heading, a paragraph and a Word bullet (U+F0B7 in Symbol, as python-docx's List Bullet). */
export async function docxBytes() {
  const W = 'http://schemas.openxmlformats.org/wordprocessingml/2006/main';
  const REL = 'http://schemas.openxmlformats.org/officeDocument/2006/relationships';
  const zip = new JSZip();
  zip.file('[Content_Types].xml', '<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/><Override PartName="/word/numbering.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.numbering+xml"/></Types>');
  zip.file('_rels/.rels', `<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="${REL}/officeDocument" Target="word/document.xml"/></Relationships>`);
  zip.file('word/_rels/document.xml.rels', `<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="${REL}/numbering" Target="numbering.xml"/></Relationships>`);
  zip.file('word/numbering.xml', `<?xml version="1.0" encoding="UTF-8"?><w:numbering xmlns:w="${W}"><w:abstractNum w:abstractNumId="0"><w:lvl w:ilvl="0"><w:start w:val="1"/><w:numFmt w:val="bullet"/><w:lvlText w:val="\uF0B7"/><w:lvlJc w:val="left"/><w:pPr><w:ind w:left="720" w:hanging="360"/></w:pPr><w:rPr><w:rFonts w:ascii="Symbol" w:hAnsi="Symbol" w:hint="default"/></w:rPr></w:lvl></w:abstractNum><w:num w:numId="1"><w:abstractNumId w:val="0"/></w:num></w:numbering>`);
  zip.file('word/document.xml', `<?xml version="1.0" encoding="UTF-8"?><w:document xmlns:w="${W}"><w:body><w:p><w:r><w:rPr><w:b/><w:sz w:val="48"/></w:rPr><w:t>Quarterly notes</w:t></w:r></w:p><w:p><w:r><w:t>The preview lays this page out and fits it to the window.</w:t></w:r></w:p><w:p><w:pPr><w:pStyle w:val="ListBullet"/><w:numPr><w:ilvl w:val="0"/><w:numId w:val="1"/></w:numPr></w:pPr><w:r><w:t>Shipped on time</w:t></w:r></w:p><w:sectPr><w:pgSz w:w="12240" w:h="15840"/><w:pgMar w:top="1440" w:right="1440" w:bottom="1440" w:left="1440"/></w:sectPr></w:body></w:document>`);
  return zip.generateAsync({ type: 'nodebuffer' });
}

/** A workbook whose sheet starts at B2 and has the merged area B2:D2. */
export function xlsxBytes() {
  const sheet = XLSX.utils.aoa_to_sheet([['Merged title'], ['Region', 'Q1', 'Q2'], ['North', 10, 12], ['South', 7, 9]], { origin: 'B2' });
  sheet['!ref'] = 'B2:D5';
  sheet['!merges'] = [XLSX.utils.decode_range('B2:D2')];
  const book = XLSX.utils.book_new();
  XLSX.utils.book_append_sheet(book, sheet, 'Summary');
  return XLSX.write(book, { type: 'buffer', bookType: 'xlsx' });
}

/** A one-sheet workbook of `rows` by `columns` filled cells, numbers and texts alternating. */
export function filledWorkbookBytes(rows, columns) {
  const data = [];
  for (let r = 0; r < rows; r++) data.push(Array.from({ length: columns }, (_, c) => (c % 2 === 0 ? r * columns + c : `R${r}C${c}`)));
  const book = XLSX.utils.book_new();
  XLSX.utils.book_append_sheet(book, XLSX.utils.aoa_to_sheet(data), 'Cells');
  return XLSX.write(book, { type: 'buffer', bookType: 'xlsx' });
}

export const MARKDOWN = '---\ntitle: Hidden front matter\n---\n# Preview heading\n\nInline math $E = mc^2$ and a [local link](other.md).\n\n$$\n\\int_0^1 x\\,dx\n$$\n';

// A page that tries to change itself and to reach the core; in the preview it may do neither.
export const HTML = '<!doctype html><html><head><title>t</title></head><body><h1 id="h">Static page</h1><form action="/ipc/stop_chat" method="post"><button>send</button></form><script>document.getElementById("h").textContent="SCRIPT RAN";fetch("/ipc/stop_chat",{method:"POST",body:"{}"});</script></body></html>';

/** Writes every fixture into `folder`; returns their paths by kind. */
export async function writePreviewFixtures(folder) {
  const paths = {
    pdf: join(folder, 'three-pages.pdf'),
    docx: join(folder, 'notes.docx'),
    pptx: join(folder, 'deck.pptx'),
    xlsx: join(folder, 'sheet.xlsx'),
    markdown: join(folder, 'readme.md'),
    html: join(folder, 'page.html'),
  };
  writeFileSync(paths.pdf, pdfBytes(3, 'First'));
  writeFileSync(paths.docx, await docxBytes());
  copyFileSync(join(here, 'fixtures/deck-4x3.pptx'), paths.pptx);
  writeFileSync(paths.xlsx, xlsxBytes());
  writeFileSync(paths.markdown, MARKDOWN);
  writeFileSync(paths.html, HTML);
  return paths;
}
