/*
 * Uploads one body to an object store with a signed PUT. put_object rejects an incomplete grant,
 * builds the address, date and signature once, and then loops: check the body, send it, mask the
 * reply, and either finish, wait and send again, or fail. The date, content type and token enter
 * the signature and also travel as headers, so the two uses must stay equal. The signature takes
 * the key as it is while the address takes it percent-encoded, and both drop the same leading
 * slashes.
 */
#include "tavik/files/object_store.hpp"

#include <ctime>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "tavik/async/blocking.hpp"
#include "tavik/log/log.hpp"
#include "tavik/lorva/body_text.hpp"
#include "tavik/net/outbound_log.hpp"
#include "tavik/redact/redact.hpp"
#include "tavik/text/ascii.hpp"
#include "tavik/text/base64.hpp"
#include "tavik/text/body_quote.hpp"
#include "tavik/text/http_status.hpp"
#include "tavik/text/unicode.hpp"

namespace tavik::files {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "tavik::files";
constexpr std::string_view kLabel = "oss";

// The host part of a URL's authority, without a port ("[::1]" keeps its brackets).
std::string_view url_host(std::string_view url) {
    auto start = url.find("://");
    std::string_view rest = start == std::string_view::npos ? url : url.substr(start + 3);
    // The authority ends at the first of these characters; when none is present the search gives
    // npos and the whole rest is kept.
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
    // Colons inside the brackets belong to the address, so this comes before the port is cut.
    // Without a closing bracket npos + 1 is 0, the result is empty, and the loopback test turns it
    // down.
    if (rest.starts_with('[')) return rest.substr(0, rest.find(']') + 1);
    return rest.substr(0, rest.find(':'));
}

// Decides by the text of the host alone, without a name lookup. put_object relies on it to allow
// plain http.
bool is_loopback_host(std::string_view host) {
    std::string h(host);
    for (auto& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (h == "localhost" || h.ends_with(".localhost") || h == "[::1]") return true;
    // A prefix test is not enough, as "127.0.0.1.example.test" passes it too. The loop below
    // refuses anything but digits and dots, and exactly three dots are required, so "127.1" is
    // refused as well.
    if (!h.starts_with("127.")) return false;
    int dots = 0;
    for (char c : h) {
        if (c == '.')
            ++dots;
        else if (c < '0' || c > '9')
            return false;
    }
    return dots == 3;
}

// A store's reply may quote what it was sent (a 403 echoes the string to sign, token included).
std::string mask_secrets(std::string text, const records::OssCredentials& cred) {
    for (const std::string* secret : {&cred.security_token, &cred.access_key_secret}) {
        // An empty string is found at every position. Each round would add three characters and
        // move on by three, so the loop would never end.
        if (secret->empty()) continue;
        // The search resumes behind the three asterisks just written, so the mask itself is not
        // searched again.
        for (std::size_t at = text.find(*secret); at != std::string::npos; at = text.find(*secret, at + 3))
            text.replace(at, secret->size(), "***");
    }
    return text;
}

// The body ends up in the error message, so callers pass it after its secrets are masked. A long
// body is shortened by quote_body.
Error status_error(int status, std::string_view body) {
    return Error("oss put_object failed: status=" + text::status_text(status) + " body=" + text::quote_body(body));
}

// Whether the body may still be taken for what its digests describe (see UploadSource::check).
asio::awaitable<Result<void>> still_described(std::shared_ptr<net::UploadSource> body) {
    // (named first: HACKING.md, coroutine rule 1)
    auto check_op = async::run_blocking<Result<void>>([body] { return body->check(); });
    // The lambda holds its own reference to the body, which keeps the source alive for as long as
    // the lambda exists.
    co_return co_await std::move(check_op);
}

}  // namespace

std::string encode_object_key(std::string_view key) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(key.size());
    // The byte must be unsigned: a negative char shifted right would index before kHex. For "ü",
    // the bytes C3 BC, the first gives 12 and 3 and so %C3, the second %BC. A '%' already in the
    // key becomes %25, so a key that is encoded beforehand would be encoded twice.
    for (unsigned char c : key) {
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_' || c == '~' || c == '/';
        if (keep) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        }
    }
    return out;
}

