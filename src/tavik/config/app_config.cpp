/*
 * Loads and saves the configuration, a TOML file of user settings laid over defaults built into
 * the program. Loading turns the defaults into a TOML table, merges the user's table into it and
 * reads the result into records, so the same readers check both sources. The sections seed and
 * lorva come from the build alone: they are dropped from the user's table on load and from the
 * file on save. Saving edits the user's parsed document and replaces the file in one step. Errors
 * in a text show the line, errors in the merged tree the key path.
 */
#include "tavik/config/app_config.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <sstream>

#include <toml++/toml.h>

#include "tavik/build_info.hpp"
#include "tavik/config/toml_document.hpp"
#include "tavik/io/file.hpp"
#include "tavik/log/log.hpp"
#include "tavik/text/debug_quote.hpp"
#include "tavik/text/utf8.hpp"

namespace tavik::config {

namespace detail {
// The extern is needed: a const at namespace scope is otherwise private to its source file, and
// this one is defined elsewhere.
extern const std::string_view kBuildDefaultsText;
}

namespace fs = std::filesystem;

std::string_view build_profile() { return build::kProfile; }
std::string_view build_defaults_text() { return detail::kBuildDefaultsText; }

// Stands in when the approval section is missing as a whole. A section that is present but
// incomplete gets its gaps filled by read_approval, with empty lists and an empty level; the
// timeout of 290 is the same in both.
ApprovalConfig ApprovalConfig::defaults() {
    return ApprovalConfig{"confirm", {"read_file", "list_directory"}, {"format_disk"}, 290};
}

namespace {

constexpr std::string_view kTarget = "tavik::config";

// ---- Reading records from TOML tables ---------------------------------------------------

// Where a read error points: a node of the parsed text (reading from text) or a key path
// (reading from a tree).
struct ReadError {
    std::string message;
    // Outermost key first, for example approval, then timeout_secs. tree_error_text joins them
    // with dots.
    std::vector<std::string> keys;
    toml::source_region where;
};

// Keeps a float recognisable in an error text: a value that formats as 5 becomes 5.0, while one
// with a point or an exponent is left as it is.
std::string float_text(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    std::string s = fmt::format("{}", v);
    if (s.find_first_of(".e") == std::string::npos) s += ".0";
    return s;
}

// The found value as the error texts describe it.
std::string describe(const toml::node& n) {
    if (auto s = n.as_string()) return "string " + text::debug_quote(s->get());
    if (auto i = n.as_integer()) return fmt::format("integer `{}`", i->get());
    if (auto f = n.as_floating_point()) return fmt::format("floating point `{}`", float_text(f->get()));
    if (auto b = n.as_boolean()) return fmt::format("boolean `{}`", b->get());
    if (n.is_array()) return "sequence";
    return "map";
}

// Reads typed values from one table and turns a wrong type into a ReadError with its key path. A
// missing key is an error for `string` alone; the other readers answer with an empty value, a null
// pointer or the given default. The reader holds references to the table and the path, so it must
// not outlive them, and read_section changes that same path while readers exist.
class TableReader {
public:
    TableReader(const toml::table& t, std::vector<std::string>& path, std::string_view struct_name)
        : table_(t), path_(path), struct_name_(struct_name) {}

    const toml::node* find(std::string_view key) const { return table_.get(key); }

    // The path is copied at this moment because read_section removes the section's name before the
    // error reaches its caller.
    ReadError error_at(const toml::node& n, std::string_view key, std::string message) const {
        auto keys = path_;
        keys.emplace_back(key);
        return {std::move(message), std::move(keys), n.source()};
    }
    // There is no node to point at, so the place is that of the table, and the path ends at the
    // table too: a missing ws_url is reported in `seed`.
    ReadError missing(std::string_view key) const {
        return {fmt::format("missing field `{}`", key), path_, table_.source()};
    }

