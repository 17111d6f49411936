// The session outputs commands. Each runs as a task of the worker pool, so a scan of the
// session folders never holds the caller.
#include "main/commands/outputs_commands.h"

#include <string>

#include "export/export_command.h"
#include "infra/json.h"
#include "main/commands/chat_state.h"
#include "runtime/session/image_assets.h"
#include "runtime/session_outputs/output_thumbnails.h"
#include "runtime/session_outputs/outputs_index.h"

namespace halvet::commands {

namespace {

// Answers questions about the session outputs as JSON text. The listing and the summary share this
// optional flag, false when absent, and pass it to two different index loaders, while the
// thumbnail and export commands read their own arguments. Each handler stops at the first argument
// it cannot read, before any index, thumbnail or export work begins.
Result<bool> force_argument(const CommandArgs& args) {
  auto force = args.optional<bool>("force");
  if (!force) return fail(std::move(force.error()));
  return force->value_or(false);
}

}  // namespace

void register_outputs_commands(CommandRegistry& registry) {
  registry.add("list_session_output_files", CommandKind::async, [](const CommandArgs& args) -> Result<std::string> {
    auto force = force_argument(args);
    if (!force) return fail(std::move(force.error()));
    auto listing = load_or_rebuild_session_outputs_index(*force);
    if (!listing) return fail(std::move(listing.error()));
    // The array is joined by hand because each entry is already serialised to text. The comma goes
    // before every entry but the first, so entries a and b give "[a,b]" and an empty index gives
    // "[]".
    std::string out = "[";
    bool first = true;
    for (const SessionOutputFile& entry : listing->index.entries) {
      if (!first) out += ',';
      first = false;
      out += serialize_session_output_file(entry, false);
    }
    out += ']';
    return out;
  });

  registry.add("get_session_outputs_summary", CommandKind::async, [](const CommandArgs& args) -> Result<std::string> {
    auto force = force_argument(args);
    if (!force) return fail(std::move(force.error()));
    auto listing = load_session_outputs_index_or_schedule_rebuild(*force);
    if (!listing) return fail(std::move(listing.error()));
    // The whole listing is passed on, not only its entries as in the file list, so the summary can
    // also use what the loader reports beside the index.
    return serialize_outputs_summary(*listing);
  });

  registry.add("read_session_output_thumbnail_preview", CommandKind::async,
               [](const CommandArgs& args) -> Result<std::string> {
                 // No session store is fetched: the id and the path go straight to the thumbnail
                 // builder, so it must do any check of how they belong together.
                 auto session_id = args.required<std::string>("sessionId");
                 if (!session_id) return fail(std::move(session_id.error()));
                 auto path = args.required<std::string>("path");
                 if (!path) return fail(std::move(path.error()));
                 auto preview = build_output_thumbnail_preview(*session_id, *path);
                 if (!preview) return fail(std::move(preview.error()));
                 return serialize_image_preview(std::move(*preview));
               });

  // Every outcome after the request was read is an answer; the page closing stops a PDF
  // conversion and outstanding image fetches.
  registry.add("export_report", CommandKind::async, [](const CommandArgs& args) -> Result<std::string> {
    auto manager = chat_manager_of(args);
    if (!manager) return fail(std::move(manager.error()));
    auto request = args.required<ExportReportRequest>("request");
    if (!request) return fail(std::move(request.error()));
    // The result is serialised without a failure test, so a failed export reaches the page as an
    // ordinary answer. Only a missing chat manager or an unreadable request takes the error path
    // above.
    return serialize_export_report_result(
        export_chat_document((*manager)->sessions, *request, ExportServices{}, args.stop_token()));
  });
}

}  // namespace halvet::commands
