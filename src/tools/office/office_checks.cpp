/*
 * Tests a built Office file by its path and file type, then by its ZIP contents, then by the JSON
 * report of an earlier inspection. For workbooks the package check reads the worksheet XML, pulls
 * out the formulas, decodes their entities and hands them to the formula predicates, which work on
 * a copy stripped of quoted text. Failures come back as JSON error payloads with a code and a
 * repair hint, and a check stops at its first failing step. The functions share no state, so the
 * caller chooses how to combine them.
 */
#include "tools/office/office_checks.h"

#include <sys/stat.h>
#include <zip.h>

#include <array>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "documents/ooxml_package.h"
#include "infra/files.h"
#include "infra/text.h"

namespace halvet {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRegenerate = "Regenerate the Office file from the builder.";

// The formula without its string literals and quoted sheet names ('a|b'!A1), upper-cased; a
// doubled quote inside one closes and reopens it, which drops the same characters.
std::string formula_code(std::string_view formula) {
  std::string out;
  // Holds the quote character that opened the current literal, or 0 outside one. The other kind of
  // quote does not close it, so the apostrophe in "it's" is dropped with the rest; "a|b"&x1 comes
  // out as &X1.
  char open = 0;
  for (char c : formula) {
    if (open == 0 && (c == '"' || c == '\'')) {
      open = c;
      continue;
    }
    if (c == open) {
      open = 0;
      continue;
    }
    if (open == 0) out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return out;
}

bool is_formula_name_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.';
}

// Whether the upper-cased code calls the function (its name not part of a longer one).
bool calls_function(std::string_view code, std::string_view name) {
  // The search resumes one character after a failed match, so a real call later in the formula is
  // still found after a lookalike such as the CALL inside RECALL(.
  for (std::size_t at = code.find(name); at != std::string_view::npos; at = code.find(name, at + 1)) {
    // A dot counts as a name character, so the _XLFN. prefix needs its own exemption: in
    // _XLFN.WEBSERVICE( the name still counts as starting there, while in MY.WEBSERVICE( it does
    // not.
    const bool starts = at == 0 || !is_formula_name_char(code[at - 1]) || code.substr(0, at).ends_with("_XLFN.");
    std::size_t after = at + name.size();
    while (after < code.size() && code[after] == ' ') ++after;
    if (starts && after < code.size() && code[after] == '(') return true;
  }
  return false;
}

// Decodes XML entities in a single pass, so &amp;lt; becomes the text &lt; and not a bare
// less-than sign. The formula checks depend on this step: a bar written as &#124; or &#x7C; has to
// reach them as '|'.
std::string decode_formula_entities(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '&') {
      out += text[i];
      continue;
    }
    const std::size_t semi = text.find(';', i);
    // With no semicolon left, nothing further can be an entity, so the rest is copied unchanged.
    if (semi == std::string_view::npos) {
      out += text.substr(i);
      break;
    }
    const std::string_view entity = text.substr(i + 1, semi - i - 1);
    // An entity that matches none of the known forms is kept as written, ampersand and semicolon
    // included.
    if (entity == "amp") out += '&';
    else if (entity == "lt") out += '<';
    else if (entity == "gt") out += '>';
    else if (entity == "quot") out += '"';
    else if (entity == "apos") out += '\'';
    else if (entity.starts_with("#x") || entity.starts_with("#X")) out += static_cast<char>(std::strtoul(std::string(entity.substr(2)).c_str(), nullptr, 16) & 0x7F);
    else if (entity.starts_with("#")) out += static_cast<char>(std::strtoul(std::string(entity.substr(1)).c_str(), nullptr, 10) & 0x7F);
    else out += text.substr(i, semi - i + 1);
    // Lands on the semicolon; the loop's increment then steps past it.
    i = semi;
  }
  return out;
}

