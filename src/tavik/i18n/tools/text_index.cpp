// Build tool: reads the text table with the program's own reader and writes where each locale,
// key and text lies in it, as constant C++ arrays (detail::kTextIndex* of text_store.hpp). The
// program embeds the same file byte for byte, so it serves its texts without reading the table
// at start. A table the reader refuses fails the build, naming the line.
//
//   tavik-text-index <output.cpp> <texts.toml>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "tavik/i18n/text_store.hpp"

namespace {

using tavik::i18n::TextStore;

std::string read_text(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "tavik-text-index: cannot read %s\n", path);
        std::exit(1);
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    return std::move(ss).str();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: tavik-text-index <output.cpp> <texts.toml>\n");
        return 2;
    }
    const std::string text = read_text(argv[2]);
    auto store = tavik::i18n::parse_text_table(text);
    if (!store) {
        std::fprintf(stderr, "tavik-text-index: %s: %s\n", argv[2], store.error().chain_text().c_str());
        return 1;
    }
    // Every view the reader gives lies inside `text`; its offset is where it starts there.
    auto at = [&](std::string_view v) { return fmt::format("{{{}, {}}}", v.data() - text.data(), v.size()); };

    std::string locales, rows;
    std::size_t row_count = 0;
    for (const TextStore::Locale& l : store->locales()) {
        locales += fmt::format("    {{{}, {}, {}}},\n", at(l.code), row_count, l.rows.size());
        for (const auto& [key, value] : l.rows) rows += fmt::format("    {{{}, {}}},\n", at(key), at(value));
        row_count += l.rows.size();
    }
    const std::string out = fmt::format(
        "// Written by tavik-text-index from {}; do not edit.\n"
        "#include \"tavik/i18n/text_store.hpp\"\n\n"
        "namespace tavik::i18n::detail {{\n\n"
        "extern const IndexedLocale kTextIndexLocales[] = {{\n{}}};\n"
        "extern const std::size_t kTextIndexLocaleCount = {};\n\n"
        "extern const IndexedRow kTextIndexRows[] = {{\n{}}};\n"
        "extern const std::size_t kTextIndexRowCount = {};\n\n"
        "}}  // namespace tavik::i18n::detail\n",
        argv[2], locales, store->locales().size(), rows, row_count);

    const std::string tmp = std::string(argv[1]) + ".tmp";
    std::FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f || std::fwrite(out.data(), 1, out.size(), f) != out.size() || std::fclose(f) != 0 ||
        std::rename(tmp.c_str(), argv[1]) != 0) {
        std::fprintf(stderr, "tavik-text-index: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
