// The command-line parser: the input, cut at NUL bytes, is the argument list after the program
// name. It parses or ends in one of the parser's errors, whose printed form ends a line. The tree
// is built once, as the program builds it once per process: rebuilding it for every input would
// spend most of the run outside the parser.

#include <string>
#include <vector>

#include "harness.hpp"
#include "tavik/cli/parser.hpp"
#include "tavik/cli/records.hpp"
#include "tavik/cli/tree.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text = tavik::fuzz::as_text(data, size);
    std::vector<std::string> args{"tavik"};
    while (!text.empty()) {
        const std::size_t nul = text.find('\0');
        args.emplace_back(text.substr(0, nul));
        text = nul == std::string_view::npos ? std::string_view{} : text.substr(nul + 1);
    }
    static const tavik::cli::Command tree = tavik::cli::build_command_tree();
    auto matches = tavik::cli::parse_args(tree, args);
    auto cli = matches ? tavik::cli::Cli::from_arg_matches(*matches)
                       : std::expected<tavik::cli::Cli, tavik::cli::ParseError>(
                             std::unexpected(std::move(matches.error())));
    if (!cli) FUZZ_CHECK(!cli.error().text.empty() && cli.error().text.back() == '\n');
    return 0;
}
