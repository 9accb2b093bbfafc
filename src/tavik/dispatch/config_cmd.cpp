/*
 * Reads and changes two settings of the user's config file, the interface language and the default
 * model. The setters take their value from the argument or a prompt and pass a small edit to one
 * shared load, change and save routine; the getters write nothing. A setter reports success only
 * after the save has worked. Unsetting the model has its own path, since it must not create a
 * file.
 */
#include "tavik/dispatch/config_cmd.hpp"

#include <filesystem>
#include <functional>

#include "tavik/config/app_config.hpp"
#include "tavik/config/paths.hpp"
#include "tavik/dispatch/output.hpp"
#include "tavik/dispatch/prompt.hpp"
#include "tavik/i18n/localize.hpp"
#include "tavik/i18n/ui_language.hpp"
#include "tavik/text/unicode.hpp"

namespace tavik::dispatch {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using config::AppConfig;

namespace {

// The error_code overload does not throw; a check that fails counts as no file.
bool file_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

// An argument that is missing or only white space leads to the prompt; otherwise it is returned
// trimmed. The two keys are looked up only when the prompt is needed.
asio::awaitable<Result<std::string>> value_argument(const std::optional<std::string>& arg, const char* prompt_key,
                                                    const char* required_key) {
    if (auto v = text::trim_white_space_or_none(arg)) co_return *v;
    co_return co_await prompt_required(i18n::localize(prompt_key), i18n::localize(required_key));
}

// Loads the user's file (or the build defaults when there is none), changes one key, saves.
// Saving keeps every key of the file that the configuration does not own.
Result<void> change_config(const std::function<void(AppConfig&)>& change) {
    // The folder is made first because on a first run neither it nor the file may exist, and
    // create_directories reports no error for one that is already there.
    fs::path path = TRY(config::config_path());
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(Error::from_error_code(ec));
    // A file that exists but does not load ends the function here with the load error, before the
    // save, so its contents are not replaced by defaults.
    AppConfig cfg = file_exists(path) ? TRY(AppConfig::load(path)) : AppConfig::builtin_defaults();
    change(cfg);
    return cfg.save(path);
}

}  // namespace

asio::awaitable<Result<void>> run_get_lang() {
    print_line(i18n::localize("cli.config.lang.current", {{"lang", i18n::current_ui_locale()}}));
    co_return Result<void>{};
}

asio::awaitable<Result<void>> run_set_lang(std::optional<std::string> lang) {
    CO_TRY_LET(std::string value, co_await value_argument(lang, "cli.config.lang.prompt", "cli.config.lang.required"));
    // The value may also come from the prompt, so it is trimmed here whichever way it arrived.
    std::string trimmed(text::trim_white_space(value));
    // The match is exact and case-sensitive: " zh " passes after trimming, while "ZH" and "en-US"
    // are refused before the locale or the file is touched.
    if (trimmed != "en" && trimmed != "zh")
        co_return fail(i18n::localize("cli.config.lang.invalid", {{"lang", trimmed}}));
    std::string code(i18n::normalize_lang(trimmed));
    // The success line already speaks the new language.
    i18n::set_ui_locale(code);
    // Capturing by reference is fine here, as the edit runs inside change_config, before it
    // returns and with no suspension between.
    CO_TRY_VOID(change_config([&](AppConfig& cfg) { cfg.lang = code; }));
    print_line(i18n::localize("cli.config.lang.set_success", {{"lang", code}}));
    co_return Result<void>{};
}

asio::awaitable<Result<void>> run_get_default_model() {
    // Reading is lenient, unlike the setters: with no path, no file or a file that does not load,
    // the built-in defaults answer and no error is shown.
    AppConfig cfg = AppConfig::builtin_defaults();
    if (auto path = config::config_path(); path && file_exists(*path))
        if (auto loaded = AppConfig::load(*path)) cfg = std::move(*loaded);
    // An empty model name in the file counts as no model, so the hint is printed for it too.
    if (cfg.default_model && !cfg.default_model->empty())
        print_line(i18n::localize("cli.config.default_model.current", {{"model", *cfg.default_model}}));
    else
        print_line(i18n::localize("cli.config.default_model.empty_hint"));
    co_return Result<void>{};
}

// The id is stored as given, apart from the trimming of an argument; it is not compared with a
// list of known models.
asio::awaitable<Result<void>> run_set_default_model(std::optional<std::string> model) {
    CO_TRY_LET(std::string id,
               co_await value_argument(model, "cli.config.default_model.prompt", "cli.config.default_model.required"));
    CO_TRY_VOID(change_config([&](AppConfig& cfg) { cfg.default_model = id; }));
    print_line(i18n::localize("cli.config.default_model.set_success", {{"model", id}}));
    co_return Result<void>{};
}

asio::awaitable<Result<void>> run_unset_default_model() {
    CO_TRY_LET(fs::path path, config::config_path());
    // Going through change_config would write a file of defaults where there was none. Without a
    // file there is nothing to unset, and the command still reports success, so it can be
    // repeated.
    if (file_exists(path)) {
        CO_TRY_LET(AppConfig cfg, AppConfig::load(path));
        cfg.default_model.reset();
        CO_TRY_VOID(cfg.save(path));
    }
    print_line(i18n::localize("cli.config.default_model.unset_success"));
    co_return Result<void>{};
}

}  // namespace tavik::dispatch
