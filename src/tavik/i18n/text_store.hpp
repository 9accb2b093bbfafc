#pragma once
// The English/Chinese text table, read once into a store of (locale, key) -> text.
//
// The table is a TOML file compiled into the program. It keeps to a small fixed layout (a
// table per locale, quoted keys, literal-string texts), read by a one-pass reader instead of a
// general TOML parser. Every message of every command needs the store, so the program does not
// even run that reader: the build runs it (tools/text_index.cpp) and compiles in where each key
// and text lies in the embedded file, and the texts are served straight from that file.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "tavik/error.hpp"

namespace tavik::i18n {

namespace detail {
// The bytes of texts.toml, compiled in at build time.
extern const std::string_view kTextTable;

// Where the reader found each locale, key and text in those bytes: offsets, so that the index is
// constant data the loader never relocates.
struct IndexedText {
    std::uint32_t offset, size;
};
struct IndexedRow {
    IndexedText key, text;
};
struct IndexedLocale {
    IndexedText code;
    std::uint32_t first_row, rows;  // in kTextIndexRows, sorted by key
};
extern const IndexedLocale kTextIndexLocales[];
extern const std::size_t kTextIndexLocaleCount;
extern const IndexedRow kTextIndexRows[];
extern const std::size_t kTextIndexRowCount;
}  // namespace detail

class TextStore {
public:
    using Row = std::pair<std::string_view, std::string_view>;  // key, text
    struct Locale {
        std::string_view code;
        std::vector<Row> rows;  // sorted by key, byte order
    };

    // The text of `key` under exactly `locale` (no fallback), compared byte for byte.
    std::optional<std::string_view> find(std::string_view locale, std::string_view key) const;
    // The text under `locale` or its fallbacks: the tag, then the tag cut at each "-" from the
    // right (dropping trailing "-x" singletons), then "en".
    std::optional<std::string_view> find_with_fallback(std::string_view locale, std::string_view key) const;
    const std::vector<Locale>& locales() const { return locales_; }

    // The store of `text` as the build's index of it describes it. The store refers into `text`.
    static TextStore from_index(std::string_view text, std::span<const detail::IndexedLocale> locales,
                                std::span<const detail::IndexedRow> rows);

private:
    friend Result<TextStore> parse_text_table(std::string_view text);
    std::vector<Locale> locales_;
};

// Reads a table text of the layout of texts.toml. The store refers into `text`, which must
// outlive it. Anything outside that layout (or a key twice in one locale) is an error naming
// the line.
Result<TextStore> parse_text_table(std::string_view text);

// The store of the compiled-in table (from the build's index), built on first use; later calls
// share it read-only.
const TextStore& text_store();

}  // namespace tavik::i18n
