/*
 * Builds and searches a store of string views that point into the table text, without copying keys
 * or texts. Reader makes one pass over a table and appends locales and rows in file order;
 * parse_text_table then sorts the rows where needed and refuses duplicate keys. from_index reaches
 * the same kind of store from ready offsets and skips both steps. Lookups are binary searches, so
 * they depend on rows sorted by key in byte order.
 */
#include "tavik/i18n/text_store.hpp"

#include <algorithm>

namespace tavik::i18n {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t'; }

// Table names use this set too, so [zh-Hans] is read as one name, and a dot is an ordinary
// character that does not nest tables.
bool is_key_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '-';
}

class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    Result<void> run(std::vector<TextStore::Locale>& locales) {
        TextStore::Locale* current = nullptr;
        while (pos_ < text_.size()) {
            skip_spaces();
            if (at_line_end()) {
                TRY(end_line());
                continue;
            }
            char c = text_[pos_];
            if (c == '[') {
                ++pos_;
                std::string_view name = take_while(is_key_char);
                if (name.empty() || !eat(']')) return error("bad table header");
                for (auto& l : locales)
                    if (l.code == name) return error("table defined twice");
                // push_back may move the earlier locales, so current is set again from back()
                // after it.
                locales.push_back({name, {}});
                locales.back().rows.reserve(512);
                current = &locales.back();
                TRY(end_line());
            } else if (c == '"') {
                if (!current) return error("row outside a locale table");
                ++pos_;
                std::string_view key = take_while(is_key_char);
                if (key.empty() || !eat('"')) return error("bad key");
                skip_spaces();
                if (!eat('=')) return error("expected '='");
                skip_spaces();
                std::string_view value;
                TRY(read_literal(value));
                current->rows.emplace_back(key, value);
                TRY(end_line());
            } else {
                return error("unexpected character");
            }
        }
        return {};
    }

private:
    std::string_view text_;
    size_t pos_ = 0;
    size_t line_ = 1;

    std::unexpected<Error> error(std::string_view what) const { return failf("text table line {}: {}", line_, what); }

    void skip_spaces() {
        while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
    }
    // A carriage return counts as a line end here, but end_line then insists on a line feed after
    // it.
    bool at_line_end() const {
        return pos_ >= text_.size() || text_[pos_] == '\n' || text_[pos_] == '#' || text_[pos_] == '\r';
    }
    bool eat(char c) {
        if (pos_ < text_.size() && text_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    template <class P>
    std::string_view take_while(P pred) {
        size_t start = pos_;
        while (pos_ < text_.size() && pred(text_[pos_])) ++pos_;
        return text_.substr(start, pos_ - start);
    }

    // Trailing spaces and a comment, then the end of the line (or of the text).
    Result<void> end_line() {
        skip_spaces();
        if (pos_ < text_.size() && text_[pos_] == '#') {
            size_t nl = text_.find('\n', pos_);
            // Stops on the line feed instead of after it, so the code below still consumes and
            // counts it.
            pos_ = nl == std::string_view::npos ? text_.size() : nl;
        }
        eat('\r');
        if (pos_ >= text_.size()) return {};
        if (!eat('\n')) return error("unexpected text after the value");
        ++line_;
        return {};
    }

    Result<void> read_literal(std::string_view& out) {
        if (text_.substr(pos_, 3) == "'''") {
            pos_ += 3;
            // A line break right after the opening quotes belongs to the layout, not the text.
            if (text_.substr(pos_, 2) == "\r\n")
                pos_ += 2, ++line_;
            else if (eat('\n'))
                ++line_;
            size_t start = pos_;
            size_t close = text_.find("'''", pos_);
            if (close == std::string_view::npos) return error("unterminated multi-line text");
            // Up to two quotes may end the text itself right before the closing three.
            size_t run = close;
            while (run < text_.size() && text_[run] == '\'') ++run;
            if (run - close > 5) return error("too many quotes");
            // The last three quotes of the run close the text and earlier ones belong to it: for
            // a''''' the run is 5 long, so the text is a''.
            out = text_.substr(start, run - 3 - start);
            // Keeps later error messages on the right line; the break after the opening quotes was
            // counted above.
            line_ += static_cast<size_t>(std::count(out.begin(), out.end(), '\n'));
            pos_ = run;
            return {};
        }
        if (!eat('\'')) return error("expected a literal string");
        size_t start = pos_;
        while (pos_ < text_.size() && text_[pos_] != '\'' && text_[pos_] != '\n') ++pos_;
        if (!eat('\'')) return error("unterminated text");
        // pos_ is already past the closing quote, hence the 1 less; two quotes in a row give an
        // empty text.
        out = text_.substr(start, pos_ - 1 - start);
        return {};
    }
};

}  // namespace

std::optional<std::string_view> TextStore::find(std::string_view locale, std::string_view key) const {
    for (const auto& l : locales_) {
        if (l.code != locale) continue;
        auto it = std::lower_bound(l.rows.begin(), l.rows.end(), key,
                                   [](const Row& r, std::string_view k) { return r.first < k; });
        if (it != l.rows.end() && it->first == key) return it->second;
        // parse_text_table lets a code appear once, so no later locale can hold the key.
        return std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::string_view> TextStore::find_with_fallback(std::string_view locale, std::string_view key) const {
    if (auto text = find(locale, key)) return text;
    std::string_view tag = locale;
    // Each round shortens the tag, so the loop ends. zh-Hans-x-a is cut to zh-Hans-x and stripped
    // to zh-Hans before the lookup; if that misses, zh is next.
    for (auto dash = tag.rfind('-'); dash != std::string_view::npos; dash = tag.rfind('-')) {
        tag = tag.substr(0, dash);
        while (tag.ends_with("-x")) tag.remove_suffix(2);
        if (auto text = find(tag, key)) return text;
    }
    return find("en", key);
}

Result<TextStore> parse_text_table(std::string_view text) {
    TextStore store;
    store.locales_.reserve(4);
    TRY(Reader(text).run(store.locales_));
    for (auto& l : store.locales_) {
        auto by_key = [](const TextStore::Row& a, const TextStore::Row& b) { return a.first < b.first; };
        // The file is kept sorted; sorting is only the safety net for a hand edit.
        if (!std::is_sorted(l.rows.begin(), l.rows.end(), by_key)) std::sort(l.rows.begin(), l.rows.end(), by_key);
        // Sorting has put equal keys side by side, so comparing neighbours is enough to find a
        // duplicate.
        auto dup = std::adjacent_find(l.rows.begin(), l.rows.end(),
                                      [](const auto& a, const auto& b) { return a.first == b.first; });
        if (dup != l.rows.end()) return failf("text table: key '{}' twice in [{}]", dup->first, l.code);
    }
    return store;
}

// Nothing is checked or sorted here: the rows of each locale must already be in key order for find
// to work, and first_row plus rows must stay inside the row array.
TextStore TextStore::from_index(std::string_view text, std::span<const detail::IndexedLocale> locales,
                                std::span<const detail::IndexedRow> rows) {
    // An offset past the end makes substr throw, while a size reaching past it is only cut short.
    auto view = [text](detail::IndexedText t) { return text.substr(t.offset, t.size); };
    TextStore store;
    store.locales_.reserve(locales.size());
    for (const auto& l : locales) {
        Locale& locale = store.locales_.emplace_back(Locale{view(l.code), {}});
        locale.rows.reserve(l.rows);
        for (const auto& r : rows.subspan(l.first_row, l.rows)) locale.rows.emplace_back(view(r.key), view(r.text));
    }
    return store;
}

}  // namespace tavik::i18n
