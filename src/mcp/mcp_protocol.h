#pragma once
// What both MCP transports (pipes and streamable HTTP) share of the protocol.
#include <cstddef>
#include <string_view>

namespace halvet {

// The protocol version the client asks for, and sends until the server names another.
inline constexpr std::string_view kMcpProtocolVersion = "2025-11-25";
// The client name every handshake sends; the version is the program's.
inline constexpr std::string_view kMcpClientName = "halvet-desktop";
// The largest message (a pipe line, a JSON body or one event of an event stream) read.
inline constexpr std::size_t kMcpMessageLimit = std::size_t{64} << 20;

}  // namespace halvet