    // Three outcomes: an error for a wrong type, an empty optional for a missing key, and
    // otherwise the text, which may itself be empty.
    std::expected<std::optional<std::string>, ReadError> opt_string(std::string_view key) const {
        const toml::node* n = find(key);
        if (!n) return std::nullopt;
        if (auto s = n->as_string()) return s->get();
        return std::unexpected(error_at(*n, key, fmt::format("invalid type: {}, expected a string", describe(*n))));
    }
    std::expected<std::string, ReadError> string(std::string_view key) const {
        auto v = opt_string(key);
        if (!v) return std::unexpected(v.error());
        if (!*v) return std::unexpected(missing(key));
        return std::move(**v);
    }
    std::expected<std::uint64_t, ReadError> u64(std::string_view key, std::uint64_t dflt) const {
        const toml::node* n = find(key);
        if (!n) return dflt;
        if (auto i = n->as_integer()) {
            // TOML integers arrive as signed 64-bit numbers, so the negative ones are all that has
            // to be refused. Without this check -1 would become 18446744073709551615.
            if (i->get() < 0)
                return std::unexpected(
                    error_at(*n, key, fmt::format("invalid value: integer `{}`, expected u64", i->get())));
            return static_cast<std::uint64_t>(i->get());
        }
        return std::unexpected(error_at(*n, key, fmt::format("invalid type: {}, expected u64", describe(*n))));
    }
    // One entry of another type fails the whole list. The error has the place of that entry but
    // the key of the list.
    std::expected<std::vector<std::string>, ReadError> strings(std::string_view key) const {
        std::vector<std::string> out;
        const toml::node* n = find(key);
        if (!n) return out;
        const toml::array* arr = n->as_array();
        if (!arr)
            return std::unexpected(
                error_at(*n, key, fmt::format("invalid type: {}, expected a sequence", describe(*n))));
        for (const toml::node& e : *arr) {
            auto s = e.as_string();
            if (!s)
                return std::unexpected(
                    error_at(e, key, fmt::format("invalid type: {}, expected a string", describe(e))));
            out.push_back(s->get());
        }
        return out;
    }
    // A section given as something other than a table.
    std::expected<const toml::table*, ReadError> section(std::string_view key, std::string_view name) const {
        const toml::node* n = find(key);
        // A null pointer inside a successful result means that the key is absent, which
        // read_section passes on as an empty optional.
        if (!n) return nullptr;
        if (auto t = n->as_table()) return t;
        return std::unexpected(
            error_at(*n, key, fmt::format("invalid type: {}, expected struct {}", describe(*n), name)));
    }

private:
    const toml::table& table_;
    std::vector<std::string>& path_;
    std::string_view struct_name_;
};

// A GNU statement expression that yields the value or returns the error from the enclosing
// function. It therefore fits only functions whose result can be made from that error, and it
// skips whatever cleanup follows in them.
#define READ_TRY(...)                                           \
    ({                                                          \
        auto _r = (__VA_ARGS__);                                \
        if (!_r) return std::unexpected(std::move(_r).error()); \
        std::move(_r).value();                                  \
    })

// Reads a section; `t` is null when the key is missing.
template <class Record, class Fn>
std::expected<std::optional<Record>, ReadError> read_section(const toml::table& parent, std::string_view key,
                                                             std::string_view name, std::vector<std::string>& path,
                                                             Fn&& fn) {
    TableReader r(parent, path, "AppConfig");
    const toml::table* t = READ_TRY(r.section(key, name));
    if (!t) return std::nullopt;
    // The name stays on the path just while `fn` runs and is removed before the result is looked
    // at, so a failure leaves the path as it was too. READ_TRY around the call would return before
    // the removal.
    path.emplace_back(key);
    TableReader inner(*t, path, name);
    auto rec = fn(inner);
    path.pop_back();
    if (!rec) return std::unexpected(std::move(rec).error());
    return std::optional<Record>(std::move(*rec));
}

std::expected<SeedConfig, ReadError> read_seed(const TableReader& r) {
    SeedConfig c;
    // Missing required keys are reported in field order, after every present value was checked.
    auto ws = r.opt_string("ws_url");
    if (!ws) return std::unexpected(ws.error());
    auto rest = r.opt_string("rest_url");
    if (!rest) return std::unexpected(rest.error());
    c.connect_timeout_secs = READ_TRY(r.u64("connect_timeout_secs", 30));
    c.request_timeout_secs = READ_TRY(r.u64("request_timeout_secs", 60));
    // With ws_url missing and rest_url = 5, the wrong type of rest_url has been reported before
    // this point is reached.
    if (!*ws) return std::unexpected(r.missing("ws_url"));
    if (!*rest) return std::unexpected(r.missing("rest_url"));
    c.ws_url = std::move(**ws);
    c.rest_url = std::move(**rest);
    return c;
}

std::expected<LorvaConfig, ReadError> read_lorva(const TableReader& r) {
    LorvaConfig c;
    auto base = r.opt_string("base_url");
    if (!base) return std::unexpected(base.error());
    c.connect_timeout_secs = READ_TRY(r.u64("connect_timeout_secs", 30));
    c.request_timeout_secs = READ_TRY(r.u64("request_timeout_secs", 60));
    // Tested last, as in read_seed: a timeout of the wrong type is reported ahead of a missing
    // base_url.
    if (!*base) return std::unexpected(r.missing("base_url"));
    c.base_url = std::move(**base);
    return c;
}

// No key is required here. During a load the defaults have already put all four keys into the
// table, so a user section with just timeout_secs keeps the default lists. The fallbacks below
// matter for a text read directly through from_toml_text.
std::expected<ApprovalConfig, ReadError> read_approval(const TableReader& r) {
    ApprovalConfig c;
    c.default_level = READ_TRY(r.opt_string("default_level")).value_or("");
    c.whitelist = READ_TRY(r.strings("whitelist"));
    c.blacklist = READ_TRY(r.strings("blacklist"));
    c.timeout_secs = READ_TRY(r.u64("timeout_secs", 290));
    return c;
}

std::expected<LocalApiConfig, ReadError> read_local_api(const TableReader& r) {
    LocalApiConfig c;
    c.allowed_origins = READ_TRY(r.strings("allowed_origins"));
    return c;
}

// Present values are checked first and required sections last, so a wrong type anywhere wins over
// a missing seed or lorva. Keys that no reader asks for are ignored, which lets other parts of the
// program keep theirs in the same file.
std::expected<AppConfig, ReadError> read_app_config(const toml::table& root) {
    std::vector<std::string> path;
    TableReader r(root, path, "AppConfig");
    AppConfig cfg;
    auto seed = READ_TRY(read_section<SeedConfig>(root, "seed", "SeedConfig", path, read_seed));
    auto lorva = READ_TRY(read_section<LorvaConfig>(root, "lorva", "LorvaConfig", path, read_lorva));
    auto approval = READ_TRY(read_section<ApprovalConfig>(root, "approval", "ApprovalConfig", path, read_approval));
    auto local_api = READ_TRY(read_section<LocalApiConfig>(root, "local_api", "LocalApiConfig", path, read_local_api));
    cfg.default_model = READ_TRY(r.opt_string("default_model"));
    cfg.device_id = READ_TRY(r.opt_string("device_id"));
    cfg.lang = READ_TRY(r.opt_string("lang"));
    if (!seed) return std::unexpected(r.missing("seed"));
    if (!lorva) return std::unexpected(r.missing("lorva"));
    cfg.seed = std::move(*seed);
    cfg.lorva = std::move(*lorva);
    // A missing section must not leave an empty record, which would have no lists and no level.
    cfg.approval = approval ? std::move(*approval) : ApprovalConfig::defaults();
    if (local_api) cfg.local_api = std::move(*local_api);
    return cfg;
}

// ---- Error framing --------------------------------------------------------------------

// "TOML parse error at line L, column C", the line with the place marked, then the message.
std::string frame(std::string_view text, toml::source_position begin, toml::source_position end,
                  std::string_view message) {
    // Lines and columns count from 1 and 0 means unknown. The column becomes an offset from 0 here
    // and gets its 1 back in the output.
    size_t line_no = begin.line ? begin.line : 1;
    size_t column = begin.column ? begin.column - 1 : 0;
    size_t start = 0;
    for (size_t l = 1; l < line_no && start <= text.size(); ++l) {
        size_t nl = text.find('\n', start);
        start = nl == std::string_view::npos ? text.size() : nl + 1;
    }
    std::string_view content = text.substr(std::min(start, text.size()));
    content = content.substr(0, content.find('\n'));
    if (content.ends_with('\r')) content.remove_suffix(1);
    // Counted in code points: with a byte count the carets could run past the end of a line that
    // holds Chinese text.
    size_t width = text::code_point_count(content);
    size_t highlight = 1;
    // The end is exclusive: columns 5 to 8 give three carets. A region that spans lines or is
    // empty gets a single one, and a long one is cut at the end of the line.
    if (end.line == begin.line && end.column > begin.column) highlight = end.column - begin.column;
    if (column < width) highlight = std::min(highlight, width - column);
    highlight = std::max<size_t>(highlight, 1);
    std::string gutter(std::to_string(line_no).size() + 1, ' ');
    return fmt::format("TOML parse error at line {}, column {}\n{}|\n{} | {}\n{}|{}{}\n{}", line_no, column + 1, gutter,
                       line_no, content, gutter, std::string(column + 1, ' '), std::string(highlight, '^'), message);
}

// For a standard table the region is its header; mark the whole "[name]".
toml::source_position header_end(std::string_view text, const toml::source_region& where) {
    toml::source_position end = where.end;
    // No known place, so there is no line to search for a header.
    if (where.begin.line == 0) return end;
    size_t start = 0;
    for (size_t l = 1; l < where.begin.line; ++l) {
        size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) return end;
        start = nl + 1;
    }
    std::string_view line = text.substr(start);
    line = line.substr(0, line.find('\n'));
    size_t col = where.begin.column ? where.begin.column - 1 : 0;
    if (col < line.size() && line[col] == '[') {
        // The loop below also takes in a bracket that follows directly, so [[name]] is marked up
        // to its second closing bracket.
        size_t close = line.find(']', col);
        if (close != std::string_view::npos) {
            while (close + 1 < line.size() && line[close + 1] == ']') ++close;
            // For [seed] at column 1 the bracket closes at offset 5, which gives an end column of
            // 1 + 5 + 1 = 7. The end is exclusive, so frame draws six carets, the width of the
            // header.
            end = {where.begin.line, static_cast<toml::source_index>(where.begin.column + (close - col) + 1)};
        }
    }
    return end;
}

std::string tree_error_text(const ReadError& e) {
    // Happens when a required section is missing at the top level: the message names it, and there
    // is no path to add.
    if (e.keys.empty()) return e.message;
    std::string joined;
    for (const auto& k : e.keys) joined += (joined.empty() ? "" : ".") + k;
    return fmt::format("{}\nin `{}`", e.message, joined);
}

// The error text already shows the line with its marks, so callers add just the name of the file.
Result<toml::table> parse_toml(std::string_view text) {
    auto parsed = parse_toml_document(text);
    if (!parsed) {
        const TomlParseError& e = parsed.error();
        return fail(frame(text, {e.line, e.column}, {e.end_line, e.end_column}, e.description));
    }
    return std::move(*parsed);
}

// ---- Writing -------------------------------------------------------------------------

Result<toml::table> approval_table(const ApprovalConfig& a) {
    // Ties the limit to the cast further down: a larger limit would let a timeout pass the check
    // and turn negative in int64_t.
    static_assert(ApprovalConfig::kMaxTimeoutSecs == std::numeric_limits<std::int64_t>::max());
    // A value read from TOML cannot be this large, but a record filled by code can.
    if (a.timeout_secs > ApprovalConfig::kMaxTimeoutSecs) return fail("u64 value was too large");
    toml::array white, black;
    for (const auto& s : a.whitelist) white.push_back(s);
    for (const auto& s : a.blacklist) black.push_back(s);
    toml::table t;
    // The order of the inserts does not shape the output, since toml::table keeps its keys sorted.
    t.insert("blacklist", std::move(black));
    t.insert("default_level", a.default_level);
    t.insert("timeout_secs", static_cast<std::int64_t>(a.timeout_secs));
    t.insert("whitelist", std::move(white));
    return t;
}

// Serves the base table of a load; save writes no such section. Its timeouts came in through
// TableReader::u64 and so fit back into int64_t, which is why the limit check of approval_table is
// not repeated here.
toml::table seed_table(const SeedConfig& s) {
    toml::table t;
    t.insert("connect_timeout_secs", static_cast<std::int64_t>(s.connect_timeout_secs));
    t.insert("request_timeout_secs", static_cast<std::int64_t>(s.request_timeout_secs));
    t.insert("rest_url", s.rest_url);
    t.insert("ws_url", s.ws_url);
    return t;
}

toml::table local_api_table(const LocalApiConfig& l) {
    toml::array origins;
    for (const auto& o : l.allowed_origins) origins.push_back(o);
    toml::table t;
    t.insert("allowed_origins", std::move(origins));
    return t;
}

toml::table lorva_table(const LorvaConfig& l) {
    toml::table t;
    t.insert("base_url", l.base_url);
    t.insert("connect_timeout_secs", static_cast<std::int64_t>(l.connect_timeout_secs));
    t.insert("request_timeout_secs", static_cast<std::int64_t>(l.request_timeout_secs));
    return t;
}

std::string render(const toml::table& t) {
    std::ostringstream out;
    // Basic "..." strings only: every reader of the file, people included, expects them.
    out << toml::toml_formatter(t, toml::toml_formatter::default_flags & ~toml::format_flags::allow_literal_strings);
    std::string s = std::move(out).str();
    // An empty table stays an empty text, which load and save treat as a file without settings.
    if (!s.empty() && s.back() != '\n') s.push_back('\n');
    return s;
}

// Declared ahead because merge and merge_tables call each other, once for each level of nested
// tables.
void merge(toml::node& base, toml::node&& overlay);

// Lays the overlay over the base, and the overlay is used up by it. Two tables under one key are
// merged key by key; anything else is replaced whole. A base list of a and b with an overlay list
// of c gives c, not all three.
void merge_tables(toml::table& base, toml::table&& overlay) {
    for (auto&& [key, value] : overlay) {
        if (toml::node* existing = base.get(key.str())) {
            if (existing->is_table() && value.is_table()) {
                merge(*existing, std::move(value));
                continue;
            }
        }
        // The overlay wins even with another type: approval = 5 replaces the default table here,
        // and read_app_config then reports the wrong type.
        base.insert_or_assign(key, std::move(value));
    }
}

// Both nodes must be tables, since as_table gives null for any other node; merge_tables tests this
// before the call.
void merge(toml::node& base, toml::node&& overlay) { merge_tables(*base.as_table(), std::move(*overlay.as_table())); }

// A file with comments alone is not blank in this sense; it goes to the parser and gives an empty
// table.
bool is_blank(std::string_view s) { return s.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// The user's file as text. Bytes that are not UTF-8 make the file unreadable as a whole: they are
// not a TOML mistake the user could find at some line.
Result<std::string> read_user_file(const fs::path& path) {
    auto text = io::read_file(path);
    if (text && !text::is_valid_utf8(*text)) text = fail("stream did not contain valid UTF-8");
    return with_context_fn(std::move(text), [&] { return "Failed to read " + path.string(); });
}

// The file a save must replace: renaming over a symbolic link would turn the link into a plain
// file, so follow the chain to the file it leads to (which need not exist yet).
Result<fs::path> link_target(fs::path path) {
    // The bound ends a chain of links that leads back to itself, which is then reported as ELOOP.
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code ec;
        // For a path that does not exist the status is not a symlink, so the path itself is
        // returned and the save can create it. The error code argument keeps the call from
        // throwing.
        if (!fs::is_symlink(fs::symlink_status(path, ec))) return path;
        fs::path next = fs::read_symlink(path, ec);
        if (ec) return std::unexpected(Error::from_error_code(ec));
        // A relative link counts from the directory that holds it: /a/link pointing to ../b/c
        // gives /a/../b/c.
        path = next.is_absolute() ? next : path.parent_path() / next;
    }
    return fail_errno(ELOOP);
}

}  // namespace

