#include "tavik/cli/entry.hpp"

#include "tavik/cli/localized.hpp"
#include "tavik/cli/tree.hpp"

namespace tavik::cli {

namespace {

bool is_incomplete(const ParseError& e) {
    return e.kind == ErrorKind::MissingSubcommand || e.kind == ErrorKind::DisplayHelpOnMissingArgumentOrSubcommand;
}

}  // namespace

std::vector<std::string> args_from_argv(int argc, char** argv) {
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(argc > 0 ? argc : 0));
    for (int i = 0; i < argc; ++i) out.emplace_back(argv[i] ? argv[i] : "");
    return out;
}

std::expected<Cli, ParseError> parse_command_line(std::span<const std::string> args) {
    auto matches = parse_args(build_command_tree_for(args), args);
    // A help screen lists every command with its description: that one parse takes the whole tree.
    if (!matches && (matches.error().kind == ErrorKind::DisplayHelp ||
                     matches.error().kind == ErrorKind::DisplayHelpOnMissingArgumentOrSubcommand))
        matches = parse_args(build_command_tree(), args);
    if (!matches) return std::unexpected(std::move(matches.error()));
    return Cli::from_arg_matches(*matches);
}

std::expected<Cli, int> parse_with_localized_tree(std::span<const std::string> args) {
    Command tree = localize_command_tree();
    auto matches = parse_args(tree, args);
    if (!matches) {
        if (is_incomplete(matches.error())) {
            print_localized_help(args);
            return std::unexpected(0);
        }
        return std::unexpected(print_parse_error(matches.error()));
    }
    // `help [COMMAND]...`, and `config help ...` / `app help ...`: the help of the named command.
    std::string_view chosen = matches->subcommand_name();
    if (chosen == "help") {
        auto path = matches->subcommand_matches()->take_many<std::string>("subcommand");
        find_subcommand_path(std::move(tree), path);
        return std::unexpected(0);
    }
    if (chosen == "config" || chosen == "app") {
        Matches* group = matches->subcommand_matches();
        if (group->subcommand_name() == "help") {
            std::vector<std::string> path{std::string(chosen)};
            for (auto& n : group->subcommand_matches()->take_many<std::string>("subcommand"))
                path.push_back(std::move(n));
            find_subcommand_path(std::move(tree), path);
            return std::unexpected(0);
        }
    }
    auto cli = Cli::from_arg_matches(*matches);
    if (!cli) return std::unexpected(print_parse_error(cli.error()));
    return std::move(*cli);
}

bool asks_for_version(std::span<const std::string> args) {
    return args.size() == 2 && (args[1] == "--version" || args[1] == "-V");
}

std::expected<Cli, int> resolve_command_line(std::span<const std::string> args) {
    // `-V` or `--version` alone: the parser would print the version line at that word, whatever
    // the tree and its language. Building the localised tree to get there cost more than the rest
    // of the command, so the line is printed straight away.
    if (asks_for_version(args)) {
        return std::unexpected(
            print_parse_error(ParseError{ErrorKind::DisplayVersion, "version requested", version_text()}));
    }
    if (wants_localized_help(args)) return parse_with_localized_tree(args);
    auto cli = parse_command_line(args);
    if (!cli) {
        if (is_incomplete(cli.error())) {
            print_localized_help(args);
            return std::unexpected(0);
        }
        return std::unexpected(print_parse_error(cli.error()));
    }
    return std::move(*cli);
}

}  // namespace tavik::cli
