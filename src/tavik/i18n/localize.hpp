#pragma once
// User-facing texts: the message of an i18n key in the current UI locale ("en" or "zh"),
// with "%{name}" placeholders filled from named values.

#include <initializer_list>
#include <string>
#include <string_view>

namespace tavik::i18n {

struct Arg {
    std::string_view name;
    std::string_view value;
};

std::string localize(std::string_view key, std::initializer_list<Arg> args = {});

std::string_view current_ui_locale();
void set_ui_locale(std::string_view locale);

}  // namespace tavik::i18n