// Reads the text by itself, without defaults beneath it, so seed and lorva with their required
// keys must be in it.
Result<AppConfig> AppConfig::from_toml_text(std::string_view text) {
    toml::table root = TRY(parse_toml(text));
    auto cfg = read_app_config(root);
    if (!cfg) {
        const ReadError& e = cfg.error();
        // Without a known place the frame points at the start of the text.
        toml::source_position begin = e.where.begin.line ? e.where.begin : toml::source_position{1, 1};
        return fail(frame(text, begin, header_end(text, e.where), e.message));
    }
    return std::move(*cfg);
}

// The text is the build's own: it is read at the first call, and every call copies what it
// gave (a daemon start with a configuration file loads it twice, for the language and the state).
AppConfig AppConfig::builtin_defaults() {
    // A local static is initialised once, even if several threads make the first call together.
    static const AppConfig defaults = [] {
        auto cfg = from_toml_text(build_defaults_text());
        if (!cfg) {
            std::fprintf(stderr, "Embedded TAVIK_BUILD_DEFAULTS is not valid AppConfig TOML: %s\n",
                         cfg.error().message().c_str());
            // load begins with these defaults, so there is nothing to fall back on, and no user
            // setting can repair the build's own text.
            std::abort();
        }
        return std::move(*cfg);
    }();
    return defaults;
}

