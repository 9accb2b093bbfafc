/*
 * Turns a failed step on the way from the path to the loaded config into nullopt, so a returned
 * string is never empty. Looking up the path may create the data folder.
 */
#include "tavik/config/default_model.hpp"

#include <filesystem>
#include <system_error>

#include "tavik/config/app_config.hpp"
#include "tavik/config/paths.hpp"

namespace tavik::config {

std::optional<std::string> config_default_model() {
    auto path = config_path();
    if (!path) return std::nullopt;
    std::error_code ec;
    (void)std::filesystem::status(*path, ec);
    if (ec || !std::filesystem::exists(*path, ec)) return std::nullopt;
    auto cfg = AppConfig::load(*path);
    if (!cfg || !cfg->default_model || cfg->default_model->empty()) return std::nullopt;
    return *cfg->default_model;
}

}  // namespace tavik::config
