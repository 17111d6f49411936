#include "infra/diagnostics.h"

#include <cstdio>
#include <mutex>

namespace halvet {
namespace {

std::mutex& sink_mutex() {
  static std::mutex m;
  return m;
}

DiagSink& sink_slot() {
  static DiagSink sink;
  return sink;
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
  DiagSink sink;
  {
    std::lock_guard lock(sink_mutex());
    sink = sink_slot();
  }
  if (sink) {
    sink(level, message);
    return;
  }
  if (level == DiagLevel::debug) return;  // stderr stays quiet about debug detail
  std::fprintf(stderr, "[%s] %.*s\n", diag_level_name(level).data(), static_cast<int>(message.size()),
               message.data());
}

DiagSink set_diag_sink(DiagSink sink) {
  std::lock_guard lock(sink_mutex());
  DiagSink previous = std::move(sink_slot());
  sink_slot() = std::move(sink);
  return previous;
}

}  // namespace halvet