// Both early returns hand out the plain defaults. An error can come from a file that is there but
// cannot be read, parsed or converted, and from defaults that do not fit into TOML.
Result<AppConfig> AppConfig::load(const fs::path& path) {
    AppConfig cfg = builtin_defaults();
    const std::string path_text = path.string();
    struct stat st {};
    // A path that stat cannot reach counts as having no user file.
    if (::stat(path.c_str(), &st) != 0) {
        TLOG_DEBUG(kTarget, "no override file, using builtin defaults", {"path", path_text},
                   {"profile", build_profile()});
        return cfg;
    }
    std::string text = TRY(read_user_file(path));
    if (is_blank(text)) {
        TLOG_DEBUG(kTarget, "configuration loaded (builtin defaults + user overrides)", {"path", path_text},
                   {"profile", build_profile()});
        return cfg;
    }
    auto invalid = [&](Error e) { return std::unexpected(std::move(e).context("Invalid override file " + path_text)); };

    toml::table base;
    base.insert("seed", seed_table(cfg.seed));
    base.insert("lorva", lorva_table(cfg.lorva));
    auto approval = approval_table(cfg.approval);
    if (!approval) return invalid(std::move(approval).error());
    base.insert("approval", std::move(*approval));
    base.insert("local_api", local_api_table(cfg.local_api));
    // TOML has no null, so an unset option is left out of the table and reads back as unset.
    if (cfg.default_model) base.insert("default_model", *cfg.default_model);
    if (cfg.device_id) base.insert("device_id", *cfg.device_id);
    if (cfg.lang) base.insert("lang", *cfg.lang);

    auto user = parse_toml(text);
    if (!user) return invalid(std::move(user).error());
    // Removed before the merge and whatever the type: even seed = 5 ends in the warning and not in
    // a type error. The loop goes on to lorva, so both can be reported in one load.
    for (std::string_view section : {"seed", "lorva"}) {
        if (user->contains(section)) {
            user->erase(section);
            TLOG_WARN(kTarget,
                      fmt::format("ignoring '[{}]' in user config: server URLs are pinned to build profile and "
                                  "cannot be overridden at runtime",
                                  section),
                      {"section", section});
        }
    }
    merge_tables(base, std::move(*user));
    auto merged = read_app_config(base);
    // The merged tree mixes nodes from the file with nodes made in code that have no line, so the
    // error names the key path instead of a place in the text.
    if (!merged) return invalid(Error(tree_error_text(merged.error())));
    TLOG_DEBUG(kTarget, "configuration loaded (builtin defaults + user overrides)", {"path", path_text},
               {"profile", build_profile()});
    return std::move(*merged);
}