std::string oss_object_url(std::string_view endpoint, std::string_view bucket, std::string_view key) {
    std::string_view ep = text::trim_white_space(endpoint);
    std::string_view scheme = "https";
    if (ep.starts_with("https://")) {
        ep.remove_prefix(8);
    } else if (ep.starts_with("http://")) {
        ep.remove_prefix(7);
        scheme = "http";
    }
    while (ep.ends_with('/')) ep.remove_suffix(1);
    std::string host;
    // The bucket is put in front unless the host already starts with it and a dot. For bucket B,
    // "B.E" stays as it is while "BX.E" becomes "B.BX.E". The size test comes first because it
    // makes the index valid.
    if (ep.size() > bucket.size() && ep.starts_with(bucket) && ep[bucket.size()] == '.')
        host = ep;
    else
        host = std::string(bucket) + "." + std::string(ep);
    while (key.starts_with('/')) key.remove_prefix(1);
    return std::string(scheme) + "://" + host + "/" + encode_object_key(key);
}

std::string oss_string_to_sign(std::string_view bucket, std::string_view key, std::string_view content_type,
                               std::string_view date, std::string_view security_token) {
    while (key.starts_with('/')) key.remove_prefix(1);
    // The empty second line is the place of Content-MD5, a header put_object does not send. Each
    // value ends up on a line of its own even when it is empty, so the store can rebuild the same
    // text.
    std::string s = "PUT\n\n";
    s += content_type;
    s += '\n';
    s += date;
    s += "\nx-oss-security-token:";
    s += security_token;
    s += "\n/";
    s += bucket;
    s += '/';
    // The key goes in unencoded. Its leading slashes were dropped as in oss_object_url, so the
    // signed resource and the requested address name the same object.
    s += key;
    return s;
}

std::string oss_authorization(std::string_view bucket, std::string_view key, std::string_view content_type,
                              std::string_view date, std::string_view security_token, std::string_view access_key_id,
                              std::string_view access_key_secret) {
    const std::string to_sign = oss_string_to_sign(bucket, key, content_type, date, security_token);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int mac_len = 0;
    HMAC(EVP_sha1(), access_key_secret.data(), static_cast<int>(access_key_secret.size()),
         reinterpret_cast<const unsigned char*>(to_sign.data()), to_sign.size(), mac, &mac_len);
    // The digest is raw bytes and may contain NUL, so the length HMAC reported is passed along.
    // SHA-1 gives 20 bytes, which become 28 Base64 characters.
    const std::string_view signature(reinterpret_cast<const char*>(mac), mac_len);
    return "OSS " + std::string(access_key_id) + ":" + text::base64_encode(signature);
}

std::string http_date(std::chrono::system_clock::time_point t) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Fractions of a second are lost here. gmtime_r then fills the local tm in UTC, with weekday 0
    // for Sunday and month 0 for January, the order in which both tables start; the year counts
    // from 1900.
    const std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                       tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::chrono::milliseconds oss_backoff_delay(std::uint32_t attempt) {
    // Attempt 0 is handled apart because 0 - 1 would wrap to the largest unsigned value and give
    // the longest delay. Attempt 3 gives n = 2 and 300 << 2 = 1200 ms; attempt 6 gives n = 5 and
    // the cap.
    const std::uint32_t n = attempt == 0 ? 0 : attempt - 1;
    // 300 << 5 is already past the cap; larger shifts would overflow.
    if (n >= 5) return std::chrono::milliseconds(5000);
    return std::chrono::milliseconds(std::min<std::uint32_t>(300u << n, 5000u));
}

asio::awaitable<void> oss_backoff(std::uint32_t attempt) {
    // The timer runs on the coroutine's own executor, so waiting suspends the coroutine and blocks
    // no thread.
    asio::steady_timer timer(co_await asio::this_coro::executor, oss_backoff_delay(attempt));
    co_await timer.async_wait(asio::use_awaitable);
}

