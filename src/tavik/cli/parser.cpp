/*
 * Matches a list of words against a command tree and gives back either the values found or an
 * outcome whose text is ready to print. The parser goes through the words from left to right and
 * keeps a stack of levels, one for each command entered; options, usage lines and help are taken
 * from the top one. Help and version requests leave by the same road as errors, so whichever comes
 * first on the line decides. Defaults are added once all words are read, and a separate function
 * prints an outcome and yields its exit status.
 */
#include "tavik/cli/parser.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "tavik/cli/help.hpp"
#include "tavik/io/file.hpp"

namespace tavik::cli {

// The pointer leads into the map and dies when take_one or take_many erases the entry. Null means
// the argument was neither given nor defaulted.
const Matches::Entry* Matches::find(std::string_view id) const {
    auto it = args_.find(id);
    return it == args_.end() ? nullptr : &it->second;
}

std::optional<std::pair<std::string, Matches>> Matches::take_subcommand() {
    if (!sub_) return std::nullopt;
    std::pair<std::string, Matches> out{std::move(sub_name_), std::move(*sub_)};
    // Moving the contents out leaves the pointer set, so it is reset here; a second call then
    // returns nothing instead of an emptied result.
    sub_.reset();
    sub_name_.clear();
    return out;
}

void definition_mismatch(std::string_view id, std::string_view detail) {
    // A string_view need not end in a zero byte, so the lengths are passed along with the
    // pointers.
    std::fprintf(stderr, "Mismatch between definition and access of `%.*s`. %.*s\n", static_cast<int>(id.size()),
                 id.data(), static_cast<int>(detail.size()), detail.data());
    std::fflush(stderr);
    std::abort();
}

int print_parse_error(const ParseError& error) {
    // Straight to the descriptor: the text is whole, and a stream buffer would be allocated for
    // it alone (most often this is all the process prints). What a stream still holds goes first.
    std::FILE* out = error.to_stdout() ? stdout : stderr;
    std::fflush(out);
    (void)io::write_all(::fileno(out), error.text);  // nowhere to report a failed write
    // Status 0 is for requested help and version. Help shown for a missing subcommand went to
    // stderr and gives 2.
    return error.exit_status();
}

std::string format_usage_error(std::string_view message, const std::string& usage, bool has_help_flag) {
    std::string s = fmt::format("error: {}\n\nUsage: {}\n", message, usage);
    if (has_help_flag) s += "\nFor more information, try '--help'.\n";
    return s;
}

namespace {

struct Level {
    const Command* cmd;
    Matches* matches;
    std::vector<Arg> args;  // effective arguments of this level
    // Index among the positionals of this level, not among all its arguments.
    std::size_t next_positional = 0;
    // Set by any word that follows the command, options included; run() uses it to tell a bare
    // command.
    bool any_word = false;
};

class Parser {
public:
    // Keeps a reference and a span, so the tree and the words must outlive the parser.
    Parser(const Command& root, std::span<const std::string> args) : root_(root), words_(args) {
        std::string bin = root.name;
        if (!args.empty() && !args[0].empty()) {
            auto file = std::filesystem::path(args[0]).filename().string();
            // The file name is empty for a path ending in a slash; the root's own name then stays.
            // `/usr/local/bin/tavik` gives `tavik`.
            if (!file.empty()) bin = file;
        }
        path_.push_back(bin);
        globals_ = global_args(root);
    }

