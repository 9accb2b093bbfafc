/*
 * Checks the rule of choose_chat_render_mode with fixed inputs, so neither the environment nor the
 * real terminal matters, and the two mode names.
 */
#include "tavik/chat_client/render_mode.hpp"

#include <gtest/gtest.h>

namespace tavik::chat_client {
namespace {

TEST(ChatRenderMode, ChoiceAndNames) {
    EXPECT_EQ(choose_chat_render_mode(false, std::nullopt, true), ChatRenderMode::MarkdownInline);
    EXPECT_EQ(choose_chat_render_mode(false, "", true), ChatRenderMode::MarkdownInline);
    // From here on one condition fails at a time, and each alone gives PlainText.
    EXPECT_EQ(choose_chat_render_mode(false, "1", true), ChatRenderMode::PlainText);
    EXPECT_EQ(choose_chat_render_mode(true, std::nullopt, true), ChatRenderMode::PlainText);
    EXPECT_EQ(choose_chat_render_mode(false, std::nullopt, false), ChatRenderMode::PlainText);
    EXPECT_EQ(chat_render_mode_name(ChatRenderMode::PlainText), "PlainText");
    EXPECT_EQ(chat_render_mode_name(ChatRenderMode::MarkdownInline), "MarkdownInline");
}

}  // namespace
}  // namespace tavik::chat_client
