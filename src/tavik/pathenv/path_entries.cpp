/*
 * Cuts PATH values into entries, recognises the program's own among them and computes the value
 * that results from adding or removing its folder. Splitting and planning both go through
 * for_each_entry, so they agree on what an entry is. The functions taking a scope read its value
 * and pass is_tavik_path_entry as the test; the ones taking text accept any test. Nothing here
 * writes a value.
 */
#include "tavik/pathenv/path_entries.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "tavik/text/ascii.hpp"
#include "tavik/text/unicode.hpp"
#include "tavik/text/utf8.hpp"

namespace tavik::pathenv {

namespace {
// Calls `f` with views into `value`, so a callback must copy what it keeps. The piece after the
// last separator is handled before the loop ends: "a:: b" gives "a" and "b", and an empty value
// gives no call.
template <class F>
void for_each_entry(std::string_view value, F&& f) {
    while (true) {
        std::size_t sep = value.find(kPathSeparator);
        std::string_view piece = text::trim_white_space(value.substr(0, sep));
        if (!piece.empty()) f(piece);
        if (sep == std::string_view::npos) break;
        value.remove_prefix(sep + 1);
    }
}
}  // namespace

std::vector<std::string> split_path_entries(std::string_view path_value) {
    std::vector<std::string> out;
    for_each_entry(path_value, [&](std::string_view e) { out.emplace_back(e); });
    return out;
}

std::vector<std::filesystem::path> split_tavik_path_entries(
    std::string_view path_value, const std::function<bool(const std::filesystem::path&)>& is_own_entry) {
    std::vector<std::filesystem::path> out;
    for_each_entry(path_value, [&](std::string_view e) {
        std::filesystem::path p{std::string(e)};
        if (is_own_entry(p)) out.push_back(std::move(p));
    });
    return out;
}

std::vector<std::string> path_entry_texts(const std::vector<std::filesystem::path>& paths) {
    std::vector<std::string> out;
    out.reserve(paths.size());
    for (const auto& p : paths) out.push_back(p.string());
    return out;
}

namespace fs = std::filesystem;

namespace {

std::string comparable_path_text(const fs::path& p) {
    std::error_code ec;
    // A path that cannot be resolved, such as a deleted folder, is compared by its text as given.
    fs::path real = fs::canonical(p, ec);
    std::string text = text::decode_utf8_lossy(ec ? p.string() : real.string());
    for (char& c : text) c = text::ascii_lower(c);
    while (!text.empty() && (text.back() == '/' || text.back() == '\\')) text.pop_back();
    return text;
}

}  // namespace

Result<fs::path> current_exe_dir() {
    char buf[PATH_MAX];
    // readlink adds no terminating null, so the string below is built from the returned length.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n < 0) {
        return std::unexpected(Error("cannot resolve current executable: " + Error::from_errno(errno).message()));
    }
    fs::path exe(std::string(buf, static_cast<std::size_t>(n)));
    fs::path parent = exe.parent_path();
    if (parent.empty() || exe == exe.root_path()) return fail("current exe has no parent directory");
    std::error_code ec;
    fs::path real = fs::canonical(parent, ec);
    return ec ? parent : real;
}

bool is_tavik_path_entry(const fs::path& entry) {
    struct stat st {};
    if (::stat((entry / "tavik").c_str(), &st) == 0 && S_ISREG(st.st_mode)) return true;
    // The last component that names something: trailing separators and "." do not count.
    std::string last;
    for (const auto& part : entry) {
        std::string s = part.string();
        if (s.empty() || s == "." || s == "/") continue;
        last = s;
    }
    // "/opt/Tavik/" leaves "Tavik" here and matches, while "/opt/tavik/.." names the parent folder
    // and does not.
    if (last.empty() || last == "..") return false;
    for (char& c : last) c = text::ascii_lower(c);
    return last == "tavik";
}

bool same_path(const fs::path& a, const fs::path& b) { return comparable_path_text(a) == comparable_path_text(b); }

// With "/usr/bin::/opt/tavik: /bin", target "/opt/new" and `remove` false, the new value is
// "/usr/bin:/bin:/opt/new" if only "/opt/tavik" is an own entry. Kept entries are rejoined
// trimmed, so the text can change even when nothing is removed.
PathPlan plan_path_change(std::string_view value, const fs::path& target, bool remove,
                          const std::function<bool(const fs::path&)>& is_own_entry) {
    PathPlan plan;
    std::string kept;
    for_each_entry(value, [&](std::string_view e) {
        fs::path p{std::string(e)};
        if (is_own_entry(p)) {
            plan.removed.push_back(std::move(p));
            return;
        }
        // The separator goes only between entries: an empty piece in PATH would stand for the
        // current directory.
        if (!kept.empty()) kept += kPathSeparator;
        kept.append(e);
    });
    if (!remove) {
        // Own entries are already gone, so a target that `is_own_entry` recognises ends up in the
        // value once, at the end.
        if (!kept.empty()) kept += kPathSeparator;
        kept += target.string();
    }
    plan.new_value = std::move(kept);
    plan.appended = !remove;
    return plan;
}

Result<std::vector<fs::path>> list_tavik_path_entries(PathScope scope) {
    std::string value = TRY(read_path_value(scope));
    return split_tavik_path_entries(value, is_tavik_path_entry);
}

Result<PathPlan> strip_tavik_path_entries(const fs::path& target, bool remove, PathScope scope) {
    std::string value = TRY(read_path_value(scope));
    return plan_path_change(value, target, remove, is_tavik_path_entry);
}

}  // namespace tavik::pathenv