// The contents of every <f> element (with or without a prefix) of a worksheet's XML.
std::vector<std::string> worksheet_formulas(std::string_view xml) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while ((at = xml.find('<', at)) != std::string_view::npos) {
    std::size_t name_start = at + 1;
    std::size_t name_end = name_start;
    // Closing tags, comments and processing instructions give an empty name here, because '/', '!'
    // and '?' stop the scan at once, and so they are skipped below.
    while (name_end < xml.size() && (std::isalnum(static_cast<unsigned char>(xml[name_end])) || xml[name_end] == ':'))
      ++name_end;
    std::string_view name = xml.substr(name_start, name_end - name_start);
    // Drops a namespace prefix, so x:f is treated as f.
    if (const std::size_t colon = name.rfind(':'); colon != std::string_view::npos) name.remove_prefix(colon + 1);
    const std::size_t close = xml.find('>', name_end);
    if (close == std::string_view::npos) break;
    // A self-closing element has no text to collect. Looking for its end tag would swallow the
    // markup that follows it, up to some other element's end.
    if (name != "f" || xml[close - 1] == '/') {
      at = close + 1;
      continue;
    }
    const std::size_t end = xml.find("</", close + 1);
    if (end == std::string_view::npos) break;
    out.push_back(decode_formula_entities(xml.substr(close + 1, end - close - 1)));
    at = end + 2;
  }
  return out;
}

constexpr std::string_view kRegenerateRerun = "Regenerate the Office file from the builder and rerun render_inspect.";
constexpr std::string_view kWorkbookRerun = "Regenerate the workbook from the builder and rerun render_inspect.";
constexpr std::string_view kFixBuilder = "Fix the builder output and rerun run_builder -> render_inspect.";
// Searched for in the whole worksheet text, so an error counts whether it sits in a cell's stored
// value or inside a formula.
constexpr std::array<std::string_view, 7> kFormulaErrors = {"#REF!", "#DIV/0!", "#VALUE!", "#NAME?",
                                                            "#N/A",  "#NULL!",  "#NUM!"};

// Discarding closes the archive without writing anything back, which suits a handle opened for
// reading.
struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

std::string zip_error_text(zip_error_t* error) { return zip_error_strerror(error); }

// The unsigned case is tested first because the JSON library also reports unsigned numbers as
// integers, and a value above the signed 64-bit maximum would turn negative if read as signed.
// Missing values, strings and fractions such as 2.0 give false.
bool is_integer_above_zero(const Json* value) {
  if (!value) return false;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>() > 0;
  if (value->is_number_integer()) return value->get<std::int64_t>() > 0;
  return false;
}

// Looks up doc[a][b] without throwing, returning null when a level is missing or is not an object.
// The result points into doc, so it is valid only while doc lives unchanged.
const Json* pointer(const Json& doc, std::string_view a, std::string_view b) {
  if (!doc.is_object()) return nullptr;
  auto it = doc.find(std::string(a));
  if (it == doc.end() || !it->is_object()) return nullptr;
  auto jt = it->find(std::string(b));
  return jt == it->end() ? nullptr : &*jt;
}

}  // namespace

Status check_final_file(const fs::path& final_path, std::string_view final_ref, const OfficeErrorContext& ctx) {
  const std::string checked = office_path_text(final_path);
  constexpr std::string_view use_default = "Use the final.default_ref returned by office plan_workspace.";
  const std::string name = final_path.filename().string();
  const std::size_t dot = name.rfind('.');
  // A leading dot does not start an extension, so a file named just ".docx" has none.
  // "Report.DOCX" passes for a document because the comparison is made in lower case.
  const bool has_ext = dot != std::string::npos && dot != 0;
  if (!has_ext || ascii_lower(name.substr(dot + 1)) != office_kind_info(ctx.kind).extension)
    return fail(office_error_payload(ctx, "OFFICE_FINAL_INVALID", checked,
                                     "Final file extension does not match artifact_type.", use_default));
  // lstat examines the link itself, so a symlink fails the regular-file test below even when its
  // target is a valid document.
  struct stat st{};
  if (::lstat(final_path.c_str(), &st) != 0)
    return fail(office_error_payload(ctx, "OFFICE_FINAL_MISSING", checked, "Final Office file does not exist.",
                                     "Run the builder and render/inspect loop before finalize."));
  if (!S_ISREG(st.st_mode) || st.st_size == 0)
    return fail(office_error_payload(ctx, "OFFICE_FINAL_INVALID", checked, "Final Office file is empty or not a file.",
                                     kRegenerate));
  // Needs a slash on both sides: "@session/w/final/a.docx" passes, "@session/w/final2/a.docx" does
  // not.
  if (final_ref.find("/final/") == std::string_view::npos)
    return fail(office_error_payload(ctx, "OFFICE_FINAL_INVALID", checked, "Final ref must include a final/ directory.",
                                     use_default));
  return {};
}

