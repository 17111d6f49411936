// The document preview commands.
#include "main/commands/preview_commands.h"

#include <nlohmann/json.hpp>

#include "infra/json.h"
#include "main/commands/local_file_commands.h"
#include "runtime/desktop_states.h"
#include "runtime/document_preview/preview_open.h"
#include "runtime/document_preview/preview_sessions.h"

namespace halvet::commands {

void register_preview_commands(CommandRegistry& registry) {
  registry.add("open_document_preview", CommandKind::async, [](const CommandArgs& args) -> Result<std::string> {
    auto preview = args.state<DocumentPreviewState>("previewState");
    if (!preview) return fail(std::move(preview.error()));
    auto input = file_command_input(args);
    if (!input) return fail(std::move(input.error()));
    auto opened = open_local_document_preview(args.app(), **preview, (*input)->request);
    if (!opened) return fail(std::move(opened.error()));
    return serialize_preview_open_result(*opened).dump();
  });

  registry.add("open_remote_document_preview", CommandKind::async, [](const CommandArgs& args) -> Result<std::string> {
    auto preview = args.state<DocumentPreviewState>("previewState");
    if (!preview) return fail(std::move(preview.error()));
    RemotePreviewRequest request;
    auto url = args.required<std::string>("url");
    if (!url) return fail(std::move(url.error()));
    request.url = std::move(*url);
    auto file_name = args.optional<std::string>("fileName");
    if (!file_name) return fail(std::move(file_name.error()));
    request.file_name = std::move(*file_name);
    auto format = args.optional<std::string>("format");
    if (!format) return fail(std::move(format.error()));
    request.format = std::move(*format);
    auto language = args.optional<std::string>("uiLanguage");
    if (!language) return fail(std::move(language.error()));
    request.ui_language = std::move(*language);
    auto hide = args.optional<bool>("hideSourceAction");
    if (!hide) return fail(std::move(hide.error()));
    request.hide_source_action = hide->value_or(false);
    auto opened = open_remote_document_preview(args.app(), **preview, request, args.stop_token());
    if (!opened) return fail(std::move(opened.error()));
    return serialize_preview_open_result(*opened).dump();
  });

  registry.add("get_document_preview_descriptor", CommandKind::sync, [](const CommandArgs& args) -> Result<std::string> {
    auto preview = args.state<DocumentPreviewState>("previewState");
    if (!preview) return fail(std::move(preview.error()));
    auto id = args.required<std::string>("documentId");
    if (!id) return fail(std::move(id.error()));
    auto descriptor = document_preview_descriptor(**preview, *id);
    if (!descriptor) return fail(std::move(descriptor.error()));
    return descriptor->dump();
  });

  registry.add("open_preview_source_document", CommandKind::sync, [](const CommandArgs& args) -> Result<std::string> {
    auto preview = args.state<DocumentPreviewState>("previewState");
    if (!preview) return fail(std::move(preview.error()));
    auto id = args.required<std::string>("documentId");
    if (!id) return fail(std::move(id.error()));
    if (Status st = open_preview_source(**preview, *id); !st) return fail(std::move(st.error()));
    return std::string("null");
  });
}

}  // namespace halvet::commands
