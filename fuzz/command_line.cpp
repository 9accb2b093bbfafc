// The command-line parser: the input, cut at NUL bytes, is the argument list after the program
// name. It parses or ends in one of the parser's errors, whose printed form ends a line.

#include <string>
#include <vector>

#include "harness.hpp"
#include "tavik/cli/entry.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text = tavik::fuzz::as_text(data, size);
    std::vector<std::string> args{"tavik"};
    while (!text.empty()) {
        const std::size_t nul = text.find('\0');
        args.emplace_back(text.substr(0, nul));
        text = nul == std::string_view::npos ? std::string_view{} : text.substr(nul + 1);
    }
    auto cli = tavik::cli::parse_command_line(args);
    if (!cli) FUZZ_CHECK(!cli.error().text.empty() && cli.error().text.back() == '\n');
    return 0;
}