std::optional<std::string> refused_formula_reason(std::string_view formula) {
  const std::string code = formula_code(formula);
  // Quoted text is already gone, so a bar in a string or sheet name does not count, while
  // APP|'topic'!A1 is reduced to APP|!A1 and is refused.
  if (code.find('|') != std::string::npos) return "a DDE link";
  // REGISTER.ID needs its own entry: searching for REGISTER alone finds a dot after the name
  // instead of a parenthesis and reports no call.
  for (std::string_view name : {"WEBSERVICE", "CALL", "REGISTER", "REGISTER.ID"})
    if (calls_function(code, name)) return concat("the external-call function ", name);
  return std::nullopt;
}

bool builds_hyperlink_from_cells(std::string_view formula) {
  const std::string code = formula_code(formula);
  const std::size_t at = code.find("HYPERLINK(");
  if (at == std::string::npos || !calls_function(code, "HYPERLINK")) return false;
  // The first argument: up to the top-level comma or the closing parenthesis.
  int depth = 0;
  // Ten is the length of "HYPERLINK(", so the scan starts at the first character of the first
  // argument.
  std::size_t end = at + 10;
  for (; end < code.size(); ++end) {
    if (code[end] == '(') ++depth;
    // A closing parenthesis at depth 0 belongs to HYPERLINK itself and ends the argument; a deeper
    // one just lowers the depth. In HYPERLINK(CONCAT(A1,B1),C1) the inner comma is at depth 1, so
    // the target is CONCAT(A1,B1).
    if (code[end] == ')' && depth-- == 0) break;
    if (code[end] == ',' && depth == 0) break;
  }
  const std::string_view target = std::string_view(code).substr(at + 10, end - at - 10);
  // A target given as one string literal has been stripped to nothing by now, so neither test
  // below fires for it.
  if (target.find('&') != std::string_view::npos) return true;
  for (std::size_t i = 0; i + 1 < target.size(); ++i) {
    // Accepting '$' before a digit catches absolute rows: in $A$1 the pair that matches is $1.
    const bool letter = std::isalpha(static_cast<unsigned char>(target[i])) || target[i] == '$';
    if (letter && std::isdigit(static_cast<unsigned char>(target[i + 1]))) return true;
  }
  return false;
}

