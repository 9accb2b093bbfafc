#pragma once

#include <string_view>

namespace tavik::i18n {

// Reduces any language tag to one of the two UI languages, "zh" or "en".
std::string_view normalize_lang(std::string_view tag);

}  // namespace tavik::i18n
