#pragma once
// HTTP statuses as the program shows them in messages: "404 Not Found"; a code without a
// registered reason phrase shows as "599 <unknown status code>".

#include <optional>
#include <string>
#include <string_view>

namespace tavik::text {

std::optional<std::string_view> status_reason(int code);
std::string status_text(int code);

}  // namespace tavik::text
