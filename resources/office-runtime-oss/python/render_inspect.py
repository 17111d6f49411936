"""Inspects one final office file and writes its QA outputs.

Reads OFFICE_WORKSPACE_DIR, OFFICE_FINAL_PATH, OFFICE_QA_DIR, OFFICE_PREVIEW_DIR,
OFFICE_LAYOUT_DIR and OFFICE_ARTIFACT_TYPE. Checks the package (a ZIP archive whose
required parts are well-formed XML, with a slide or worksheet where the kind needs one),
counts formula error cells (recalculating a copy under qa/ when formulas carry no cached
value), writes layout/inspect-layout.json, renders a PDF and PNG pages
into preview/ through LibreOffice and pdftoppm when they are on PATH, and writes
qa/inspect-manifest.json. Exits 0 whenever it inspected, whether QA passed or not.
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


def convert_with_soffice(soffice, target, out_dir, path, qa_dir):
    """One headless LibreOffice conversion of `path` into `out_dir`, with a private profile
    folder under `qa_dir` that is removed afterwards; None when it ran out of time."""
    profile = tempfile.mkdtemp(prefix="lo-profile-", dir=qa_dir)
    try:
        return subprocess.run(
            [soffice, "-env:UserInstallation=file://" + profile, "--headless", "--norestore",
             "--convert-to", target, "--outdir", out_dir, path],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=RENDER_TIMEOUT)
    except subprocess.TimeoutExpired:
        return None
    finally:
        shutil.rmtree(profile, ignore_errors=True)


def recalculate_formula_errors(final_path, qa_dir, layout, warnings):
    """When formula cells have no cached value, converts the final file with LibreOffice into
    a copy under qa/recalculated/ (the final file stays as it is), scans the copy by the same
    rule and adds the errors of those cells to the layout's error_cells, marked recalculated.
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
    done = convert_with_soffice(soffice, "xlsx", out_dir, final_path, qa_dir)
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


def start_recalculation(final_path, qa_dir, layout):
    """Runs recalculate_formula_errors beside the PDF render (each LibreOffice run has its own
    profile), so that it costs little more than the render alone. Gives the wait for its
    (errors added, warnings)."""
    import threading
    result = {"added": 0, "warnings": []}

    def work():
        result["added"] = recalculate_formula_errors(final_path, qa_dir, layout, result["warnings"])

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
    recalculation = None
    if kind == "xlsx" and native and layout is not None:
        recalculation = start_recalculation(final_path, env["OFFICE_QA_DIR"], layout)
    layout_warnings = list(warnings)
    if native:
        rendered = render(final_path, env["OFFICE_QA_DIR"], env["OFFICE_PREVIEW_DIR"], warnings)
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
               "missing_parts": missing, "render": rendered, "warnings": warnings},
    }
    write_json(os.path.join(env["OFFICE_QA_DIR"], "inspect-manifest.json"), manifest)
    return 0


if __name__ == "__main__":
    sys.exit(main())
