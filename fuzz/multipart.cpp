// The multipart/form-data reader: a body within the limit gives the same parts and contents (or
// fails at the same point) whether it arrives whole or in small pieces; no content is longer
// than the limit. The first line of the input is the request's Content-Type, the rest its body.

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "harness.hpp"
#include "tavik/http/multipart.hpp"

namespace {
namespace asio = boost::asio;
using tavik::http::BodyError;

constexpr std::size_t kLimit = 2048;

class PieceBody final : public tavik::http::BodySource {
public:
    PieceBody(std::string_view bytes, std::size_t piece) : bytes_(bytes), piece_(piece) {}
    asio::awaitable<std::expected<std::string, BodyError>> read_all(std::size_t) override {
        co_return std::unexpected(BodyError::Io);
    }
    asio::awaitable<std::expected<std::optional<std::string>, BodyError>> read_some() override {
        if (pos_ >= bytes_.size()) co_return std::optional<std::string>{};
        std::string piece(bytes_.substr(pos_, piece_));
        pos_ += piece.size();
        co_return std::optional<std::string>(std::move(piece));
    }

private:
    std::string_view bytes_;
    std::size_t piece_;
    std::size_t pos_ = 0;
};

// Every part as name|filename|type|content, then where reading stopped.
asio::awaitable<void> read_form(std::string boundary, std::string_view body, std::size_t piece,
                                std::vector<std::string>& out) {
    tavik::http::MultipartReader form(std::make_shared<PieceBody>(body, piece), std::move(boundary), kLimit);
    for (int parts = 0; parts < 64; ++parts) {
        auto part = co_await form.next_part();
        if (!part) {
            out.push_back("next failed");
            co_return;
        }
        if (!*part) {
            out.push_back("end");
            co_return;
        }
        auto content = co_await form.read_content();
        if (!content) {
            out.push_back("content failed");
            continue;
        }
        FUZZ_CHECK(content->size() <= kLimit);
        const auto& p = **part;
        out.push_back(p.name.value_or("-") + "|" + p.filename.value_or("-") + "|" + p.content_type.value_or("-") + "|" +
                      *content);
    }
}

std::vector<std::string> parts_of(const std::string& boundary, std::string_view body, std::size_t piece) {
    std::vector<std::string> out;
    asio::io_context ctx;
    asio::co_spawn(ctx, read_form(boundary, body, piece, out), asio::detached);
    ctx.run();
    return out;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = tavik::fuzz::as_text(data, size);
    const std::size_t eol = text.find('\n');
    if (eol == std::string_view::npos) return 0;
    const auto boundary = tavik::http::multipart_boundary(text.substr(0, eol));
    if (!boundary) return 0;
    const std::string_view body = text.substr(eol + 1);
    const std::size_t piece = 1 + tavik::fuzz::split_point(text) % 7;
    const auto in_pieces = parts_of(*boundary, body, piece);
    // Every byte pulled counts against the limit, so past it the piece size decides where the
    // reading stops: bodies within it must read the same however they arrive.
    if (body.size() <= kLimit) FUZZ_CHECK(parts_of(*boundary, body, body.size() + 1) == in_pieces);
    return 0;
}
