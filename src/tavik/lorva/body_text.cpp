#include "tavik/lorva/body_text.hpp"

#include <memory>
#include <vector>

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/udata.h>
#include <unicode/ustring.h>
#include <unicode/uvernum.h>

#include "tavik/io/shared_library.hpp"
#include "tavik/log/log.hpp"
#include "tavik/text/ascii.hpp"
#include "tavik/text/utf8.hpp"

namespace tavik::lorva {

namespace {

bool is_utf8_label(std::string_view name) { return text::iequals(name, "utf-8") || text::iequals(name, "utf8"); }

// ICU's own substitution writes U+001A for some legacy charsets; a body always shows U+FFFD.
void substitute_replacement(const void*, UConverterToUnicodeArgs* args, const char*, int32_t,
                            UConverterCallbackReason reason, UErrorCode* err) {
    if (reason > UCNV_IRREGULAR) return;  // reset, close, clone: nothing to write
    static const UChar kReplacement = 0xFFFD;
    *err = U_ZERO_ERROR;
    ucnv_cbToUWriteUChars(args, &kReplacement, 1, 0, err);
}

#define TAVIK_ICU_NAME_OF(symbol) #symbol
#define TAVIK_ICU_NAME(symbol) TAVIK_ICU_NAME_OF(symbol)

// ICU's charset tables. The command line links ICU's code without its data (src/icu_data_stub.cpp):
// the first conversion opens the data library and hands its package to ICU. Where ICU came with
// its data (the programs linked to the shared ICU), the library is found mapped already and ICU
// keeps the package it has. Without the tables no charset opens, and a body is read as UTF-8, as
// for a charset nobody knows.
Result<void> load_conversion_data() {
    auto lib = io::SharedLibrary::open("libicudata.so." U_ICU_VERSION_SHORT);
    if (!lib) return std::unexpected(std::move(lib.error()));
    const char* package = nullptr;
    lib->resolve(package, TAVIK_ICU_NAME(U_ICUDATA_ENTRY_POINT));
    TRY(lib->complete());
    UErrorCode err = U_ZERO_ERROR;
    udata_setCommonData(package, &err);
    if (U_FAILURE(err))
        return failf("ICU refused the data of libicudata.so.{}: {}", U_ICU_VERSION_SHORT, u_errorName(err));
    return {};
}

bool conversion_data_ready() {
    static const bool ready = [] {
        auto loaded = load_conversion_data();
        if (!loaded)
            TLOG_WARN("tavik::lorva", "charset tables unavailable, bodies are read as UTF-8",
                      {"error", loaded.error().chain_text()});
        return loaded.has_value();
    }();
    return ready;
}

struct ConverterClose {
    void operator()(UConverter* c) const { ucnv_close(c); }
};

std::optional<std::string> decode_with_icu(std::string_view bytes, const std::string& charset) {
    if (!conversion_data_ready()) return std::nullopt;
    UErrorCode err = U_ZERO_ERROR;
    std::unique_ptr<UConverter, ConverterClose> conv(ucnv_open(charset.c_str(), &err));
    if (U_FAILURE(err) || !conv) return std::nullopt;
    ucnv_setToUCallBack(conv.get(), &substitute_replacement, nullptr, nullptr, nullptr, &err);
    if (U_FAILURE(err)) return std::nullopt;

    // A first guess of the size; the rare charset that needs more is converted again.
    std::vector<UChar> wide(bytes.size() * 2 + 1);
    int32_t wide_len = ucnv_toUChars(conv.get(), wide.data(), static_cast<int32_t>(wide.size()), bytes.data(),
                                     static_cast<int32_t>(bytes.size()), &err);
    if (err == U_BUFFER_OVERFLOW_ERROR) {
        err = U_ZERO_ERROR;
        ucnv_resetToUnicode(conv.get());
        wide.resize(static_cast<std::size_t>(wide_len) + 1);
        wide_len = ucnv_toUChars(conv.get(), wide.data(), static_cast<int32_t>(wide.size()), bytes.data(),
                                 static_cast<int32_t>(bytes.size()), &err);
    }
    if (U_FAILURE(err)) return std::nullopt;

    std::string out(static_cast<std::size_t>(wide_len) * 3, '\0');
    int32_t out_len = 0;
    u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &out_len, wide.data(), wide_len, 0xFFFD, nullptr,
                       &err);
    if (U_FAILURE(err) && err != U_STRING_NOT_TERMINATED_WARNING) return std::nullopt;
    out.resize(static_cast<std::size_t>(out_len));
    return out;
}

}  // namespace

std::optional<std::string> content_type_charset(std::string_view content_type) {
    std::size_t semi = content_type.find(';');
    while (semi != std::string_view::npos) {
        std::string_view rest = content_type.substr(semi + 1);
        std::size_t next = rest.find(';');
        std::string_view param = text::trim(rest.substr(0, next), text::kOws);
        std::size_t eq = param.find('=');
        if (eq != std::string_view::npos && text::iequals(text::trim(param.substr(0, eq), text::kOws), "charset")) {
            std::string_view value = text::trim(param.substr(eq + 1), text::kOws);
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
                value = value.substr(1, value.size() - 2);
            if (!value.empty()) return std::string(value);
        }
        semi = next == std::string_view::npos ? next : semi + 1 + next;
    }
    return std::nullopt;
}

std::string decode_body_text(std::string_view bytes, std::optional<std::string_view> content_type) {
    std::optional<std::string> charset = content_type ? content_type_charset(*content_type) : std::nullopt;
    if (charset && !is_utf8_label(*charset) && bytes.size() < (std::size_t{1} << 29))
        if (auto decoded = decode_with_icu(bytes, *charset)) return std::move(*decoded);
    return text::decode_utf8_lossy(bytes);
}

}  // namespace tavik::lorva