// GCC 12 false positive: Asio pairs the coroutine frame's own operator new and delete (aligned_alloc, free).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<Result<void>> put_object(const net::HttpClient& http, const records::UploadTokenResponse& grant,
                                         std::string content_type, std::shared_ptr<net::UploadSource> body) {
    // The client and the grant are taken by reference and used across suspensions, so the caller
    // keeps both alive until the result is there; the content type and the body are held by the
    // coroutine. These tests come before the references below, which look into the optionals.
    if (!grant.bucket) co_return fail("oss: token missing bucket");
    if (!grant.endpoint) co_return fail("oss: token missing endpoint");
    if (!grant.credentials) co_return fail("oss: token missing credentials");
    if (!grant.data.oss_key) co_return fail("oss: token missing ossKey");
    const std::string& bucket = *grant.bucket;
    const std::string& key = *grant.data.oss_key;
    const records::OssCredentials& cred = *grant.credentials;

    const std::string url = oss_object_url(*grant.endpoint, bucket, key);
    // The temporary token and the file itself never travel unencrypted beyond this machine.
    if (url.starts_with("http://") && !is_loopback_host(url_host(url)))
        co_return fail("upload refused: object store endpoint is not https");

    // The date is part of the signed text, so it is taken once and the retries reuse it with the
    // signature.
    const std::string date = http_date(std::chrono::system_clock::now());
    const std::string authorization = oss_authorization(bucket, key, content_type, date, cred.security_token,
                                                        cred.access_key_id, cred.access_key_secret);

    std::vector<net::HttpHeader> headers;
    struct Named {
        std::string_view name;
        const std::string& value;
        std::string_view refusal;
    };
    // Checked before anything is sent: a line break in a value such as the token would end its
    // header early. The refusal names the header but not the value, which may be secret.
    for (const Named& h :
         {Named{"Content-Type", content_type, "oss: invalid content-type"}, Named{"Date", date, "oss: invalid date"},
          Named{"x-oss-security-token", cred.security_token, "oss: invalid security token header"},
          Named{"Authorization", authorization, "oss: invalid authorization header"}}) {
        net::HttpHeader header{std::string(h.name), h.value};
        if (net::check_header(header)) co_return fail(std::string(h.refusal));
        headers.push_back(std::move(header));
    }

    // After the loop this holds the transport error of the last attempt, since a 5xx reply to that
    // attempt returns from inside the loop.
    Error last("oss put_object failed");
    for (std::uint32_t attempt = 1; attempt <= kOssAttempts; ++attempt) {
        // The file must still be what its digests describe.
        auto unchanged = co_await still_described(body);
        if (!unchanged) co_return std::unexpected(std::move(unchanged).error());

        // Built anew for each attempt because send consumes it. The headers are copied, while the
        // body is shared.
        net::HttpRequest req{.method = "PUT", .url = url, .headers = headers};
        req.upload = body;
        // Keeps segments such as "/./" and "/../" in the path; folded, they would name another
        // object than the one signed.
        req.path_as_is = true;
        net::log_outbound_request(kLabel, req);
        auto reply = co_await http.send(std::move(req));
        if (!reply) {
            TLOG_DEBUG(kTarget, "oss put_object network error", {"attempt", attempt}, {"error", reply.error()});
            // A transfer that ended because the file could not be read, or changed, failed
            // for that reason and is not tried again.
            auto readable = co_await still_described(body);
            if (!readable) co_return std::unexpected(std::move(readable).error());
            last = std::move(reply).error();
            // Three attempts have two waits between them, 300 and 600 ms; the last failure is
            // returned without one.
            if (attempt < kOssAttempts) co_await oss_backoff(attempt);
            continue;
        }
        net::HttpResponse& resp = *reply;
        // Decoding comes first so that the secrets are looked for in the final text. The masked
        // text replaces the body before it is logged or quoted in an error.
        resp.body = redact::redact_secrets(
            mask_secrets(lorva::decode_body_text(resp.body, resp.header("content-type")), cred));
        net::log_outbound_response(kLabel, "PUT", url, resp);
        if (resp.status >= 200 && resp.status <= 299) {
            // The store holds what was sent; unless that is what the digests describe, the
            // upload must not be confirmed.
            auto sent_as_described = co_await still_described(body);
            if (!sent_as_described) co_return std::unexpected(std::move(sent_as_described).error());
            TLOG_INFO(kTarget, "oss put_object ok", {"bucket", bucket}, {"oss_key", key}, {"size", body->size()},
                      {"attempt", attempt});
            co_return Result<void>{};
        }
        // Server errors are tried again while attempts remain. A 5xx on the last attempt, and
        // other statuses outside 2xx such as 403, fall through to the error below.
        if (resp.status >= 500 && resp.status <= 599 && attempt < kOssAttempts) {
            TLOG_WARN(kTarget, "oss put_object 5xx, retrying", {"attempt", attempt},
                      {"status", text::status_text(resp.status)});
            co_await oss_backoff(attempt);
            last = status_error(resp.status, resp.body);
            continue;
        }
        co_return std::unexpected(status_error(resp.status, resp.body));
    }
    co_return std::unexpected(std::move(last));
}
#pragma GCC diagnostic pop

}  // namespace tavik::files
