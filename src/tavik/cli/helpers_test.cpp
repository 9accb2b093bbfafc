/*
 * Checks the command-line helpers against fixed inputs. The styling and keyword tests call plain
 * functions, while the default-model test points HOME at a temporary directory, because the lookup
 * goes through the user's config path. The fixture puts HOME back and deletes the directory
 * afterwards.
 */
#include "tavik/cli/helpers.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace tavik::cli {
namespace {

TEST(CliHelpers, ChatRenderMode) {
    EXPECT_EQ(choose_chat_render_mode(false, std::nullopt, true), ChatRenderMode::MarkdownInline);
    EXPECT_EQ(choose_chat_render_mode(false, "", true), ChatRenderMode::MarkdownInline);
    EXPECT_EQ(choose_chat_render_mode(false, "1", true), ChatRenderMode::PlainText);
    EXPECT_EQ(choose_chat_render_mode(true, std::nullopt, true), ChatRenderMode::PlainText);
    EXPECT_EQ(choose_chat_render_mode(false, std::nullopt, false), ChatRenderMode::PlainText);
    EXPECT_EQ(chat_render_mode_name(ChatRenderMode::PlainText), "PlainText");
    EXPECT_EQ(chat_render_mode_name(ChatRenderMode::MarkdownInline), "MarkdownInline");
}

TEST(CliHelpers, ToolMatchesKeyword) {
    const auto tool = json::Value::parse(R"({"id":"web.search","name":"Search","description":"Search the web"})");
    // "the web" occurs only in the description, so the search has to go on past id and name.
    for (auto kw : {"web", "search", "the web", ""}) EXPECT_TRUE(tool_matches_keyword(kw, tool)) << kw;
    EXPECT_FALSE(tool_matches_keyword("fetch", tool));
    const auto numeric = json::Value::parse(R"({"id":42,"name":"x"})");
    EXPECT_FALSE(tool_matches_keyword("42", numeric));
    EXPECT_TRUE(tool_matches_keyword("42", json::Value::parse(R"({"id":42,"description":"v42"})")));
    // An array has no members to read, so the texts searched are empty and only the empty keyword
    // is found in them.
    EXPECT_TRUE(tool_matches_keyword("", json::Value::parse("[1]")));
    EXPECT_FALSE(tool_matches_keyword("1", json::Value::parse("[1]")));
    EXPECT_TRUE(tool_matches_keyword("ärger", json::Value::parse(R"({"name":"ÄRGER"})")));
}

class CliConfigDefaultModel : public testing::Test {
protected:
    void SetUp() override {
        const char* h = std::getenv("HOME");
        // Copied into a string, since the pointer from getenv may not survive the setenv below.
        if (h) saved_home_ = h;
        // The process id keeps test runs going on at the same time out of each other's directory.
        home_ = std::filesystem::temp_directory_path() / ("tavik-cli-test-" + std::to_string(::getpid()));
        std::filesystem::create_directories(home_ / ".tavik");
        ::setenv("HOME", home_.c_str(), 1);
    }
    void TearDown() override {
        if (saved_home_) ::setenv("HOME", saved_home_->c_str(), 1);
        else ::unsetenv("HOME");
        std::filesystem::remove_all(home_);
    }
    // Each call replaces the earlier contents, and the temporary stream closes at the end of the
    // statement, so the next lookup reads the whole text.
    void write(std::string_view text) { std::ofstream(home_ / ".tavik" / "config.toml") << text; }

    std::filesystem::path home_;
    std::optional<std::string> saved_home_;
};

TEST_F(CliConfigDefaultModel, TakesTheStoredTextOrNothing) {
    EXPECT_EQ(config_default_model(), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(home_ / ".tavik" / "config.toml"));
    write("default_model = \"\"\n");
    EXPECT_EQ(config_default_model(), std::nullopt);
    // Blanks are kept as they are; only a zero-length value counts as not set.
    write("default_model = \"  \"\n");
    EXPECT_EQ(config_default_model(), "  ");
    write("default_model = \"anthropic/claude\"\n");
    EXPECT_EQ(config_default_model(), "anthropic/claude");
    write("default_model = [unclosed\n");
    EXPECT_EQ(config_default_model(), std::nullopt);
}

}  // namespace
}  // namespace tavik::cli
