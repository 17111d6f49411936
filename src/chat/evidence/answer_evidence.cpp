#include "chat/evidence/answer_evidence.h"

#include <limits>

namespace halvet {

void CitedCountDiagnostics::add_rows(std::uint64_t rows) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  non_null_cited_count_rows = rows > kMax - non_null_cited_count_rows ? kMax : non_null_cited_count_rows + rows;
}

}  // namespace halvet
