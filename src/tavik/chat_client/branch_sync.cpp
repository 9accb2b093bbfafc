/*
 * Asks the daemon for the settings of a chat's branch and turns the JSON reply into the session's
 * parameters and model. sync_branch_params drives it: it builds the target, awaits the GET, then
 * checks transport, status and JSON in that order before it hands the body to the two readers. The
 * caller's params and model are written only after these checks pass, so an early exit leaves them
 * untouched.
 */
#include "tavik/chat_client/branch_sync.hpp"

#include <limits>

#include "tavik/daemon_client/client.hpp"
#include "tavik/i18n/localize.hpp"
#include "tavik/log/log.hpp"
#include "tavik/term/out.hpp"

namespace tavik::chat_client {

namespace asio = boost::asio;

namespace {

constexpr const char* kParamsTarget = "tavik::cli::chat_params";

// A non-object and a missing key both give nullptr, so the typed readers below need one test for
// either case. The result points into `v` and must not outlive it.
const json::Value* member(const json::Value& v, const char* key) {
    if (!v.is_object()) return nullptr;
    auto it = v.find(key);
    return it == v.end() ? nullptr : &*it;
}

// Integers count as numbers here, so 1 gives 1.0f. The double is rounded to the nearest float,
// which means a value such as 0.7 does not survive exactly.
std::optional<float> float_of(const json::Value& v, const char* key) {
    const json::Value* m = member(v, key);
    if (!m || !m->is_number()) return std::nullopt;
    return static_cast<float>(m->get<double>());
}

// Accepts only integers from 0 to 4294967295; -1, 4294967296 and 3.0 all count as absent. Unsigned
// values are read as uint64_t and tested first, because a very large one would turn negative if it
// were read as int64_t.
std::optional<std::uint32_t> u32_of(const json::Value& v, const char* key) {
    const json::Value* m = member(v, key);
    if (!m || !m->is_number_integer()) return std::nullopt;
    if (m->is_number_unsigned()) {
        auto n = m->get<std::uint64_t>();
        if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
        return static_cast<std::uint32_t>(n);
    }
    auto n = m->get<std::int64_t>();
    if (n < 0 || n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(n);
}

std::optional<std::string> text_of(const json::Value& v, const char* key) {
    const json::Value* m = member(v, key);
    if (!m || !m->is_string()) return std::nullopt;
    return m->get<std::string>();
}

void print_error(const std::string& message) {
    // An error line that cannot be shown leaves the session as it is either way.
    (void)term::write_err(
        i18n::localize("cli.chat.interactive.error_prefix", {{"message", term::shown(term::Stream::Err, message)}}) +
        "\n");
}

}  // namespace

std::string branch_detail_target(std::optional<std::int64_t> chat_id, std::int64_t folder_id) {
    std::vector<std::pair<std::string, std::string>> query{{"chatId", std::to_string(chat_id.value_or(0))}};
    if (!chat_id && folder_id > 0) query.emplace_back("folderId", std::to_string(folder_id));
    return daemon_client::with_query("/api/chats/branch/detail", query);
}

// Starts from a fresh record, so a parameter the reply leaves out goes back to its default instead
// of being carried over from the chat before.
records::ChatParams params_from_branch_detail(const json::Value& r) {
    records::ChatParams p;
    // Elements that are not strings are skipped one by one; the strings around them are kept in
    // their order.
    if (const json::Value* tools = member(r, "tools"); tools && tools->is_array())
        for (const auto& t : *tools)
            if (t.is_string()) p.tools.push_back(t.get<std::string>());
    if (const json::Value* k = member(r, "useKnowledge"); k && k->is_boolean()) p.use_knowledge = k->get<bool>();
    p.temperature = float_of(r, "temperature");
    p.nucleus_sampling = float_of(r, "nucleusSampling");
    p.maximum_token_count = u32_of(r, "maximumTokenCount");
    p.presence_penalty = float_of(r, "presencePenalty");
    p.frequency_penalty = float_of(r, "frequencyPenalty");
    p.reasoning_effort = text_of(r, "reasoningEffort");
    p.message_window_size = u32_of(r, "messageWindowSize");
    p.image_aspect_ratio = text_of(r, "imageAspectRatio");
    p.image_size = text_of(r, "imageSize");
    p.audio_voice = text_of(r, "audioVoice");
    p.audio_format = text_of(r, "audioFormat");
    p.video_aspect_ratio = text_of(r, "videoAspectRatio");
    p.video_resolution = text_of(r, "videoResolution");
    p.video_duration = u32_of(r, "videoDuration");
    if (const json::Value* a = member(r, "videoGenerateAudio"); a && a->is_boolean())
        p.video_generate_audio = a->get<bool>();
    return p;
}

// Non-strings are passed over, but an empty string ends the search: [1,"a"] gives "a", while
// ["","a"] gives nothing and sends the caller to its fallback.
std::optional<std::string> model_from_branch_detail(const json::Value& r) {
    const json::Value* models = member(r, "models");
    if (!models || !models->is_array()) return std::nullopt;
    for (const auto& m : *models) {
        if (!m.is_string()) continue;
        std::string id = m.get<std::string>();
        if (id.empty()) return std::nullopt;
        return id;
    }
    return std::nullopt;
}

asio::awaitable<void> sync_branch_params(std::optional<std::int64_t> chat_id, std::int64_t folder_id,
                                         const std::vector<std::string>& cli_models, std::uint16_t port,
                                         ModelChoice& model, records::ChatParams& params) {
    auto asking = daemon_client::get(port, branch_detail_target(chat_id, folder_id));
    auto reply = co_await std::move(asking);
    if (!reply) {
        TLOG_WARN(kParamsTarget, "branch/detail request failed; keep current params",
                  {"error", reply.error().chain_text()});
        print_error(reply.error().message());
        co_return;
    }
    // The daemon did answer here, so there is no error object to quote and the message is put
    // together from the status and the body.
    if (!reply->ok()) {
        TLOG_WARN(kParamsTarget, "branch/detail non-success; keep current params", {"status", reply->status},
                  {"body", reply->body});
        print_error("branch/detail status=" + reply->status_text() + " " + reply->body);
        co_return;
    }
    auto body = reply->json();
    if (!body) {
        TLOG_WARN(kParamsTarget, "branch/detail parse failed; keep current params",
                  {"error", body.error().chain_text()});
        print_error(body.error().message());
        co_return;
    }
    // Nothing below returns early, so parameters and model are replaced together and belong to the
    // same branch.
    params = params_from_branch_detail(*body);
    // The id doubles as the label. Without one the choice is made afresh from the options, the
    // environment and the config file, which can also print the multi-model warning.
    if (auto id = model_from_branch_detail(*body))
        model = ModelChoice{*id, *id};
    else
        model = resolve_chat_model(cli_models);
    TLOG_DEBUG("tavik::cli", "branch detail synced", {"chat_id", chat_id.value_or(0)}, {"folder_id", folder_id},
               {"model_id", model.id});
}

}  // namespace tavik::chat_client