// Nothing is written until the old file has been read and parsed and the new content is complete,
// so a failure in those steps leaves the file untouched. Without an old file, or with a blank one,
// the document starts empty.
Result<void> AppConfig::save(const fs::path& path) const {
    const std::string path_text = path.string();
    // Edit the user's document in place so keys owned by others (theme, [pyapp.runtime], ...) survive.
    toml::table doc;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        std::string text = TRY(read_user_file(path));
        if (!is_blank(text)) {
            auto parsed = parse_toml(text);
            // Never overwrite a file we cannot read back: the user's other keys would be lost.
            if (!parsed)
                return std::unexpected(std::move(parsed).error().context("Invalid override file " + path_text));
            doc = std::move(*parsed);
        }
    }
    auto approval_tbl = approval_table(approval);
    if (!approval_tbl)
        return std::unexpected(std::move(approval_tbl).error().context("failed to serialize approval config"));
    // load would ignore these two sections with a warning each, so the saved file does not carry
    // them on.
    doc.erase("seed");
    doc.erase("lorva");
    // An unset value erases its key; otherwise the old setting would still be in the file and
    // return with the next load.
    auto put = [&](std::string_view key, const std::optional<std::string>& v) {
        if (v)
            doc.insert_or_assign(key, *v);
        else
            doc.erase(key);
    };
    put("default_model", default_model);
    put("device_id", device_id);
    put("lang", lang);
    // The section is replaced whole, so other keys the user had in it are gone. local_api is not
    // written from the record: what the file says about it stays.
    doc.insert_or_assign("approval", std::move(*approval_tbl));
    std::string content = render(doc);
    // The content goes to the file at the end of the links, while the log lines below name the
    // path the caller gave.
    const fs::path target = TRY(link_target(path));
    // The owner's alone, whatever mode the file it replaces had.
    TRY(io::write_file_atomic(target, content, mode_t{0600}));
    // No language set: the line has no `lang` at all, not an empty one.
    if (lang)
        TLOG_INFO(kTarget, "configuration saved (user overrides only)", {"path", path_text}, {"lang", *lang},
                  {"content_len", content.size()});
    else
        TLOG_INFO(kTarget, "configuration saved (user overrides only)", {"path", path_text},
                  {"content_len", content.size()});
    return {};
}

}  // namespace tavik::config