// Works from cheap to costly: open the archive, bound its entry count, open the entries, compare
// names, and then, for workbooks, read the sheets. Warnings are appended as formulas are met, so
// the list may already hold some when a later formula or sheet fails the check.
Status check_ooxml_package(const fs::path& final_path, const OfficeErrorContext& ctx,
                           std::vector<std::string>* warnings) {
  const std::string checked = office_path_text(final_path);
  const auto invalid = [&](std::string message, std::string_view hint) {
    return fail(office_error_payload(ctx, "OFFICE_FINAL_INVALID", checked, message, hint));
  };
  zip_error_t error;
  zip_error_init(&error);
  // Offset 0 with length -1 covers the whole file.
  zip_source_t* source = zip_source_file_create(final_path.c_str(), 0, -1, &error);
  if (!source) {
    std::string text = zip_error_text(&error);
    zip_error_fini(&error);
    return invalid("Failed to open final Office file: " + text, kRegenerate);
  }
  // On success the archive takes ownership of the source and frees it when closed. On failure the
  // source still belongs to this function, hence the explicit free below.
  std::unique_ptr<zip_t, ZipCloser> archive(zip_open_from_source(source, ZIP_RDONLY, &error));
  if (!archive) {
    zip_source_free(source);
    std::string text = zip_error_text(&error);
    zip_error_fini(&error);
    return invalid("Final Office file is not a valid OOXML package: " + text, kRegenerateRerun);
  }
  zip_error_fini(&error);
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  // Bounds the loop below before it starts; a negative count signals a libzip failure.
  if (count < 0 || static_cast<std::uint64_t>(count) > kOoxmlMaxEntries)
    return invalid("Failed to inspect OOXML archive part: too many entries in package", kRegenerate);
  std::set<std::string> names;
  for (zip_int64_t i = 0; i < count; ++i) {
    // Opening an entry makes libzip locate its data and set up decompression, so an entry it
    // cannot handle fails here. The contents are not read at this point.
    std::unique_ptr<zip_file_t, ZipFileCloser> entry(zip_fopen_index(archive.get(), static_cast<zip_uint64_t>(i), 0));
    if (!entry) return invalid("Failed to inspect OOXML archive part: " + std::string(zip_strerror(archive.get())),
                               kRegenerate);
    if (const char* name = zip_get_name(archive.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS))
      names.insert(name);
  }
  const std::string_view main_part = ctx.kind == OfficeKind::document       ? "word/document.xml"
                                     : ctx.kind == OfficeKind::presentation ? "ppt/presentation.xml"
                                                                            : "xl/workbook.xml";
  // Collects the absent parts before failing, so that one message names them together and the
  // builder can be corrected in one go.
  std::vector<std::string> missing;
  for (std::string_view part : {std::string_view("[Content_Types].xml"), std::string_view("_rels/.rels"), main_part})
    if (!names.contains(std::string(part))) missing.push_back("\"" + std::string(part) + "\"");
  if (!missing.empty())
    return invalid("Final Office file is missing required OOXML parts: [" + join_texts(missing, ", ") + "]",
                   kRegenerateRerun);
  // The .xml suffix matters: xl/worksheets/sheet1.xml is kept, while a name ending in .xml.rels is
  // not. The set is sorted, so the results come in byte order, with sheet10.xml ahead of
  // sheet2.xml.
  const auto parts_like = [&](std::string_view prefix) {
    std::vector<std::string> out;
    for (const std::string& name : names)
      if (name.starts_with(prefix) && name.ends_with(".xml")) out.push_back(name);
    return out;
  };
  if (ctx.kind == OfficeKind::presentation && parts_like("ppt/slides/slide").empty())
    return invalid("Final PPTX has no slide XML parts.", "Regenerate the deck from the builder and rerun render_inspect.");
  if (ctx.kind != OfficeKind::spreadsheet) return {};
  const std::vector<std::string> sheets = parts_like("xl/worksheets/sheet");
  if (sheets.empty()) return invalid("Final XLSX has no worksheet XML parts.", kWorkbookRerun);
  for (const std::string& sheet : sheets) {
    std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen(archive.get(), sheet.c_str(), 0));
    if (!file)
      return invalid("Failed to read worksheet part '" + sheet + "': " + zip_strerror(archive.get()), kWorkbookRerun);
    std::string bytes;
    // 65,536 bytes for each read.
    std::array<char, 1 << 16> buffer{};
    for (;;) {
      const zip_int64_t n = zip_fread(file.get(), buffer.data(), buffer.size());
      if (n < 0)
        return invalid("Failed to read worksheet XML '" + sheet + "': " + zip_file_strerror(file.get()),
                       kWorkbookRerun);
      if (n == 0) break;
      bytes.append(buffer.data(), static_cast<std::size_t>(n));
      // Tested after each append against the bytes actually unpacked, not a size declared in the
      // archive, so memory use passes the limit by at most one buffer.
      if (bytes.size() > kOoxmlMaxPartBytes)
        return invalid("Failed to read worksheet XML '" + sheet + "': part too large", kWorkbookRerun);
    }
    const std::string text = sanitize_utf8(bytes);
    // Refusals are tested before warnings, and before the search for error values in the same
    // sheet, so a sheet with both problems reports the outside reach.
    for (const std::string& formula : worksheet_formulas(text)) {
      if (auto reason = refused_formula_reason(formula))
        return invalid(concat("Final XLSX has a formula that reaches outside the workbook (", *reason, ") in '", sheet,
                              "'."),
                       "Remove the formula from the workbook builder and rerun build -> render_inspect.");
      if (warnings && builds_hyperlink_from_cells(formula))
        warnings->push_back(concat("A HYPERLINK in '", sheet, "' builds its target from cells: ",
                                   truncate_chars(formula, 200)));
    }
    for (std::string_view value : kFormulaErrors)
      if (text.find(value) != std::string::npos)
        return invalid("Final XLSX contains formula error values.",
                       "Fix the workbook builder and rerun build -> render_inspect.");
  }
  return {};
}

