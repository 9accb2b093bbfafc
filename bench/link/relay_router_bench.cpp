// One PONG of 100 encrypted held relays (1 KiB of JSON each) through the link's inbound router
// to one broadcast receiver, beside bare AES-256-GCM decryption of the same 100 payloads: the
// ratio of the two is what routing adds (base64, JSON reading, the relay message, the broadcast).
#include <openssl/evp.h>
#include <stdlib.h>

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "tavik/link/inbound.hpp"
#include "tavik/link/link_state.hpp"
#include "tavik/log/pipeline.hpp"
#include "tavik/state/app_state.hpp"
#include "tavik/test_support/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
using namespace tavik;

// 32 bytes, the key length of AES-256. OpenSSL takes a bare pointer without a length, so a shorter
// string would be read past its end.
const std::string kKey = "0123456789abcdef0123456789abcdef";
constexpr int kRelays = 100;

std::string sealed(const std::string& plain) {
    // One buffer for all three parts: 12 bytes of nonce, the ciphertext, which in GCM is as long
    // as the plaintext, and 16 bytes of tag. BM_BareDecrypt relies on the same offsets.
    std::string out = "nonce-12byte" + std::string(plain.size() + 16, '\0');
    auto* b = reinterpret_cast<unsigned char*>(out.data());
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(kKey.data()), b);
    EVP_EncryptUpdate(ctx, b + 12, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                      static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(ctx, b + 12 + len, &len);
    // The tag exists only after EncryptFinal, so this call must come last. Final adds no bytes in
    // GCM, hence the tag starts right behind the ciphertext.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, b + 12 + plain.size());
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

std::string base64(const std::string& bytes) {
    // Four characters for each started group of three bytes: a sealed payload of 1024 + 28 = 1052
    // bytes takes 351 groups, or 1404 characters.
    std::string text(4 * ((bytes.size() + 2) / 3), '\0');
    text.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                                         reinterpret_cast<const unsigned char*>(bytes.data()),
                                                         static_cast<int>(bytes.size()))));
    return text;
}

struct Payloads {
    std::vector<std::string> raw;  // nonce ‖ ciphertext ‖ tag
    seed::PongFrame pong;
    Payloads() {
        // The JSON around the filler is 9 characters before and 2 after, so 1013 x's bring the
        // plaintext to exactly 1024 bytes.
        const std::string plain = R"({"text":")" + std::string(1024 - 11, 'x') + "\"}";
        for (int i = 0; i < kRelays; ++i) {
            raw.push_back(sealed(plain));
            pong.messages.push_back({"RELAY", "MOBILE", "d", json::Value(base64(raw.back())), i});
        }
        pong.next_interval = 10000;
    }
};

void BM_RouterPong(benchmark::State& bench) {
    // HOME is pointed at this directory before the state is created, and the object is declared
    // first so that it outlives everything set up after it.
    test_support::TempDir home;
    ::setenv("HOME", home.path.c_str(), 1);
    log::install({"tavik=warn", log::Console::Stderr, false, nullptr});
    auto st = state::AppState::create();
    if (!st) {
        bench.SkipWithError("no state");
        return;
    }
    std::shared_ptr<state::AppState> app = *st;
    auto link_state = std::make_shared<link::LinkState>();
    link::SeedHandler handler(*seed::RelayEncryptor::create(base64(kKey)), app->events(), app, link_state);
    // Subscribed before the first PONG is handled, so the receiver is in place when the relays are
    // broadcast.
    auto rx = app->events().subscribe();
    Payloads p;
    asio::io_context io;
    for (auto _ : bench) {
        asio::co_spawn(io, handler.handle_message(seed::WsOutboundMessage{p.pong}), asio::detached);
        // Once run() has returned for lack of work the context counts as stopped, and a further
        // run() would return at once without restart().
        io.restart();
        io.run();
        int got = 0;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                for (int i = 0; i < kRelays; ++i) {
                    // Receiving starts after the routing run has finished, so the subscription has
                    // to hold the 100 events of a PONG until they are drained here.
                    auto item = co_await rx.recv();
                    if (std::holds_alternative<std::string>(item)) ++got;
                }
            },
            asio::detached);
        io.restart();
        io.run();
        if (got != kRelays) bench.SkipWithError("a relay went missing");
    }
    bench.SetItemsProcessed(bench.iterations() * kRelays);
}
BENCHMARK(BM_RouterPong);

void BM_BareDecrypt(benchmark::State& bench) {
    Payloads p;
    std::string plain(2048, '\0');
    for (auto _ : bench) {
        for (const std::string& data : p.raw) {
            const auto* b = reinterpret_cast<const unsigned char*>(data.data());
            // What remains without the 12-byte nonce and the 16-byte tag: 1052 - 28 = 1024 bytes
            // of ciphertext.
            const int n = static_cast<int>(data.size()) - 28;
            EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
            int len = 0;
            EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(kKey.data()), b);
            EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &len, b + 12, n);
            // The expected tag has to be set before DecryptFinal, which compares it and reports
            // through its return value whether the data is authentic.
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<unsigned char*>(b + 12 + n));
            const int ok = EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(plain.data()) + len, &len);
            EVP_CIPHER_CTX_free(ctx);
            benchmark::DoNotOptimize(ok);
        }
    }
    // Counts relays, not passes, as BM_RouterPong does, so the items per second of the two can be
    // divided directly.
    bench.SetItemsProcessed(bench.iterations() * kRelays);
}
BENCHMARK(BM_BareDecrypt);

}  // namespace
