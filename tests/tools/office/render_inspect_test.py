#!/usr/bin/python3
"""The office runtime's inspect script over small workbooks: a formula without a cached
value is judged after LibreOffice recalculates a copy, a cached error needs no
recalculation, and without LibreOffice the unchecked cells are named in the warnings. The
copy LibreOffice converts holds no external link, linked field, data connection or calling
formula, and a document linking a loopback listener's picture renders without a request."""

import hashlib
import http.server
import importlib.util
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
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


DOCX_CONTENT_TYPES = """<?xml version="1.0" encoding="UTF-8"?>
<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">
<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>
<Default Extension="xml" ContentType="application/xml"/>
<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/>
</Types>"""
DOCX_ROOT_RELS = """<?xml version="1.0" encoding="UTF-8"?>
<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">
<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/>
</Relationships>"""
DOCX_DOCUMENT = """<?xml version="1.0" encoding="UTF-8"?>
<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships" xmlns:wp="http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing" xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" xmlns:pic="http://schemas.openxmlformats.org/drawingml/2006/picture">
<w:body>
<w:p><w:r><w:t>Linked picture below.</w:t></w:r></w:p>
<w:p><w:r><w:drawing><wp:inline><wp:extent cx="914400" cy="914400"/><wp:docPr id="1" name="Picture 1"/>
<a:graphic><a:graphicData uri="http://schemas.openxmlformats.org/drawingml/2006/picture"><pic:pic>
<pic:nvPicPr><pic:cNvPr id="1" name="x.png"/><pic:cNvPicPr/></pic:nvPicPr>
<pic:blipFill><a:blip r:link="rIdImg"/><a:stretch><a:fillRect/></a:stretch></pic:blipFill>
<pic:spPr><a:xfrm><a:off x="0" y="0"/><a:ext cx="914400" cy="914400"/></a:xfrm><a:prstGeom prst="rect"><a:avLst/></a:prstGeom></pic:spPr>
</pic:pic></a:graphicData></a:graphic></wp:inline></w:drawing></w:r></w:p>
<w:p><w:fldSimple w:instr=" INCLUDEPICTURE &quot;BASE/field.png&quot; \\d "><w:r><w:t>[field]</w:t></w:r></w:fldSimple></w:p>
<w:p><w:r><w:fldChar w:fldCharType="begin"/></w:r><w:r><w:instrText xml:space="preserve"> INCLUDETEXT "BASE/text.docx" </w:instrText></w:r><w:r><w:fldChar w:fldCharType="separate"/></w:r><w:r><w:t>[text]</w:t></w:r><w:r><w:fldChar w:fldCharType="end"/></w:r></w:p>
<w:p><w:fldSimple w:instr=" PAGE "><w:r><w:t>1</w:t></w:r></w:fldSimple></w:p>
</w:body></w:document>"""
DOCX_DOCUMENT_RELS = """<?xml version="1.0" encoding="UTF-8"?>
<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">
<Relationship Id="rIdImg" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/image" Target="BASE/x.png" TargetMode="External"/>
<Relationship Id="rIdStyles" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="styles.xml"/>
</Relationships>"""


def write_linked_docx(path, base):
    with zipfile.ZipFile(path, "w") as z:
        z.writestr("[Content_Types].xml", DOCX_CONTENT_TYPES)
        z.writestr("_rels/.rels", DOCX_ROOT_RELS)
        z.writestr("word/document.xml", DOCX_DOCUMENT.replace("BASE", base))
        z.writestr("word/_rels/document.xml.rels", DOCX_DOCUMENT_RELS.replace("BASE", base))


def load_script_module():
    spec = importlib.util.spec_from_file_location("render_inspect", SCRIPT)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