    // Good for one call per parser: levels and path pile up, and the first level points at a local
    // of this function.
    std::expected<Matches, ParseError> run() {
        Matches root_matches;
        push_level(root_, &root_matches);
        bool trailing = false;
        for (std::size_t i = 1; i < words_.size(); ++i) {
            const std::string& w = words_[i];
            // Marks the level before the word is handled. For `config` alone the root is marked
            // and the new `config` level is not.
            levels_.back().any_word = true;
            std::optional<ParseError> err;
            if (trailing) {
                // After `--` even `-x` or a command name is a plain positional.
                err = positional(w);
            } else if (w == "--") {
                trailing = true;
            } else if (w.size() > 2 && w.starts_with("--")) {
                // The index goes by reference, since an option may take the next word as its value
                // and the loop must then skip it.
                err = long_option(w, i);
            } else if (w.size() > 1 && w[0] == '-' && w != "--") {
                // A lone `-` is too short for this branch and is treated as an ordinary word.
                err = short_cluster(w, i);
            } else {
                err = word(w, i);
            }
            if (err) return std::unexpected(std::move(*err));
            if (stop_) break;
        }
        Level& last = levels_.back();
        if (last.cmd->subcommand_required && last.matches->subcommand_name().empty()) {
            // With an option after it the command is no longer bare, and the error listing the
            // subcommands is given instead.
            if (last.cmd->help_when_bare && !last.any_word) {
                return std::unexpected(ParseError{ErrorKind::DisplayHelpOnMissingArgumentOrSubcommand,
                                                  "help shown for a missing subcommand", help_text()});
            }
            std::string names;
            for (const auto& c : last.cmd->subcommands) names += (names.empty() ? "" : ", ") + c.name;
            // The automatic `help` is not in the subcommand list, so it is named separately.
            if (has_auto_help_subcommand(*last.cmd)) names += ", help";
            std::string msg = fmt::format("'{}' requires a subcommand but one was not provided\n  [subcommands: {}]",
                                          join_path(), names);
            return std::unexpected(usage_error(ErrorKind::MissingSubcommand, msg));
        }
        // Comes last so that a given value is found in place and wins; each level on the path is
        // filled, not just the deepest.
        for (auto& lv : levels_) fill_defaults(lv);
        return root_matches;
    }

private:
    const Command& root_;
    std::span<const std::string> words_;
    // Program name, then the commands entered, as shown in usage lines. Grows together with
    // levels_.
    std::vector<std::string> path_;
    std::vector<Arg> globals_;
    std::vector<Level> levels_;
    std::vector<std::unique_ptr<Matches>> owned_;  // sub matches until linked into their parent
    bool stop_ = false;

    // The level holds its own copy of the arguments, while the command itself stays in the tree.
    void push_level(const Command& cmd, Matches* m) { levels_.push_back(Level{&cmd, m, effective_args(cmd)}); }

    std::string join_path() const {
        std::string s;
        for (const auto& p : path_) s += (s.empty() ? "" : " ") + p;
        return s;
    }

    std::string help_text() const { return render_help(*levels_.back().cmd, path_, globals_); }

    bool level_has_help_flag() const {
        for (const auto& a : levels_.back().args) {
            if (a.action == ArgAction::Help) return true;
        }
        return false;
    }

    ParseError usage_error(ErrorKind kind, std::string message) const {
        // The whole text is built first, because the message is moved away in the return.
        std::string text = format_usage_error(message, render_usage(*levels_.back().cmd, path_, globals_),
                                              level_has_help_flag());
        return ParseError{kind, std::move(message), std::move(text)};
    }

    // Where a found argument's values are kept: globals live on the root, wherever given.
    Matches& store_for(const Arg& a) { return a.global ? *levels_.front().matches : *levels_.back().matches; }

    const Arg* find_long(std::string_view name) const {
        // The command's own options come before the globals, so a command can give a global's name
        // a meaning of its own. Positionals are matched by place and skipped.
        for (const auto& a : levels_.back().args) {
            if (!a.positional && a.long_name == name) return &a;
        }
        for (const auto& a : globals_) {
            if (a.long_name == name) return &a;
        }
        return nullptr;
    }

    const Arg* find_short(char c) const {
        for (const auto& a : levels_.back().args) {
            if (!a.positional && a.short_name == c) return &a;
        }
        for (const auto& a : globals_) {
            if (a.short_name == c) return &a;
        }
        return nullptr;
    }

    // A following word may serve as a value unless it looks like an option; a lone "-" is a value.
    std::optional<std::string> next_value(std::size_t& i) const {
        if (i + 1 >= words_.size()) return std::nullopt;
        const std::string& nxt = words_[i + 1];
        // A negative number is refused here too: `--size -5` lacks its value, while `--size=-5`
        // passes the text on to the conversion.
        if (nxt.size() > 1 && nxt[0] == '-') return std::nullopt;
        // Moves on only when the word is really taken, so a refused one is still parsed in its own
        // right.
        ++i;
        return nxt;
    }

