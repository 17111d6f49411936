"""Inspects one final office file and writes its QA outputs.

Reads OFFICE_WORKSPACE_DIR, OFFICE_FINAL_PATH, OFFICE_QA_DIR, OFFICE_PREVIEW_DIR,
OFFICE_LAYOUT_DIR and OFFICE_ARTIFACT_TYPE. Checks the package (a ZIP archive whose
required parts are well-formed XML, with a slide or worksheet where the kind needs one),
counts formula error cells (recalculating a copy under qa/ when formulas carry no cached
value), writes layout/inspect-layout.json, renders a PDF and PNG pages
into preview/ through LibreOffice and pdftoppm when they are on PATH, and writes
qa/inspect-manifest.json. Exits 0 whenever it inspected, whether QA passed or not.

LibreOffice never opens the final file itself: it converts an inert copy under
qa/render-source/ without external relationships, linked fields, data connections or
formulas that call out, with link and field updates off in its private profile, and in a
network namespace of its own where the system lets one be made.
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import zipfile
import xml.etree.ElementTree as ET

REQUIRED_ENV = ("OFFICE_WORKSPACE_DIR", "OFFICE_FINAL_PATH", "OFFICE_QA_DIR", "OFFICE_PREVIEW_DIR",
                "OFFICE_LAYOUT_DIR", "OFFICE_ARTIFACT_TYPE")
MAIN_PART = {"docx": "word/document.xml", "pptx": "ppt/presentation.xml", "xlsx": "xl/workbook.xml"}
ERROR_VALUES = ("#REF!", "#DIV/0!", "#VALUE!", "#NAME?", "#N/A", "#NULL!", "#NUM!")
RENDER_TIMEOUT = 120
NS = {
    "w": "http://schemas.openxmlformats.org/wordprocessingml/2006/main",
    "p": "http://schemas.openxmlformats.org/presentationml/2006/main",
    "a": "http://schemas.openxmlformats.org/drawingml/2006/main",
    "s": "http://schemas.openxmlformats.org/spreadsheetml/2006/main",
}


def write_json(path, value):
    tmp = path + ".tmp-%d" % os.getpid()
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(value, f, indent=2, sort_keys=True, ensure_ascii=False)
        f.write("\n")
    os.replace(tmp, path)


def parse_part(archive, name):
    return ET.fromstring(archive.read(name))


def natural_key(name):
    return [int(t) if t.isdigit() else t for t in re.split(r"(\d+)", name)]


def docx_layout(archive):
    root = parse_part(archive, "word/document.xml")
    body = root.find("w:body", NS)
    paragraphs, tables = [], []
    for child in (list(body) if body is not None else []):
        if child.tag == "{%s}p" % NS["w"]:
            style = child.find("w:pPr/w:pStyle", NS)
            text = "".join(t.text or "" for t in child.iter("{%s}t" % NS["w"]))
            paragraphs.append({"style": style.get("{%s}val" % NS["w"]) if style is not None else None,
                               "text": text[:500]})
        elif child.tag == "{%s}tbl" % NS["w"]:
            rows = child.findall("w:tr", NS)
            cols = max((len(r.findall("w:tc", NS)) for r in rows), default=0)
            tables.append({"rows": len(rows), "columns": cols})
    images = [n for n in archive.namelist() if n.startswith("word/media/")]
    return {"paragraphs": paragraphs, "tables": tables, "images": images}, []


def pptx_layout(archive):
    pres = parse_part(archive, "ppt/presentation.xml")
    size = pres.find("p:sldSz", NS)
    width = int(size.get("cx")) if size is not None else 12192000
    height = int(size.get("cy")) if size is not None else 6858000
    slides, warnings = [], []
    names = sorted((n for n in archive.namelist() if n.startswith("ppt/slides/slide") and n.endswith(".xml")),
                   key=natural_key)
    for name in names:
        root = parse_part(archive, name)
        shapes = []
        for sp in root.iter():
            if sp.tag not in ("{%s}sp" % NS["p"], "{%s}pic" % NS["p"], "{%s}graphicFrame" % NS["p"]):
                continue
            off = sp.find(".//a:off", NS)
            ext = sp.find(".//a:ext", NS)
            text = "".join(t.text or "" for t in sp.iter("{%s}t" % NS["a"]))
            shape = {"kind": sp.tag.split("}")[1], "text": text[:200]}
            if off is not None and ext is not None:
                x, y = int(off.get("x", 0)), int(off.get("y", 0))
                cx, cy = int(ext.get("cx", 0)), int(ext.get("cy", 0))
                shape["box"] = {"x": x, "y": y, "cx": cx, "cy": cy}
                if x < 0 or y < 0 or x + cx > width or y + cy > height:
                    warnings.append("%s: shape '%s' lies partly outside the slide" % (name, text[:40]))
            shapes.append(shape)
        slides.append({"part": name, "shapes": shapes})
    return {"slide_size": {"cx": width, "cy": height}, "slides": slides}, warnings


def xlsx_layout(archive):
    sheets = []
    names = sorted((n for n in archive.namelist() if n.startswith("xl/worksheets/sheet") and n.endswith(".xml")),
                   key=natural_key)
    for name in names:
        root = parse_part(archive, name)
        dim = root.find("s:dimension", NS)
        errors = []
        for cell in root.iter("{%s}c" % NS["s"]):
            value = cell.find("s:v", NS)
            text = value.text if value is not None else None
            if cell.get("t") == "e" or (text is not None and text in ERROR_VALUES):
                errors.append({"cell": cell.get("r"), "value": text})
        sheets.append({"part": name, "dimension": dim.get("ref") if dim is not None else None,
                       "error_cells": errors})
    return {"sheets": sheets}, []


LAYOUT = {"docx": docx_layout, "pptx": pptx_layout, "xlsx": xlsx_layout}


def inspect_package(path, kind):
    """Returns (zip_valid, valid_native_office, missing_parts, formula_errors, layout, warnings)."""
    try:
        archive = zipfile.ZipFile(path)
    except (zipfile.BadZipFile, OSError) as exc:
        return False, False, [], 0, None, ["not a ZIP archive: %s" % exc]
    with archive:
        names = set(archive.namelist())
        missing = [p for p in ("[Content_Types].xml", "_rels/.rels", MAIN_PART[kind]) if p not in names]
        warnings = []
        valid = not missing
        for part in ("[Content_Types].xml", "_rels/.rels", MAIN_PART[kind]):
            if part in names:
                try:
                    parse_part(archive, part)
                except (ET.ParseError, RuntimeError, zipfile.BadZipFile, OSError) as exc:
                    valid = False
                    warnings.append("%s is not well-formed XML: %s" % (part, exc))
        if kind == "pptx" and not any(n.startswith("ppt/slides/slide") and n.endswith(".xml") for n in names):
            valid = False
            warnings.append("no slide XML parts")
        if kind == "xlsx" and not any(n.startswith("xl/worksheets/sheet") and n.endswith(".xml") for n in names):
            valid = False
            warnings.append("no worksheet XML parts")
        layout, errors = None, 0
        if valid:
            try:
                layout, layout_warnings = LAYOUT[kind](archive)
                warnings.extend(layout_warnings)
                if kind == "xlsx":
                    errors = sum(len(s["error_cells"]) for s in layout["sheets"])
            except (ET.ParseError, RuntimeError, zipfile.BadZipFile, OSError, ValueError) as exc:
                valid = False
                warnings.append("layout could not be read: %s" % exc)
        return True, valid, missing, errors, layout, warnings


def uncached_formula_cells(archive):
    """{sheet part: [cell refs]} of the formula cells that carry no cached value (as openpyxl
    writes them), which a scan of cached values alone cannot judge."""
    found = {}
    names = sorted((n for n in archive.namelist() if n.startswith("xl/worksheets/sheet") and n.endswith(".xml")),
                   key=natural_key)
    for name in names:
        for cell in parse_part(archive, name).iter("{%s}c" % NS["s"]):
            if cell.find("s:f", NS) is None:
                continue
            value = cell.find("s:v", NS)
            if value is None or not (value.text or "").strip():
                found.setdefault(name, []).append(cell.get("r"))
    return found


EXTERNAL_RELATIONSHIP = re.compile(
    rb'<(?:\w+:)?Relationship\b[^>]*\bTargetMode\s*=\s*["\']External["\'][^>]*?(?:/>|>.*?</(?:\w+:)?Relationship\s*>)',
    re.S)
RELATIONSHIP = re.compile(rb'<(?:\w+:)?Relationship\b[^>]*?(?:/>|>.*?</(?:\w+:)?Relationship\s*>)', re.S)
RELATIONSHIP_TARGET = re.compile(rb'\bTarget\s*=\s*["\']([^"\']*)["\']')
# Field instructions that pull in a file or a URL (pictures, text, OLE links, DDE).
LINKED_FIELD = re.compile(rb"^\s*(?:INCLUDEPICTURE|INCLUDETEXT|INCLUDE|LINK|DDE|DDEAUTO|IMPORT)\b", re.I)
INSTR_TEXT = re.compile(rb"(<w:instrText\b[^>]*>)(.*?)(</w:instrText>)", re.S)
INSTR_ATTR = re.compile(rb'(\bw:instr\s*=\s*")([^"]*)(")')
# Workbook formulas that reach outside when calculated: web calls, external code, DDE.
CALLING_FORMULA = re.compile(
    rb"<(?:\w+:)?f\b[^>]*>[^<]*(?:(?<![\w.])(?:_xlfn\.)?(?:WEBSERVICE|CALL|REGISTER(?:\.ID)?)\s*\(|\w\|)[^<]*</(?:\w+:)?f>",
    re.I)
# Parts that only describe external data: connections and the query tables fed by them.
DATA_PARTS = re.compile(r"^xl/(?:connections\.xml|queryTables/[^/]+\.xml)$")
CONTENT_OVERRIDE = re.compile(rb'<Override\b[^>]*\bPartName\s*=\s*["\']([^"\']*)["\'][^>]*/>')


def rels_owner_folder(rels_name):
    """The folder that the targets of a .rels part are relative to."""
    folder = os.path.dirname(os.path.dirname(rels_name))
    return folder


def resolved_target(rels_name, target):
    if target.startswith("/"):
        return target[1:]
    return os.path.normpath(os.path.join(rels_owner_folder(rels_name), target)).replace(os.sep, "/")


def inert_part(name, data, dropped):
    """One part of the copy: relationships without external targets or targets among the
    dropped parts, linked field instructions emptied, calling formulas removed (their
    cached values stay), overrides of dropped parts gone."""
    removed = 0
    if name.endswith(".rels"):
        def drop(match):
            nonlocal removed
            text = match.group(0)
            target = RELATIONSHIP_TARGET.search(text)
            external = EXTERNAL_RELATIONSHIP.fullmatch(text) is not None
            to_dropped = target is not None and resolved_target(name, target.group(1).decode("utf-8", "replace")) in dropped
            if external or to_dropped:
                removed += 1
                return b""
            return text
        data = RELATIONSHIP.sub(drop, data)
    elif name == "[Content_Types].xml":
        data = CONTENT_OVERRIDE.sub(lambda m: b"" if m.group(1).decode("utf-8", "replace").lstrip("/") in dropped
                                    else m.group(0), data)
    elif name.endswith(".xml") and name.startswith("word/"):
        def empty_instr(match):
            nonlocal removed
            if LINKED_FIELD.match(match.group(2)):
                removed += 1
                return match.group(1) + match.group(3)
            return match.group(0)
        data = INSTR_TEXT.sub(empty_instr, data)
        data = INSTR_ATTR.sub(empty_instr, data)
    elif name.endswith(".xml") and name.startswith("xl/worksheets/"):
        data, count = CALLING_FORMULA.subn(b"", data)
        removed += count
    return data, removed


def make_inert_copy(final_path, qa_dir):
    """Writes the copy LibreOffice converts under qa/render-source/ (same file name) and
    gives (its path, how many links, fields, formulas and parts were taken out)."""
    folder = os.path.join(qa_dir, "render-source")
    os.makedirs(folder, exist_ok=True)
    copy = os.path.join(folder, os.path.basename(final_path))
    taken_out = 0
    with zipfile.ZipFile(final_path) as source:
        names = source.namelist()
        dropped = {n for n in names if DATA_PARTS.match(n)}
        dropped |= {"%s/_rels/%s.rels" % (os.path.dirname(n), os.path.basename(n)) for n in set(dropped)}
        tmp = copy + ".tmp-%d" % os.getpid()
        with zipfile.ZipFile(tmp, "w", zipfile.ZIP_DEFLATED) as target:
            for info in source.infolist():
                if info.filename in dropped:
                    taken_out += 1
                    continue
                data, removed = inert_part(info.filename, source.read(info), dropped)
                taken_out += removed
                target.writestr(info.filename, data)
    os.replace(tmp, copy)
    return copy, taken_out


LINK_UPDATES_OFF = """<?xml version="1.0" encoding="UTF-8"?>
<oor:items xmlns:oor="http://openoffice.org/2001/registry" xmlns:xs="http://www.w3.org/2001/XMLSchema" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">
<item oor:path="/org.openoffice.Office.Common/Security/Scripting"><prop oor:name="BlockUntrustedRefererLinks" oor:op="fuse"><value>true</value></prop></item>
<item oor:path="/org.openoffice.Office.Common/Security/Scripting"><prop oor:name="MacroSecurityLevel" oor:op="fuse"><value>3</value></prop></item>
<item oor:path="/org.openoffice.Office.Common/Security/Scripting"><prop oor:name="DisableMacrosExecution" oor:op="fuse"><value>true</value></prop></item>
<item oor:path="/org.openoffice.Office.Writer/Content/Update"><prop oor:name="Link" oor:op="fuse"><value>0</value></prop></item>
<item oor:path="/org.openoffice.Office.Writer/Content/Update"><prop oor:name="Field" oor:op="fuse"><value>false</value></prop></item>
<item oor:path="/org.openoffice.Office.Writer/Content/Update"><prop oor:name="Chart" oor:op="fuse"><value>false</value></prop></item>
<item oor:path="/org.openoffice.Office.Calc/Content/Update"><prop oor:name="Link" oor:op="fuse"><value>1</value></prop></item>
</oor:items>
"""

_ISOLATION = []


def network_isolation():
    """(command prefix, description): `unshare -n` (or `-rn` in a user namespace) when it can
    run here, else nothing and why. Probed once."""
    if _ISOLATION:
        return _ISOLATION[0]
    found = ([], "no network namespace: unshare is not on PATH")
    unshare = shutil.which("unshare")
    if unshare:
        found = ([], "no network namespace: the system refused one")
        for flags in ("-n", "-rn"):
            try:
                probe = subprocess.run([unshare, flags, "true"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL, timeout=30)
            except (OSError, subprocess.TimeoutExpired):
                continue
            if probe.returncode == 0:
                found = ([unshare, flags], "network namespace (unshare %s)" % flags)
                break
    _ISOLATION.append(found)
    return found


def convert_with_soffice(soffice, target, out_dir, path, qa_dir):
    """One headless LibreOffice conversion of `path` into `out_dir`, with a private profile
    folder under `qa_dir` (link and field updates off, macros off) that is removed
    afterwards, without network where possible; None when it ran out of time."""
    profile = tempfile.mkdtemp(prefix="lo-profile-", dir=qa_dir)
    try:
        os.makedirs(os.path.join(profile, "user"), exist_ok=True)
        with open(os.path.join(profile, "user", "registrymodifications.xcu"), "w", encoding="utf-8") as f:
            f.write(LINK_UPDATES_OFF)
        prefix, _ = network_isolation()
        return subprocess.run(
            prefix + [soffice, "-env:UserInstallation=file://" + profile, "--headless", "--norestore",
                      "--convert-to", target, "--outdir", out_dir, path],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=RENDER_TIMEOUT)
    except subprocess.TimeoutExpired:
        return None
    finally:
        shutil.rmtree(profile, ignore_errors=True)


def recalculate_formula_errors(final_path, source_path, qa_dir, layout, warnings):
    """When formula cells of the final file have no cached value, converts its inert copy
    `source_path` with LibreOffice into qa/recalculated/ (the final file stays as it is), scans
    the result by the same rule and adds the errors of those cells to the layout's
    error_cells, marked recalculated.
    Gives the number added. Without LibreOffice the cells are named in the warnings."""
    try:
        with zipfile.ZipFile(final_path) as archive:
            uncached = uncached_formula_cells(archive)
    except (zipfile.BadZipFile, OSError, ET.ParseError) as exc:
        warnings.append("formula cells could not be read for recalculation: %s" % exc)
        return 0
    if not uncached:
        return 0
    cells = ["%s!%s" % (os.path.basename(part)[:-4], ref) for part, refs in uncached.items() for ref in refs]
    shown = ", ".join(cells[:20]) + (" and %d more" % (len(cells) - 20) if len(cells) > 20 else "")

    def unchecked(reason):
        warnings.append("%d formula cell(s) without a cached value were not checked for errors (%s): %s"
                        % (len(cells), reason, shown))
        return 0

    soffice = shutil.which("soffice")
    if not soffice:
        return unchecked("soffice (LibreOffice) is not on PATH")
    out_dir = os.path.join(qa_dir, "recalculated")
    os.makedirs(out_dir, exist_ok=True)
    copy = os.path.join(out_dir, os.path.basename(final_path))
    if os.path.exists(copy):
        os.remove(copy)
    done = convert_with_soffice(soffice, "xlsx", out_dir, source_path, qa_dir)
    if done is None:
        return unchecked("recalculation did not finish within %d seconds" % RENDER_TIMEOUT)
    if done.returncode != 0 or not os.path.isfile(copy):
        return unchecked("LibreOffice could not recalculate the workbook (exit %d)" % done.returncode)
    try:
        with zipfile.ZipFile(copy) as archive:
            recalculated, _ = xlsx_layout(archive)
    except (zipfile.BadZipFile, OSError, ET.ParseError) as exc:
        return unchecked("the recalculated copy could not be read: %s" % exc)
    sheets = {s["part"]: s for s in layout["sheets"]}
    added = 0
    for sheet in recalculated["sheets"]:
        wanted = set(uncached.get(sheet["part"], ()))
        target = sheets.get(sheet["part"])
        if target is None:
            continue
        for error in sheet["error_cells"]:
            if error["cell"] in wanted:
                target["error_cells"].append(dict(error, recalculated=True))
                added += 1
    return added


def start_recalculation(final_path, source_path, qa_dir, layout):
    """Runs recalculate_formula_errors beside the PDF render (each LibreOffice run has its own
    profile), so that it costs little more than the render alone. Gives the wait for its
    (errors added, warnings)."""
    import threading
    result = {"added": 0, "warnings": []}

    def work():
        result["added"] = recalculate_formula_errors(final_path, source_path, qa_dir, layout, result["warnings"])

    worker = threading.Thread(target=work, daemon=True)
    worker.start()

    def wait():
        worker.join()
        return result["added"], result["warnings"]
    return wait


def render(final_path, qa_dir, preview_dir, warnings):
    soffice = shutil.which("soffice")
    if not soffice:
        return {"status": "skipped", "reason": "soffice (LibreOffice) is not on PATH"}
    stem = os.path.splitext(os.path.basename(final_path))[0]
    pdf = os.path.join(preview_dir, stem + ".pdf")
    done = convert_with_soffice(soffice, "pdf", preview_dir, final_path, qa_dir)
    if done is None:
        return {"status": "failed", "error": "soffice did not finish within %d seconds" % RENDER_TIMEOUT}
    if done.returncode != 0 or not os.path.isfile(pdf):
        detail = (done.stderr or done.stdout or b"").decode("utf-8", "replace").strip()[-500:]
        return {"status": "failed",
                "error": "soffice could not convert the file (exit %d): %s" % (done.returncode, detail)}
    result = {"status": "rendered", "pdf": pdf, "pngs": []}
    pdftoppm = shutil.which("pdftoppm")
    if not pdftoppm:
        warnings.append("pdftoppm (Poppler) is not on PATH; no PNG previews")
        return result
    done = subprocess.run([pdftoppm, "-png", "-r", "80", pdf, os.path.join(preview_dir, stem)],
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=RENDER_TIMEOUT)
    if done.returncode != 0:
        warnings.append("pdftoppm failed: %s" % done.stderr.decode("utf-8", "replace").strip()[-300:])
    result["pngs"] = sorted(os.path.join(preview_dir, n) for n in os.listdir(preview_dir)
                            if n.startswith(stem) and n.endswith(".png"))
    return result


def main():
    for name in REQUIRED_ENV:
        if not os.environ.get(name):
            sys.stderr.write("render_inspect: environment variable %s is not set\n" % name)
            return 2
    env = os.environ
    kind = env["OFFICE_ARTIFACT_TYPE"]
    if kind not in MAIN_PART:
        sys.stderr.write("render_inspect: unknown artifact type %s\n" % kind)
        return 2
    final_path = env["OFFICE_FINAL_PATH"]
    for folder in (env["OFFICE_QA_DIR"], env["OFFICE_PREVIEW_DIR"], env["OFFICE_LAYOUT_DIR"]):
        os.makedirs(folder, exist_ok=True)
    zip_valid, native, missing, errors, layout, warnings = inspect_package(final_path, kind)
    render_source = None
    if native:
        try:
            copy, taken_out = make_inert_copy(final_path, env["OFFICE_QA_DIR"])
            render_source = {"path": copy, "taken_out": taken_out, "network": network_isolation()[1]}
        except (zipfile.BadZipFile, OSError, RuntimeError) as exc:
            warnings.append("the render copy could not be made: %s" % exc)
    recalculation = None
    if kind == "xlsx" and render_source is not None and layout is not None:
        recalculation = start_recalculation(final_path, render_source["path"], env["OFFICE_QA_DIR"], layout)
    layout_warnings = list(warnings)
    if render_source is not None:
        rendered = render(render_source["path"], env["OFFICE_QA_DIR"], env["OFFICE_PREVIEW_DIR"], warnings)
    elif native:
        rendered = {"status": "skipped", "reason": "no render copy could be made"}
    else:
        rendered = {"status": "skipped", "reason": "the file is not a valid office package"}
    if recalculation is not None:
        added, recalculation_warnings = recalculation()
        errors += added
        warnings.extend(recalculation_warnings)
        layout_warnings.extend(recalculation_warnings)
    if layout is not None:
        write_json(os.path.join(env["OFFICE_LAYOUT_DIR"], "inspect-layout.json"),
                   {"artifact_type": kind, "final_path": final_path, "layout": layout, "warnings": layout_warnings})
    error = None
    if not zip_valid:
        error = "final file is not a ZIP archive"
    elif not native:
        error = "final file is not a valid native office package" + (
            ": missing " + ", ".join(missing) if missing else "")
    elif errors:
        named = ["%s!%s (%s)" % (os.path.basename(sheet["part"])[:-4], c["cell"], c["value"])
                 for sheet in layout["sheets"] for c in sheet["error_cells"]]
        error = "workbook holds %d formula error cell(s): %s" % (errors, ", ".join(named[:20]))
    elif rendered["status"] == "failed":
        error = "render failed: " + rendered["error"]
    manifest = {
        "status": "succeeded" if error is None else "failed",
        "error": error,
        "final_path": final_path,
        "artifact_type": kind,
        "qa": {"zip_valid": zip_valid, "valid_native_office": native, "formula_error_count": errors,
               "missing_parts": missing, "render": rendered, "render_source": render_source,
               "warnings": warnings},
    }
    write_json(os.path.join(env["OFFICE_QA_DIR"], "inspect-manifest.json"), manifest)
    return 0


if __name__ == "__main__":
    sys.exit(main())
