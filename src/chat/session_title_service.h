#pragma once
// The model configuration of session titles, cached in the chat manager, and the title
// request's checks and call.
#include <string>

#include "chat/requests/chat_manager.h"
#include "infra/result.h"
#include "runtime/session/chat_store.h"

namespace halvet {

// A copy of the cached configuration; on an empty slot it is built first from the user's
// preferences (unreadable preferences count as none) and stored. The slot's lock is held
// while building, so concurrent first requests build once. A failed build leaves it empty.
Result<LlmConfig> session_title_service(ChatManager& manager);

// Empties the slot: the next title request builds the configuration again. Called after
// any change of the region, the search-service credentials, the custom endpoint or the
// sign-in tokens.
void reset_session_title_service(ChatManager& manager);

// One attachment as the title prompt lists it: "<name>" or "<name> (<mime type>)"; the
// attachments without a name are left out.
std::vector<std::string> session_title_attachment_descriptions(
    const std::vector<GenerateSessionTitleAttachmentRequest>& attachments);

// Checks the request (content or an attachment first, then the session id), logs
// session.title.invoke, takes the configuration (session.title.error on failure) and asks
// the model for the title, without any lock held. Answers the title.
Result<std::string> generate_chat_session_title(ChatManager& manager, const GenerateSessionTitleRequest& request,
                                                std::stop_token stop = {});

}  // namespace halvet
