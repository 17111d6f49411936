#pragma once
// The document preview commands: open a local or remote document in a preview window, the
// descriptor the preview page reads, and opening a preview's source.
#include "main/commands/command_registry.h"

namespace halvet::commands {

// open_document_preview, open_remote_document_preview, get_document_preview_descriptor and
// open_preview_source_document.
void register_preview_commands(CommandRegistry& registry);

}  // namespace halvet::commands
