/*
 * Hands diagnostics to one process-wide sink, or to stderr, minus debug messages, while none is
 * set.
 */
#include "infra/diagnostics.h"

#include <cstdio>

#include "infra/hook_slot.h"

namespace halvet {
namespace {

HookSlot<DiagSink>& sink_slot() {
  static HookSlot<DiagSink> slot;
  return slot;
}

}  // namespace

std::string_view diag_level_name(DiagLevel level) {
  switch (level) {
    case DiagLevel::debug: return "DEBUG";
    case DiagLevel::info: return "INFO";
    case DiagLevel::warn: return "WARN";
    case DiagLevel::error: return "ERROR";
  }
  return "INFO";
}

void diag(DiagLevel level, std::string_view message) {
  // The local copy stays valid if set_diag_sink replaces the sink during the call.
  const DiagSink sink = sink_slot().get();
  if (sink) {
    sink(level, message);
    return;
  }
  if (level == DiagLevel::debug) return;  // stderr stays quiet about debug detail
  // "%s" relies on diag_level_name returning literals, which end in NUL; message may not, so its
  // length is passed.
  std::fprintf(stderr, "[%s] %.*s\n", diag_level_name(level).data(), static_cast<int>(message.size()),
               message.data());
}

DiagSink set_diag_sink(DiagSink sink) {
  return sink_slot().exchange(std::move(sink));
}

}  // namespace halvet
