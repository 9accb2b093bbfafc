/*
 * Rebuilds token counts as JSON under the same two names the reader accepts.
 */
#include "tavik/seed/payloads.hpp"

namespace tavik::seed {

json::Value usage_value(const std::optional<TokenUsage>& usage) {
    if (!usage) return json::Value();
    return json::Value{{"promptTokens", usage->prompt_tokens}, {"completionTokens", usage->completion_tokens}};
}

}  // namespace tavik::seed
