#!/usr/bin/python3
"""The office runtime's inspect script over small workbooks: a formula without a cached
value is judged after LibreOffice recalculates a copy, a cached error needs no
recalculation, and without LibreOffice the unchecked cells are named in the warnings."""

import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile

SCRIPT = os.path.join(os.path.dirname(__file__), "..", "..", "..", "resources", "office-runtime-oss", "python",
                      "render_inspect.py")
SOFFICE = shutil.which("soffice")

CONTENT_TYPES = """<?xml version="1.0" encoding="UTF-8"?>
<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">
<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>
<Default Extension="xml" ContentType="application/xml"/>
<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>
<Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>
</Types>"""
ROOT_RELS = """<?xml version="1.0" encoding="UTF-8"?>
<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">
<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/>
</Relationships>"""
WORKBOOK = """<?xml version="1.0" encoding="UTF-8"?>
<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">
<sheets><sheet name="Sheet1" sheetId="1" r:id="rId1"/></sheets>
</workbook>"""
WORKBOOK_RELS = """<?xml version="1.0" encoding="UTF-8"?>
<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">
<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/>
</Relationships>"""


def sheet(cells):
    return ('<?xml version="1.0" encoding="UTF-8"?>\n'
            '<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>'
            '<row r="1"><c r="A1"><v>6</v></c></row><row r="7">%s</row></sheetData></worksheet>' % cells)


def write_workbook(path, cells):
    with zipfile.ZipFile(path, "w") as z:
        z.writestr("[Content_Types].xml", CONTENT_TYPES)
        z.writestr("_rels/.rels", ROOT_RELS)
        z.writestr("xl/workbook.xml", WORKBOOK)
        z.writestr("xl/_rels/workbook.xml.rels", WORKBOOK_RELS)
        z.writestr("xl/worksheets/sheet1.xml", sheet(cells))


UNCACHED_ERROR = '<c r="B7"><f>1/0</f><v></v></c>'  # as openpyxl writes "=1/0"
CACHED_ERROR = '<c r="B7" t="e"><f>1/0</f><v>#DIV/0!</v></c>'
CACHED_GOOD = '<c r="B7"><f>A1*2</f><v>12</v></c>'


class RenderInspect(unittest.TestCase):
    def inspect(self, cells, with_soffice):
        root = tempfile.mkdtemp(prefix="render-inspect-test-")
        self.addCleanup(shutil.rmtree, root, True)
        final = os.path.join(root, "final", "book.xlsx")
        os.makedirs(os.path.dirname(final))
        write_workbook(final, cells)
        with open(final, "rb") as f:
            before = hashlib.sha256(f.read()).hexdigest()
        env = {k: v for k, v in os.environ.items() if not k.startswith("OFFICE_")}
        if not with_soffice:
            env["PATH"] = os.path.join(root, "empty-bin")  # neither soffice nor pdftoppm
        env.update(OFFICE_WORKSPACE_DIR=root, OFFICE_FINAL_PATH=final, OFFICE_QA_DIR=os.path.join(root, "qa"),
                   OFFICE_PREVIEW_DIR=os.path.join(root, "preview"), OFFICE_LAYOUT_DIR=os.path.join(root, "layout"),
                   OFFICE_ARTIFACT_TYPE="xlsx", HOME=root)
        run = subprocess.run([sys.executable, SCRIPT], env=env, capture_output=True, text=True, timeout=600)
        self.assertEqual(run.returncode, 0, run.stderr)
        with open(final, "rb") as f:
            self.assertEqual(hashlib.sha256(f.read()).hexdigest(), before, "the final file was changed")
        with open(os.path.join(root, "qa", "inspect-manifest.json")) as f:
            manifest = json.load(f)
        with open(os.path.join(root, "layout", "inspect-layout.json")) as f:
            layout = json.load(f)["layout"]
        return root, manifest, layout["sheets"][0]["error_cells"]

    def test_formula_errors_by_cache_and_recalculation(self):
        rows = [
            # cells, soffice on PATH, count, error cells, a warning names B7 as unchecked, copy made
            (UNCACHED_ERROR, True, 1, [{"cell": "B7", "value": "#DIV/0!", "recalculated": True}], False, True),
            (CACHED_ERROR, False, 1, [{"cell": "B7", "value": "#DIV/0!"}], False, False),
            (UNCACHED_ERROR, False, 0, [], True, False),
            (CACHED_GOOD, True, 0, [], False, False),
            (CACHED_ERROR + '<c r="C7"><f>B7+1</f></c>', True, 2,
             [{"cell": "B7", "value": "#DIV/0!"}, {"cell": "C7", "value": "#DIV/0!", "recalculated": True}],
             False, True),
        ]
        for cells, with_soffice, count, error_cells, warned, copied in rows:
            with self.subTest(cells=cells, soffice=with_soffice):
                if with_soffice and not SOFFICE:
                    self.skipTest("LibreOffice is not installed")
                root, manifest, found = self.inspect(cells, with_soffice)
                self.assertEqual(manifest["qa"]["formula_error_count"], count, manifest)
                self.assertEqual(found, error_cells)
                self.assertEqual(manifest["status"], "failed" if count else "succeeded", manifest)
                if count:
                    self.assertIn("sheet1!B7 (#DIV/0!)", manifest["error"])
                unchecked = [w for w in manifest["qa"]["warnings"] if "not checked" in w]
                self.assertEqual(bool(unchecked), warned, manifest["qa"]["warnings"])
                if warned:
                    self.assertTrue(unchecked[0].endswith(": sheet1!B7"), unchecked[0])
                self.assertEqual(os.path.isfile(os.path.join(root, "qa", "recalculated", "book.xlsx")), copied)


if __name__ == "__main__":
    unittest.main()