    std::optional<ParseError> flag_action(const Arg& a) {
        if (a.action == ArgAction::Help) {
            stop_ = true;
            return ParseError{ErrorKind::DisplayHelp, "help requested", help_text()};
        }
        if (a.action == ArgAction::Version) {
            stop_ = true;
            // Name and version come from the root, whichever command the flag was found on, as in
            // `tavik 0.2.0`.
            std::string v = root_.name + " " + root_.version.value_or("") + "\n";
            return ParseError{ErrorKind::DisplayVersion, "version requested", v};
        }
        // Creates the entry if it is absent, so an empty value list means first use. In `-yy` the
        // second `y` finds a value and is rejected.
        Matches::Entry& e = store_for(a).entry(a.id);
        if (!e.values.empty()) {
            return usage_error(ErrorKind::ArgumentUsedTwice,
                               fmt::format("the argument '{}' cannot be used multiple times", arg_display(a)));
        }
        e.values.emplace_back(true);
        return std::nullopt;
    }

    std::optional<ParseError> store_value(const Arg& a, std::string_view text) {
        Matches::Entry& e = store_for(a).entry(a.id);
        // Only this action refuses a repeat; with another one further values are appended.
        if (a.action == ArgAction::Set && !e.values.empty()) {
            return usage_error(ErrorKind::ArgumentUsedTwice,
                               fmt::format("the argument '{}' cannot be used multiple times", arg_display(a)));
        }
        auto v = convert_value(a.kind, text);
        if (!v) {
            std::string msg = a.kind == ValueKind::Bool
                                  ? fmt::format("invalid value '{}' for '{}'\n  [{}]", text, arg_display(a), v.error())
                                  : fmt::format("invalid value '{}' for '{}': {}", text, arg_display(a), v.error());
            return usage_error(ErrorKind::InvalidValue, msg);
        }
        e.values.push_back(std::move(*v));
        return std::nullopt;
    }

    std::optional<ParseError> missing_value(const Arg& a) const {
        return usage_error(ErrorKind::MissingValue,
                           fmt::format("a value is required for '{}' but none was supplied", arg_display(a)));
    }

    std::optional<ParseError> long_option(const std::string& w, std::size_t& i) {
        std::string_view body = std::string_view(w).substr(2);
        std::optional<std::string_view> attached;
        // Splits at the first `=`, so `--opt=a=b` has the value `a=b`. `--opt=` attaches an empty
        // value, which is not the same as none and doesn't reach for the next word.
        if (auto eq = body.find('='); eq != std::string_view::npos) {
            attached = body.substr(eq + 1);
            body = body.substr(0, eq);
        }
        const Arg* a = find_long(body);
        if (!a) {
            return usage_error(ErrorKind::UnknownArgument, fmt::format("unexpected argument '{}' found", w));
        }
        if (!a->takes_value()) {
            if (attached) {
                return usage_error(ErrorKind::UnexpectedValue,
                                   fmt::format("unexpected value '{}' for '{}' found; no more were expected", *attached,
                                               arg_display(*a)));
            }
            return flag_action(*a);
        }
        if (attached) return store_value(*a, *attached);
        auto v = next_value(i);
        if (!v) return missing_value(*a);
        return store_value(*a, *v);
    }

    std::optional<ParseError> short_cluster(const std::string& w, std::size_t& i) {
        // Flags are applied one by one until an option takes a value, which uses up the rest:
        // `-p3000` stores `3000`, and `-yf` sets two flags. In `-yh` the `y` is stored first, then
        // `h` ends the parse with help.
        for (std::size_t k = 1; k < w.size(); ++k) {
            const Arg* a = find_short(w[k]);
            if (!a) {
                return usage_error(ErrorKind::UnknownArgument,
                                   fmt::format("unexpected argument '-{}' found", std::string_view(w).substr(k, 1)));
            }
            std::string_view rest = std::string_view(w).substr(k + 1);
            if (!a->takes_value()) {
                if (!rest.empty() && rest[0] == '=') {
                    return usage_error(ErrorKind::UnexpectedValue,
                                       fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                                                   rest.substr(1), arg_display(*a)));
                }
                if (auto err = flag_action(*a)) return err;
                continue;
            }
            if (!rest.empty()) {
                if (rest[0] == '=') rest.remove_prefix(1);  // -p=3000, and -p= for an empty value
                return store_value(*a, rest);
            }
            // Nothing is left in the cluster, so the value is the next word, as in `-p 3000`.
            auto v = next_value(i);
            if (!v) return missing_value(*a);
            return store_value(*a, *v);
        }
        return std::nullopt;
    }

    // In declared order, which is the order words fill them. The pointers lead into the level's
    // own arguments and hold only while it exists.
    static std::vector<const Arg*> positionals_of(const Level& lv) {
        std::vector<const Arg*> out;
        for (const auto& a : lv.args) {
            if (a.positional) out.push_back(&a);
        }
        return out;
    }

