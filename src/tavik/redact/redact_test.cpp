/*
 * Pins down the exact log text that the redaction functions produce for bodies, plain texts,
 * headers, request targets and key material. Most tests are tables of input and expected output,
 * since the rules meet at their edges: masking has to come before cutting, a cut has to respect
 * UTF-8, and secrets are found either by key name or by their place in the document. Tests of
 * cutting pass max_bytes themselves, so the process-wide limit taken from the environment does not
 * affect them.
 */
#include "tavik/redact/redact.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavik::redact {
namespace {

// One row of the key-masking table; name becomes the last part of the test's name, so it must be
// unique and use only letters, digits and underscores.
struct KeyCase {
    const char* name;
    std::string input;
    std::string expected;
};

class RedactJsonKeys : public ::testing::TestWithParam<KeyCase> {};

TEST_P(RedactJsonKeys, MasksStringValuesOfSecretKeys) {
    EXPECT_EQ(redact_json_keys(GetParam().input), GetParam().expected);
}

// Keys match with their quotes, so "token" is not found inside "accessToken", and a quoted word
// counts as a key only when a colon follows. Only string values are replaced: an object under a
// secret key stays, and the keys inside it are matched on their own. A string left open is masked
// to the end and gets a closing quote, even when its last byte is a backslash. White space around
// the colon includes Unicode spaces, but not the zero width space.
INSTANTIATE_TEST_SUITE_P(
    Table, RedactJsonKeys,
    ::testing::Values(
        KeyCase{"nested_with_escaped_quote", R"({"token":"abc","user":{"password":"p\"w","name":"n"}})",
                R"({"token":"***","user":{"password":"***","name":"n"}})"},
        KeyCase{"access_token_and_token_each_in_own_pass", R"({"accessToken":"a1","token":"t1"})",
                R"({"accessToken":"***","token":"***"})"},
        KeyCase{"quoted_word_without_colon_in_array", R"(["token","password"])", R"(["token","password"])"},
        KeyCase{"unclosed_string_masked_to_end", R"({"name":"x","password":"hunt)", R"({"name":"x","password":"***")"},
        KeyCase{"backslash_at_end_of_unclosed_string", "{\"secret\":\"ab\\", "{\"secret\":\"***\""},
        KeyCase{"white_space_around_colon_kept", "{\"token\" \t:\n \"x\"}", "{\"token\" \t:\n \"***\"}"},
        KeyCase{"unicode_white_space_counts", "{\"token\"\u3000:\u00a0\"x\"}", "{\"token\"\u3000:\u00a0\"***\"}"},
        KeyCase{"line_separator_and_next_line_count", "{\"token\"\u2028:\u0085\"x\"}",
                "{\"token\"\u2028:\u0085\"***\"}"},
        KeyCase{"zero_width_space_is_no_white_space", "{\"token\"\u200b:\"x\"}", "{\"token\"\u200b:\"x\"}"},
        KeyCase{"non_string_values_unchanged", R"({"token":12,"secret":null,"apiKey":true})",
                R"({"token":12,"secret":null,"apiKey":true})"},
        KeyCase{"object_value_scanned_further", R"({"secret":{"token":"x","k":"v"}})",
                R"({"secret":{"token":"***","k":"v"}})"},
        KeyCase{"array_elements_at_any_depth", R"([{"idCard":"1"},[{"phoneNumber":"2"}]])",
                R"([{"idCard":"***"},[{"phoneNumber":"***"}]])"},
        KeyCase{"case_sensitive_keys", R"({"Token":"x","PASSWORD":"y"})", R"({"Token":"x","PASSWORD":"y"})"},
        KeyCase{"every_listed_key",
                R"({"token":"1","accessToken":"2","refreshToken":"3","password":"4","verifyingCode":"5",)"
                R"("secret":"6","apiKey":"7","encryptionKey":"8","encryptionIv":"9","idCard":"10",)"
                R"("phoneNumber":"11","accessKeySecret":"12","securityToken":"13","runToken":"14"})",
                R"({"token":"***","accessToken":"***","refreshToken":"***","password":"***",)"
                R"("verifyingCode":"***","secret":"***","apiKey":"***","encryptionKey":"***",)"
                R"("encryptionIv":"***","idCard":"***","phoneNumber":"***","accessKeySecret":"***",)"
                R"("securityToken":"***","runToken":"***"})"},
        KeyCase{"run_reply", R"({"mode":"headless","runId":"r1","runToken":"5f0c","success":true})",
                R"({"mode":"headless","runId":"r1","runToken":"***","success":true})"},
        KeyCase{"other_notations_pass", "token=abc password: x", "token=abc password: x"}, KeyCase{"empty", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The number in the suffix counts the bytes left out, not the total. Literals are split before
// "cd" because c and d are hex digits and would be read as part of the \xAD escape.
TEST(RedactText, EmptyTextAndCuts) {
    EXPECT_EQ(redact_text(""), "<empty>");
    EXPECT_EQ(redact_text("hello", {.max_bytes = 10}), "hello");
    EXPECT_EQ(redact_text("hello world", {.max_bytes = 5}), "hello...truncated(6 bytes)");
    // A three-byte character across the limit is left out whole and counted.
    EXPECT_EQ(redact_text("ab\xE4\xB8\xAD"
                          "cd",
                          {.max_bytes = 4}),
              "ab...truncated(5 bytes)");
    // A character ending exactly at the limit stays.
    EXPECT_EQ(redact_text("ab\xE4\xB8\xAD"
                          "cd",
                          {.max_bytes = 5}),
              "ab\xE4\xB8\xAD...truncated(2 bytes)");
    // When not even the first character fits, nothing of it is shown and all 4 bytes are counted.
    EXPECT_EQ(redact_text("\xF0\x9F\x98\x80", {.max_bytes = 3}), "...truncated(4 bytes)");
}

TEST(RedactText, MasksBeforeCutting) {
    // The limit falls inside the secret: no part of it may show.
    std::string text = R"({"token":"SECRETSECRETSECRET","n":1})";
    // Masking leaves 21 bytes, so a limit of 16 keeps everything up to the quote that opens the
    // next key and drops 5.
    std::string out = redact_text(text, {.max_bytes = 16});
    EXPECT_EQ(out.find("SEC"), std::string::npos) << out;
    EXPECT_EQ(out, R"({"token":"***","...truncated(5 bytes))");
    // The limit falls inside the key: the value after the cut is masked all the same.
    out = redact_text(R"({"n":1,"password":"ABCDEF"})", {.max_bytes = 10});
    // The masked text is 24 bytes long; 10 are shown and 14 counted.
    EXPECT_EQ(out, R"({"n":1,"pa...truncated(14 bytes))");
}

TEST(RedactBody, Table) {
    struct Case {
        std::string body;
        std::optional<std::string_view> content_type;
        std::string expected;
    };
    const std::string png(2048, '\x89');
    // Emptiness is checked ahead of the content type, so an empty image is "<empty>". The type is
    // compared with its case and may carry parameters: "application/json; charset=utf-8" is text,
    // "Application/JSON" is not. Without a type the bytes decide, and a text type does not rescue
    // bytes that are not UTF-8. Key masking knows only the quoted JSON form, so YAML, XML and form
    // bodies pass unchanged.
    const std::vector<Case> cases = {
        {"", "image/png", "<empty>"},
        {"", std::nullopt, "<empty>"},
        {png, "image/png", "<binary 2048 bytes>"},
        {R"({"token":"t"})", "application/json; charset=utf-8", R"({"token":"***"})"},
        {R"({"token":"t"})", "Application/JSON", "<binary 13 bytes>"},
        {R"({"token":"t"})", "application/problem+json", "<binary 13 bytes>"},
        {R"({"token":"t"})", "application/vnd.api+json", "<binary 13 bytes>"},
        {R"(<a token="x"/>)", "application/soap+xml", R"(<a token="x"/>)"},
        {"password: x", "text/yaml", "password: x"},
        {"a = 1", "application/toml", "a = 1"},
        {"token=x&password=y", "application/x-www-form-urlencoded", "token=x&password=y"},
        {R"({"password":"p"})", std::nullopt, R"({"password":"***"})"},
        {"\xFF\xFEtext", std::nullopt, "<binary 6 bytes>"},
        {"text\xFF", "text/plain", "<binary 5 bytes>"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(redact_body(c.body, c.content_type, {.max_bytes = 8192}), c.expected)
            << (c.content_type ? *c.content_type : "<none>");
}

TEST(RedactBody, LongBodyIsCutAtTheLimit) {
    // The 24 bytes taken off are the 22 before the padding and the 2 that close the string and the
    // object, which makes 10000 in all.
    std::string body = R"({"token":"abc","pad":")" + std::string(10000 - 24, 'x') + "\"}";
    ASSERT_EQ(body.size(), 10000u);
    std::string out = redact_body(body, "application/json", {.max_bytes = 8192});
    // Masking shortened the text by 0 bytes ("abc" -> "***"), so 1808 bytes are left out.
    EXPECT_TRUE(out.starts_with(R"({"token":"***","pad":"xxx)"));
    EXPECT_TRUE(out.ends_with("...truncated(1808 bytes)")) << out.substr(out.size() - 40);
    EXPECT_EQ(out.size(), 8192 + std::string("...truncated(1808 bytes)").size());
}

TEST(RedactBody, InvalidBytesBeyondTheCutDoNotMakeItBinary) {
    // The two bytes that are not UTF-8 start right at the limit of 20, so they are only counted;
    // inside the limit they would turn the whole body into "<binary 22 bytes>".
    std::string body = std::string(20, 'a') + "\xFF\xFF";
    EXPECT_EQ(redact_body(body, std::nullopt, {.max_bytes = 20}), std::string(20, 'a') + "...truncated(2 bytes)");
}

// A path match costs the original layout, because the document is parsed and written back; without
// a match even the spacing survives.
TEST(RedactJsonPaths, SignInReplyToken) {
    // The reply is written back compactly with keys in ascending byte order.
    EXPECT_EQ(redact_body(R"({"success": true, "data": {"value": "tok-123"}, "errorCode": null})", "application/json",
                          {.max_bytes = 8192, .secret_paths = kSignInReplySecrets}),
              R"({"data":{"value":"***"},"errorCode":null,"success":true})");
    // Nothing at the path: the text is left as it came.
    EXPECT_EQ(redact_json_paths(R"({"success": false, "data": null})", kSignInReplySecrets),
              R"({"success": false, "data": null})");
    // The path exists but holds a number. Only strings are masked, so this counts as no match.
    EXPECT_EQ(redact_json_paths(R"({"data": {"value": 5}})", kSignInReplySecrets), R"({"data": {"value": 5}})");
    // Not JSON: the last key is masked wherever it stands.
    EXPECT_EQ(redact_json_paths(R"({"data":{"value":"tok-123"},)", kSignInReplySecrets), R"({"data":{"value":"***"},)");
    // The other secret keys are still masked after the rewrite.
    EXPECT_EQ(redact_text(R"({"code":"123456","email":"a@b","password":"x"})",
                          {.max_bytes = 8192, .secret_paths = kAuthRequestSecrets}),
              R"({"code":"***","email":"a@b","password":"***"})");
}

TEST(RedactJsonPaths, AuthRequestsMaskTheCodeAndEscapedSecretNames) {
    const RedactOptions auth{.max_bytes = 8192, .secret_paths = kAuthRequestSecrets};
    // The routes' reader decodes escaped names; the mask must follow it.
    EXPECT_EQ(redact_text(R"({"\u0063ode":"123456","\u0074oken":"tok","email":"a@b"})", auth),
              R"({"code":"***","email":"a@b","token":"***"})");
    // A repeated member: the reader keeps one of them, the log shows neither.
    EXPECT_EQ(redact_text(R"({"code":"1","code":"2"})", auth), R"({"code":"***"})");
    // Not JSON: the names are masked where they stand.
    EXPECT_EQ(redact_text(R"({"email":"a@b","code":"123456")", auth), R"({"email":"a@b","code":"***")");
}

// Goes through log_max_bytes_from because http_log_max_bytes reads the variable once per process,
// so one run could not try several values.
TEST(RedactLimit, ReadFromTheVariable) {
    struct Case {
        const char* value;  // nullptr: unset
        std::size_t limit;
    } cases[] = {
        {nullptr, 8192},
        {"", 8192},
        {"abc", 8192},
        {"-5", 8192},
        {"0", 8192},
        {" 100", 8192},
        {"100 ", 8192},
        {"+", 8192},
        {"++1", 8192},
        {"+-1", 8192},
        {"100", 100},
        {"+100", 100},
        {"1", 1},
        {"+0", 8192},
        {"\xff", 8192},
        {"18446744073709551615", 18446744073709551615ull},
        {"18446744073709551616", 8192},
        {"99999999999999999999", 8192},
    };
    // The failure message needs its own text for the unset case, since streaming a null char
    // pointer is undefined.
    for (const auto& c : cases) EXPECT_EQ(log_max_bytes_from(c.value), c.limit) << (c.value ? c.value : "(unset)");
}

TEST(RedactHeaders, Table) {
    EXPECT_TRUE(redact_header("Authorization"));
    EXPECT_TRUE(redact_header("X-Tavik-Run-Token"));
    EXPECT_TRUE(redact_header("X-OSS-Security-Token"));
    EXPECT_FALSE(redact_header("x-tavik-run-id"));
    for (std::string_view name : kSecretHeaders) {
        Header h[] = {{name, "v"}};
        // In the format string doubled braces stand for single ones, so "cookie" gives
        // "{cookie=***}". The name can be compared as listed because the entries are already lower
        // case.
        EXPECT_EQ(format_headers(h), fmt::format("{{{}=***}}", name));
    }
    Header basic[] = {{"Authorization", "Bearer abc"}, {"Accept", "*/*"}};
    EXPECT_EQ(format_headers(basic), "{accept=*/*, authorization=***}");
    // Only ASCII from space to '~' and the tab are shown, so a line feed or an accented letter
    // turns the whole value into "<bin>". The two x-a entries stay separate and are sorted by
    // value.
    Header odd[] = {{"x-b", "caf\xC3\xA9"}, {"x-a", "tab\there"}, {"x-a", "zz"}, {"x-c", "nl\n"}};
    EXPECT_EQ(format_headers(odd), "{x-a=tab\there, x-a=zz, x-b=<bin>, x-c=<bin>}");
    EXPECT_EQ(format_headers({}), "{}");
}

TEST(RedactTarget, QueryValuesOfSecretNames) {
    // Names are decoded only for the comparison: %74oken matches token but is logged as it came,
    // and pass+word decodes to a name with a space and does not match. A value runs from the first
    // '=' to the next '&', so a=b is masked whole. Pairs without '=', without a name or entirely
    // empty are kept.
    const std::pair<const char*, const char*> cases[] = {
        {"/api/status?token=QSECRET", "/api/status?token=***"},
        {"/api/x?a=1&token=s&b=&apiKey=k&token=t", "/api/x?a=1&token=***&b=&apiKey=***&token=***"},
        {"/api/x?%74oken=s&pass+word=p&password=%41", "/api/x?%74oken=***&pass+word=p&password=***"},
        {"/api/x?Token=s&tokens=s&token&=v&&runToken=a=b", "/api/x?Token=s&tokens=s&token&=v&&runToken=***"},
        {"/api/token/x?code=1", "/api/token/x?code=1"},  // the path and other names stay
        {"/api/x", "/api/x"},
        {"/api/x?", "/api/x?"},
    };
    for (const auto& [target, logged] : cases) EXPECT_EQ(redact_target(target), logged) << target;
    // The sign-in routes name their own: the e-mail code among them.
    EXPECT_EQ(redact_target("/api/auth/email/login?code=42&token=t&x=1", kAuthRequestSecrets),
              "/api/auth/email/login?code=***&token=***&x=1");
}

TEST(RedactContentType, StreamingOrBinary) {
    EXPECT_TRUE(is_streaming_or_binary("text/event-stream; charset=utf-8"));
    EXPECT_TRUE(is_streaming_or_binary("multipart/form-data; boundary=x"));
    EXPECT_TRUE(is_streaming_or_binary("application/octet-stream"));
    EXPECT_TRUE(is_streaming_or_binary("video/mp4"));
    EXPECT_FALSE(is_streaming_or_binary("text/plain"));
    // The prefixes are compared with their case, so a capital letter is enough to miss; a missing
    // type does not count as binary either.
    EXPECT_FALSE(is_streaming_or_binary("Image/png"));
    EXPECT_FALSE(is_streaming_or_binary(std::nullopt));
}

TEST(RedactFingerprint, Form) {
    EXPECT_EQ(fingerprint(""), "fp=<empty> len=0");
    // SHA-256("abc") = ba7816bf...
    EXPECT_EQ(fingerprint("abc"), "fp=ba7816bf len=3");
    // A key of 32 equal bytes is enough here, as only the form and the repeatability are checked
    // and not the digest itself.
    std::string key(32, '\x07');
    std::string fp = fingerprint(key);
    EXPECT_EQ(fp, fingerprint(key));
    // That is 3 for "fp=", 8 hex digits for the first four digest bytes and 7 for " len=32", 18 in
    // all.
    ASSERT_EQ(fp.size(), 3 + 8 + 7);
    EXPECT_TRUE(fp.starts_with("fp="));
    EXPECT_EQ(fp.substr(11), " len=32");
    EXPECT_EQ(fp.substr(3, 8).find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(RedactUtf8, CutNeverSplitsACharacter) {
    // A limit beyond the end gives the length of the text, so the result can be passed to substr
    // as it is.
    EXPECT_EQ(utf8_cut("abc", 5), 3u);
    // Byte 3 would fall inside the two-byte character, so the cut moves back to 2; with a limit of
    // 4 the character fits whole.
    EXPECT_EQ(utf8_cut("ab\xC3\xA9", 3), 2u);
    EXPECT_EQ(utf8_cut("ab\xC3\xA9", 4), 4u);
    // Two three-byte characters take 6 bytes; a limit of 5 leaves room for the first one only.
    EXPECT_EQ(utf8_cut("\xE4\xB8\xAD\xE4\xB8\xAD", 5), 3u);
}

}  // namespace
}  // namespace tavik::redact
