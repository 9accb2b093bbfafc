/*
 * Runs `/params` arguments through apply_params_command against a StringSink and checks both the
 * printed line and the record left behind. The stored values are read back through write_body and
 * write_compact, which shows which fields were set, because unset ones are left out of the body.
 * Further tests cover clearing, the listing and the shared parser with slots of its own.
 */
#include "tavik/chat_client/params_command.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "tavik/json/writer.hpp"

namespace tavik::chat_client {
namespace {

// The record is the caller's, so a test can prepare it before the command and look at it
// afterwards; the sink is new for each call.
std::string run(std::string_view arg, records::ChatParams& p) {
    term::StringSink out;
    apply_params_command(arg, p, out);
    return out.text;
}

TEST(ParamsCommand, KeysAndValues) {
    // Line and body are checked apart because they can differ: the line repeats the typed value
    // while the body shows the stored one. "window 500" prints 500 and stores 100; "reasoning
    // hıgh", with a dotless i, stores "HIGH" because the upper case of that letter is a plain I.
    struct Case {
        const char* arg;
        const char* line;
        const char* body;  // the parameters afterwards as a request body
    } cases[] = {
        {"window 500", "· param 'window' set to 500\n", R"({"messageWindowSize":100})"},
        {"message_window +7", "· param 'message_window' set to +7\n", R"({"messageWindowSize":7})"},
        {"reasoning hıgh", "· param 'reasoning' set to hıgh\n", R"({"reasoningEffort":"HIGH"})"},
        {"reasoning-effort xhigh", "· param 'reasoning-effort' set to xhigh\n", R"({"reasoningEffort":"XHIGH"})"},
        {"reasoning huge", "invalid value for 'reasoning': huge\n", "{}"},
        {"reasoning_effort high",
         "unknown param key 'reasoning_effort'; supported: temperature | nucleus | max-tokens | presence | frequency | "
         "knowledge | reasoning | message-window | image-ratio | image-size | audio-voice | audio-format | video-ratio | "
         "video-resolution | video-duration | video-audio\n",
         "{}"},
        {"Temperature 1",
         "unknown param key 'Temperature'; supported: temperature | nucleus | max-tokens | presence | frequency | "
         "knowledge | reasoning | message-window | image-ratio | image-size | audio-voice | audio-format | video-ratio | "
         "video-resolution | video-duration | video-audio\n",
         "{}"},
        {"temp 0.7", "· param 'temp' set to 0.7\n", R"({"temperature":0.699999988079071})"},
        {"temperature 1 2", "invalid value for 'temperature': 1 2\n", "{}"},
        {"temperature nan", "· param 'temperature' set to nan\n", R"({"temperature":null})"},
        {"top_p .5", "· param 'top_p' set to .5\n", R"({"nucleusSampling":0.5})"},
        {"max-tokens +5", "· param 'max-tokens' set to +5\n", R"({"maximumTokenCount":5})"},
        {"max_tokens 4294967296", "invalid value for 'max_tokens': 4294967296\n", "{}"},
        {"knowledge yes", "invalid value for 'knowledge': yes\n", "{}"},
        {"knowledge on", "· param 'knowledge' set to on\n", R"({"useKnowledge":true})"},
        {"image-size 2k", "· param 'image-size' set to 2k\n", R"({"imageSize":"2K"})"},
        {"audio_voice  big  nova ", "· param 'audio_voice' set to big  nova\n", R"({"audioVoice":"BIG  NOVA"})"},
        {"video-duration 0", "· param 'video-duration' set to 0\n", R"({"videoDuration":1})"},
        {"video_duration 301", "· param 'video_duration' set to 301\n", R"({"videoDuration":300})"},
        {"video-duration -1", "invalid value for 'video-duration': -1\n", "{}"},
        {"video-audio false", "· param 'video-audio' set to false\n", R"({"videoGenerateAudio":false})"},
        {"temperature", "usage: /params <key> <value>  (or /params, /params clear)\n", "{}"},
    };
    for (const auto& c : cases) {
        // A fresh record for each case keeps one case's value out of the next one's body.
        records::ChatParams p;
        EXPECT_EQ(run(c.arg, p), c.line) << c.arg;
        json::Value body = json::Value::object();
        p.write_body(body);
        // The body shows the number as held: 0.7 has no exact float, so the nearest one appears as
        // 0.699999988079071, and nan becomes null because JSON has no such number. 4294967296
        // leaves the body empty, being one above the largest 32-bit unsigned value.
        EXPECT_EQ(json::write_compact(body), c.body) << c.arg;
    }
}

TEST(ParamsCommand, ClearKeepsToolsAndTheListingShowsDashes) {
    records::ChatParams p;
    p.tools = {"web.search", "x"};
    p.use_knowledge = true;
    p.temperature = 1.5f;
    p.video_generate_audio = true;
    EXPECT_EQ(run("clear", p), "· params reset to defaults\n");
    // Of the four fields set above, just the tools survive the clearing; knowledge is back to off
    // and the other two show dashes.
    EXPECT_EQ(run("", p),
              "· params:\n"
              "  temperature=-  nucleus=-  max-tokens=-\n"
              "  presence=-  frequency=-\n"
              "  reasoning=-  message-window=-\n"
              "  image-ratio=-  image-size=-\n"
              "  audio-voice=-  audio-format=-\n"
              "  video-ratio=-  video-resolution=-  video-duration=-  video-audio=-\n"
              "  knowledge=off  tools=[web.search, x]\n");
    p.tools.clear();
    p.temperature = 0.7f;
    p.message_window_size = 12;
    p.reasoning_effort = "LOW";
    p.video_duration = 5;
    // False is a set value: it is listed as "off", not as the dash that an absent one gets.
    p.video_generate_audio = false;
    p.use_knowledge = true;
    EXPECT_EQ(params_listing(p),
              "  temperature=0.7  nucleus=-  max-tokens=-\n"
              "  presence=-  frequency=-\n"
              "  reasoning=LOW  message-window=12\n"
              "  image-ratio=-  image-size=-\n"
              "  audio-voice=-  audio-format=-\n"
              "  video-ratio=-  video-resolution=-  video-duration=5  video-audio=off\n"
              "  knowledge=on  tools=-");
}

TEST(ParamsCommand, SharedParserWritesOnlyItsSlots) {
    std::optional<float> t, n, pr, fr;
    std::optional<std::uint32_t> mt, mw;
    std::optional<std::string> re;
    // Positional, in field order: the token count comes third, between the nucleus and presence
    // slots.
    ParamTargets slots{&t, &n, &mt, &pr, &fr, &re, &mw};
    EXPECT_EQ(parse_param_key("knowledge", "on", slots), ParamKeyResult::UnknownKey);
    EXPECT_EQ(parse_param_key("presence", "-inf", slots), ParamKeyResult::Set);
    // Hexadecimal text is not taken as a float; the check on fr below shows that the refusal left
    // its slot empty.
    EXPECT_EQ(parse_param_key("frequency", "0x1", slots), ParamKeyResult::InvalidValue);
    // The value is read with an exponent but listed in full as 0.0000001.
    EXPECT_EQ(parse_param_key("temp", "1e-7", slots), ParamKeyResult::Set);
    EXPECT_FALSE(fr);
    EXPECT_EQ(format_param_summary(t, n, mt, pr, fr, re, mw),
              (std::vector<std::string>{"  temperature=0.0000001  nucleus=-  max-tokens=-",
                                        "  presence=-inf  frequency=-", "  reasoning=-  message-window=-"}));
    EXPECT_EQ(format_param_summary(std::numeric_limits<float>::quiet_NaN(), 1.0f, 7u, {}, {}, "HIGH", 100u)[0],
              "  temperature=NaN  nucleus=1  max-tokens=7");
}

}  // namespace
}  // namespace tavik::chat_client
