/*
 * Puts the running program's folder on a login PATH, takes it off again, or lists the entries
 * found. A change goes through a plan: strip_tavik_path_entries returns it, the lines for the user
 * are printed from it, and backup_user_path receives it last, unless the run is dry. The target
 * and scope are announced on standard error, the entries and the outcome on standard output. The
 * listing asks for the user scope first and the system scope second.
 */
#include "tavik/dispatch/path_cmd.hpp"

#include <sys/stat.h>

#include <string>
#include <vector>

#include "tavik/config/paths.hpp"
#include "tavik/dispatch/output.hpp"
#include "tavik/i18n/localize.hpp"
#include "tavik/pathenv/path_backup.hpp"
#include "tavik/pathenv/path_entries.hpp"
#include "tavik/text/utf8.hpp"

namespace tavik::dispatch {

namespace fs = std::filesystem;
using pathenv::PathScope;

namespace {

// Paths are shown as text, bytes that are not UTF-8 replaced.
std::string display(const fs::path& p) { return text::decode_utf8_lossy(p.string()); }

// The separator goes in once `out` has text, so a single entry gets no comma. An empty list would
// give "", which is why the callers print a message of their own for it.
std::string joined_entries(const std::vector<fs::path>& entries) {
    std::string out;
    for (const auto& e : entries) {
        if (!out.empty()) out += ", ";
        out += display(e);
    }
    return out;
}

// bash reads the first of these instead of ~/.profile in a login shell, so a block there goes
// unseen unless that file sources ~/.profile: say so once.
void warn_about_bash_login_file() {
    auto home = config::home_dir();
    // The warning is only a hint, so an unknown home folder skips it and does not fail the
    // command.
    if (!home) return;
    for (const char* name : {".bash_profile", ".bash_login"}) {
        fs::path file = *home / name;
        struct stat st {};
        // stat follows symbolic links: a linked file counts as present, a dangling link as absent.
        if (::stat(file.c_str(), &st) == 0) {
            print_error_line(i18n::localize("cli.config.path.bash_login_file", {{"file", display(file)}}));
            return;
        }
    }
}

}  // namespace

boost::asio::awaitable<Result<void>> run_path_command(bool remove, bool system, bool dry_run) {
    CO_TRY_LET(fs::path target, pathenv::current_exe_dir());
    PathScope scope = system ? PathScope::System : PathScope::User;
    std::string scope_word = i18n::localize(system ? "cli.config.path.scope_system" : "cli.config.path.scope_user");
    print_error_line(i18n::localize("cli.config.path.target", {{"dir", display(target)}, {"scope", scope_word}}));
    if (!remove) {
        // A ':' would split the folder into two entries, a line break would end the block's line.
        if (target.string().find_first_of(":\n") != std::string::npos)
            co_return failf("cannot put {} on PATH: it contains ':' or a line break", display(target));
        if (scope == PathScope::User) warn_about_bash_login_file();
    }
    CO_TRY_LET(pathenv::PathPlan plan, pathenv::strip_tavik_path_entries(target, remove, scope));
    // Both parts are needed: a first add has nothing to remove and yet appends.
    if (plan.removed.empty() && !plan.appended) {
        print_line(i18n::localize("cli.config.path.already_up_to_date"));
        co_return Result<void>{};
    }
    bool target_found = false;
    for (const auto& entry : plan.removed) {
        bool same = pathenv::same_path(entry, target);
        target_found = target_found || same;
        if (remove) {
            print_line(i18n::localize("cli.config.path.remove_entry", {{"entry", display(entry)}}));
        } else if (!(plan.removed.size() == 1 && same)) {
            print_line(i18n::localize("cli.config.path.migrate", {{"old", display(entry)}, {"new", display(target)}}));
        }
    }
    if (!remove && !target_found)
        print_line(i18n::localize("cli.config.path.append_entry", {{"entry", display(target)}}));
    // Tested after the entry lines, so a dry run shows the same ones as a real run, and before
    // backup_user_path, which it must not reach.
    if (dry_run) {
        print_line(i18n::localize("cli.config.path.dry_run_done"));
        co_return Result<void>{};
    }
    CO_TRY_VOID(pathenv::backup_user_path(plan, scope));
    print_line(i18n::localize("cli.config.path.success", {{"scope", scope_word}}));
    print_line(i18n::localize("cli.config.path.reopen_terminal_hint"));
    co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> run_get_path_command() {
    CO_TRY_LET(fs::path dir, pathenv::current_exe_dir());
    print_line(i18n::localize("cli.config.path.get_exe_dir", {{"dir", display(dir)}}));
    CO_TRY_LET(auto user, pathenv::list_tavik_path_entries(PathScope::User));
    if (user.empty())
        print_line(i18n::localize("cli.config.path.get_user_empty"));
    else
        print_line(i18n::localize("cli.config.path.get_user_entries", {{"entries", joined_entries(user)}}));
    // The user's entries are already printed here, so a failure of this lookup loses only the
    // system half.
    CO_TRY_LET(auto machine, pathenv::list_tavik_path_entries(PathScope::System));
    if (machine.empty())
        print_line(i18n::localize("cli.config.path.get_system_empty"));
    else
        print_line(i18n::localize("cli.config.path.get_system_entries", {{"entries", joined_entries(machine)}}));
    co_return Result<void>{};
}

}  // namespace tavik::dispatch
