#pragma once
// The one-line log form of a loaded configuration: region, and per role the provider,
// model, endpoint host and route, with each key masked. The line never holds a key.
#include <string>
#include <string_view>

#include "infra/llm/llm_config.h"

namespace halvet {

// "llm_config_loaded auth_env={region} chat(provider=..,model=..,base_url=..,route=..,
// api_key_mask=..) memory(..) multimodal(..) embedding(..)" on one line; auth_env is the
// selected region's short name, base_url its base_url_host_label.
std::string llm_config_summary(const LlmConfig& config);

// The host of an absolute URL, with ":port" when the port is not the scheme's default.
// "unknown" for a blank text, "invalid" when the text is not an absolute URL with a host.
std::string base_url_host_label(std::string_view base_url);

// Trimmed key: "empty" when blank; keys of 32 or more characters show their first 4
// characters, "*****" and their last 4; any shorter key is "*****" alone.
std::string mask_api_key(std::string_view key);

}  // namespace halvet
