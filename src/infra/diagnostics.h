#pragma once
// Diagnostics of the layers below the logger. They go to a sink, stderr by default;
// start-up points the sink at the logger once it exists.
#include <functional>
#include <string>
#include <string_view>

namespace halvet {

enum class DiagLevel { debug, info, warn, error };

using DiagSink = std::function<void(DiagLevel, std::string_view message)>;

void diag(DiagLevel level, std::string_view message);
// Replaces the sink; an empty function restores stderr. Returns the previous sink.
DiagSink set_diag_sink(DiagSink sink);

std::string_view diag_level_name(DiagLevel level);

}  // namespace halvet