// Accepts a manifest in steps: readable, valid JSON, status succeeded, both validity flags true,
// no formula errors, and a matching file path. The first two failures ask for an inspection with
// OFFICE_QA_REQUIRED; the later ones report OFFICE_QA_FAILED.
Result<Json> check_qa_manifest(const fs::path& manifest, const fs::path& final_path, const OfficeErrorContext& ctx) {
  const std::string checked = office_path_text(manifest);
  const auto failed = [&](std::string_view code, std::string message, std::string_view hint) {
    return fail(office_error_payload(ctx, code, checked, message, hint));
  };
  auto text = read_file_text(manifest);
  if (!text)
    return failed("OFFICE_QA_REQUIRED", "Missing or unreadable Office QA manifest: " + text.error(),
                  "Run office render_inspect successfully before finalize.");
  Json doc;
  try {
    doc = Json::parse(*text);
  } catch (const std::exception& e) {
    return failed("OFFICE_QA_REQUIRED", std::string("Office QA manifest is invalid JSON: ") + e.what(),
                  "Rerun office render_inspect before finalize.");
  }
  // The contains test comes first because operator[] on a mutable JSON object would insert a
  // missing key, and the document is returned to the caller.
  const Json* status = doc.is_object() && doc.contains("status") ? &doc["status"] : nullptr;
  if (!status || !status->is_string() || *status != "succeeded") {
    const Json* error = doc.is_object() && doc.contains("error") ? &doc["error"] : nullptr;
    const std::string reason =
        error && error->is_string() ? error->get<std::string>() : "inspect-manifest status was not succeeded";
    return failed("OFFICE_QA_FAILED", "Office QA did not succeed: " + reason, kFixBuilder);
  }
  const Json* zip_valid = pointer(doc, "qa", "zip_valid");
  const Json* native = pointer(doc, "qa", "valid_native_office");
  // Both flags must be the JSON boolean true; a missing key, the number 1 or the string "true"
  // fails.
  if (!zip_valid || *zip_valid != true || !zip_valid->is_boolean() || !native || !native->is_boolean() ||
      *native != true)
    return failed("OFFICE_QA_FAILED",
                  "Office QA manifest does not mark the final file as a valid native Office document.", kFixBuilder);
  // A count that is absent, or is not an integer, does not fail this step.
  if (is_integer_above_zero(pointer(doc, "qa", "formula_error_count")))
    return failed("OFFICE_QA_FAILED", "Office QA manifest reports formula errors.",
                  "Fix the workbook builder and rerun run_builder -> render_inspect.");
  // The path is optional: a manifest without a string here skips the comparison.
  if (auto it = doc.find("final_path"); it != doc.end() && it->is_string()) {
    const fs::path named = it->get<std::string>();
    // Differing spellings are resolved through links and dot segments before they count as a
    // mismatch, so a path through a linked folder still matches. If just one of the two resolves,
    // they are treated as different files.
    if (named != final_path) {
      std::error_code ea, eb;
      const fs::path a = fs::canonical(named, ea);
      const fs::path b = fs::canonical(final_path, eb);
      const bool same = (ea && eb) || (!ea && !eb && a == b);
      if (!same)
        return failed("OFFICE_QA_FAILED", "Office QA manifest belongs to a different final file.",
                      "Rerun office render_inspect for the requested final_ref.");
    }
  }
  return doc;
}

// Tolerates odd contents, unlike the check above: a manifest holding just [] still yields
// "status=unknown error=none zip_valid=unknown valid_native_office=unknown
// formula_error_count=unknown".
std::optional<std::string> summarize_qa_manifest(const fs::path& manifest) {
  auto text = read_file_text(manifest);
  if (!text) return std::nullopt;
  Json doc;
  try {
    doc = Json::parse(*text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const auto top_text = [&](const char* key, std::string fallback) {
    if (doc.is_object())
      if (auto it = doc.find(key); it != doc.end() && it->is_string()) return it->get<std::string>();
    return fallback;
  };
  const auto flag = [&](const char* key) -> std::string {
    const Json* v = pointer(doc, "qa", key);
    if (!v || !v->is_boolean()) return "unknown";
    return v->get<bool>() ? "true" : "false";
  };
  std::string count = "unknown";
  if (const Json* v = pointer(doc, "qa", "formula_error_count")) {
    // A negative or fractional count stays "unknown".
    if (v->is_number_unsigned()) count = std::to_string(v->get<std::uint64_t>());
    else if (v->is_number_integer() && v->get<std::int64_t>() >= 0) count = std::to_string(v->get<std::int64_t>());
  }
  return "status=" + top_text("status", "unknown") + " error=" + top_text("error", "none") +
         " zip_valid=" + flag("zip_valid") + " valid_native_office=" + flag("valid_native_office") +
         " formula_error_count=" + count;
}

}  // namespace halvet