class LoopbackListener:
    """An HTTP listener on 127.0.0.1 that records every request path."""

    def __init__(self):
        hits = self.hits = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                hits.append(self.path)
                self.send_response(404)
                self.end_headers()

            do_HEAD = do_GET

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.base = "http://127.0.0.1:%d" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class InertCopy(unittest.TestCase):
    def test_the_copy_keeps_nothing_that_reaches_out(self):
        module = load_script_module()
        root = tempfile.mkdtemp(prefix="render-inspect-copy-")
        self.addCleanup(shutil.rmtree, root, True)
        docx = os.path.join(root, "linked.docx")
        write_linked_docx(docx, "http://127.0.0.1:9")
        xlsx = os.path.join(root, "data.xlsx")
        with zipfile.ZipFile(xlsx, "w") as z:
            z.writestr("[Content_Types].xml", CONTENT_TYPES.replace(
                "</Types>", '<Override PartName="/xl/connections.xml" ContentType="application/xml"/></Types>'))
            z.writestr("_rels/.rels", ROOT_RELS)
            z.writestr("xl/workbook.xml", WORKBOOK)
            z.writestr("xl/_rels/workbook.xml.rels", WORKBOOK_RELS.replace(
                "</Relationships>",
                '<Relationship Id="rId9" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/connections" Target="connections.xml"/>'
                '<Relationship Id="rId5" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/externalLink" Target="externalLinks/externalLink1.xml"/>'
                "</Relationships>"))
            z.writestr("xl/connections.xml", '<connections><connection id="1"><webPr url="http://127.0.0.1:9/q"/></connection></connections>')
            z.writestr("xl/externalLinks/_rels/externalLink1.xml.rels",
                       '<Relationships><Relationship Id="rId1" Type="externalLinkPath" Target="http://127.0.0.1:9/b.xlsx" TargetMode="External"/></Relationships>')
            z.writestr("xl/worksheets/sheet1.xml", sheet(
                '<c r="A7"><f>_xlfn.WEBSERVICE("http://127.0.0.1:9/")</f><v>0</v></c>'
                "<c r=\"B7\"><f>cmd|' /C calc'!A0</f></c>"
                '<c r="C7"><f>CALL("kernel32","x","J")</f></c>'
                '<c r="D7"><f>A1*2</f><v>12</v></c>'))
        rows = [
            # file, parts gone, texts gone, texts kept, how many were taken out
            (docx, [], ["127.0.0.1", "INCLUDEPICTURE", "INCLUDETEXT"], ["styles.xml", "PAGE", "[field]", "[text]"], 3),
            (xlsx, ["xl/connections.xml"], ["127.0.0.1", "WEBSERVICE", "calc", "CALL(", "connections.xml"],
             ["<f>A1*2</f><v>12</v>", "externalLinks/externalLink1.xml", "worksheets/sheet1.xml"], 6),
        ]
        for path, parts_gone, gone, kept, taken_out in rows:
            with self.subTest(path=os.path.basename(path)):
                copy, count = module.make_inert_copy(path, os.path.join(root, "qa-" + os.path.basename(path)))
                self.assertEqual(os.path.basename(copy), os.path.basename(path))
                self.assertEqual(count, taken_out)
                with zipfile.ZipFile(copy) as z:
                    names = z.namelist()
                    text = "".join(z.read(n).decode("utf-8") for n in names)
                for part in parts_gone:
                    self.assertNotIn(part, names)
                for needle in gone:
                    self.assertNotIn(needle, text)
                for needle in kept:
                    self.assertIn(needle, text)


class RenderReachesNothing(unittest.TestCase):
    def test_a_linked_picture_is_not_fetched(self):
        if not SOFFICE:
            self.skipTest("LibreOffice is not installed")
        # With the network namespace, and with the copy alone (no unshare on PATH).
        for isolated in (True, False):
            with self.subTest(isolated=isolated):
                listener = LoopbackListener()
                self.addCleanup(listener.close)
                root = tempfile.mkdtemp(prefix="render-inspect-net-")
                self.addCleanup(shutil.rmtree, root, True)
                final = os.path.join(root, "final", "linked.docx")
                os.makedirs(os.path.dirname(final))
                write_linked_docx(final, listener.base)
                env = {k: v for k, v in os.environ.items() if not k.startswith("OFFICE_")}
                if not isolated:
                    # The programs of PATH but unshare, which LibreOffice's start script does not need.
                    tools = os.path.join(root, "bin")
                    os.makedirs(tools)
                    for folder in env.get("PATH", "/usr/bin:/bin").split(os.pathsep):
                        for name in (os.listdir(folder) if os.path.isdir(folder) else []):
                            link = os.path.join(tools, name)
                            if name != "unshare" and not os.path.lexists(link):
                                os.symlink(os.path.join(folder, name), link)
                    env["PATH"] = tools
                env.update(OFFICE_WORKSPACE_DIR=root, OFFICE_FINAL_PATH=final, OFFICE_QA_DIR=os.path.join(root, "qa"),
                           OFFICE_PREVIEW_DIR=os.path.join(root, "preview"),
                           OFFICE_LAYOUT_DIR=os.path.join(root, "layout"), OFFICE_ARTIFACT_TYPE="docx", HOME=root)
                run = subprocess.run([sys.executable, SCRIPT], env=env, capture_output=True, text=True, timeout=600)
                self.assertEqual(run.returncode, 0, run.stderr)
                with open(os.path.join(root, "qa", "inspect-manifest.json")) as f:
                    qa = json.load(f)["qa"]
                self.assertEqual(qa["render"]["status"], "rendered", qa)
                self.assertEqual(qa["render_source"]["taken_out"], 3, qa)
                self.assertEqual(qa["render_source"]["network"].startswith("network namespace"), isolated, qa)
                self.assertEqual(listener.hits, [])


if __name__ == "__main__":
    unittest.main()