    static bool has_positional_slot(const Level& lv) { return lv.next_positional < positionals_of(lv).size(); }

    std::optional<ParseError> positional(const std::string& w) {
        Level& lv = levels_.back();
        auto slots = positionals_of(lv);
        // The surplus case: `config set-lang en zh` fills the one slot with `en` and reports `zh`.
        if (lv.next_positional >= slots.size()) {
            return usage_error(ErrorKind::UnknownArgument, fmt::format("unexpected argument '{}' found", w));
        }
        const Arg& a = *slots[lv.next_positional];
        if (!a.multiple) ++lv.next_positional;  // a multiple positional keeps taking words
        auto v = convert_value(a.kind, w);
        if (!v) {
            return usage_error(ErrorKind::InvalidValue,
                               fmt::format("invalid value '{}' for '{}': {}", w, arg_display(a), v.error()));
        }
        // Goes to the level's own matches, without the detour to the root that global options
        // take.
        Matches::Entry& e = lv.matches->entry(a.id);
        e.values.push_back(std::move(*v));
        return std::nullopt;
    }

    std::optional<ParseError> word(const std::string& w, std::size_t& i) {
        Level& lv = levels_.back();
        const Command& cmd = *lv.cmd;
        // A subcommand name wins over a free positional slot; to pass such a word as a value it
        // must follow `--`. Entering the command may move the levels in memory, so the reference
        // above is not used afterwards.
        if (const Command* sub = cmd.subcommand_named(w)) {
            descend(*sub, w);
            return std::nullopt;
        }
        if (w == "help" && has_auto_help_subcommand(cmd)) {
            // The parser's own `help` subcommand: the following words name the command whose
            // help is shown.
            for (std::size_t k = i + 1; k < words_.size(); ++k) {
                // Each name is looked up in the command reached so far, so `help config get-lang`
                // goes down two levels. An unknown name is an error showing the usage of the last
                // command that matched.
                const Command* next = levels_.back().cmd->subcommand_named(words_[k]);
                if (!next) {
                    return usage_error(ErrorKind::InvalidSubcommand,
                                       fmt::format("unrecognized subcommand '{}'", words_[k]));
                }
                auto m = std::make_unique<Matches>();
                push_level(*next, m.get());
                path_.push_back(words_[k]);
                // These matches get no parent, as the walk can end only in help or an error;
                // owning them here keeps the level's pointer valid.
                owned_.push_back(std::move(m));
            }
            stop_ = true;
            return ParseError{ErrorKind::DisplayHelp, "help requested", help_text()};
        }
        // Decides the wording: where a subcommand could stand and no slot is free, `bogus` is an
        // unrecognized subcommand. Otherwise the word is stored or reported as an unexpected
        // argument.
        if (!has_positional_slot(lv) && (!cmd.subcommands.empty() || has_auto_help_subcommand(cmd))) {
            return usage_error(ErrorKind::InvalidSubcommand, fmt::format("unrecognized subcommand '{}'", w));
        }
        return positional(w);
    }

    void descend(const Command& sub, const std::string& name) {
        auto m = std::make_unique<Matches>();
        // Taken before the move; the object stays where it is on the heap, so the new level can
        // point at it while the parent owns it.
        Matches* raw = m.get();
        levels_.back().matches->set_subcommand(name, std::move(m));
        path_.push_back(name);
        push_level(sub, raw);
    }

    static void fill_defaults(Level& lv) {
        // Goes over the declared arguments, not the effective ones, so an automatic help flag
        // leaves no entry.
        for (const auto& a : lv.cmd->args) {
            if (lv.matches->contains(a.id)) continue;
            if (a.default_value) {
                auto v = convert_value(a.kind, *a.default_value);
                // The text comes from the tree and not from the user, so a failed conversion stops
                // the program instead of giving a usage error.
                if (!v) definition_mismatch(a.id, "The default value does not convert to the argument's type");
                Matches::Entry& e = lv.matches->entry(a.id);
                e.values.push_back(std::move(*v));
            } else if (a.action == ArgAction::SetTrue) {
                Matches::Entry& e = lv.matches->entry(a.id);
                // A flag that was not given reads as false, whereas an option with no default
                // stays absent.
                e.values.emplace_back(false);
            }
        }
    }
};

}  // namespace

std::expected<Matches, ParseError> parse_args(const Command& root, std::span<const std::string> args) {
    return Parser(root, args).run();
}

}  // namespace tavik::cli
