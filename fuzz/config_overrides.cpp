// The `config.toml` reader: any text gives a configuration (the built-in defaults with the
// text's values over them) or is refused with a cause.

#include "harness.hpp"
#include "tavik/config/app_config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto config = tavik::config::AppConfig::from_toml_text(tavik::fuzz::as_text(data, size));
    if (!config) FUZZ_CHECK(!config.error().message().empty());
    return 0;
}
