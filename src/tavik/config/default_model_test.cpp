/*
 * Runs config_default_model() against a temporary home: the fixture points HOME there and restores
 * the environment afterwards, while the test rewrites config.toml between calls and expects each
 * call to see the new text.
 */
#include "tavik/config/default_model.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace tavik::config {
namespace {

class ConfigDefaultModel : public testing::Test {
protected:
    void SetUp() override {
        const char* h = std::getenv("HOME");
        if (h) saved_home_ = h;
        // The process id keeps test processes running at the same time out of each other's folder.
        home_ = std::filesystem::temp_directory_path() / ("tavik-config-test-" + std::to_string(::getpid()));
        std::filesystem::create_directories(home_ / ".tavik");
        ::setenv("HOME", home_.c_str(), 1);
    }
    void TearDown() override {
        if (saved_home_)
            ::setenv("HOME", saved_home_->c_str(), 1);
        else
            ::unsetenv("HOME");
        std::filesystem::remove_all(home_);
    }
    void write(std::string_view text) { std::ofstream(home_ / ".tavik" / "config.toml") << text; }

    std::filesystem::path home_;
    // Empty when HOME was not set, in which case TearDown unsets it again.
    std::optional<std::string> saved_home_;
};

TEST_F(ConfigDefaultModel, TakesTheStoredTextOrNothing) {
    EXPECT_EQ(config_default_model(), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(home_ / ".tavik" / "config.toml"));
    write("default_model = \"\"\n");
    EXPECT_EQ(config_default_model(), std::nullopt);
    // Only a zero-length value counts as unset; blanks come back untrimmed.
    write("default_model = \"  \"\n");
    EXPECT_EQ(config_default_model(), "  ");
    write("default_model = \"anthropic/claude\"\n");
    EXPECT_EQ(config_default_model(), "anthropic/claude");
    write("default_model = [unclosed\n");
    EXPECT_EQ(config_default_model(), std::nullopt);
}

}  // namespace
}  // namespace tavik::config
