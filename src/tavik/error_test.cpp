/*
 * Checks how errors travel and read: propagation through TRY with a context added, the three
 * layouts of the report, the wording of system errors, and the errno kept beside the texts.
 */
#include "tavik/error.hpp"

#include <gtest/gtest.h>

namespace tavik {
namespace {

Result<int> parse_step(bool ok) {
    if (!ok) return fail("invalid digit found in string");
    return 7;
}

Result<int> outer_step(bool ok) {
    // On failure TRY returns from outer_step with the context attached, so the addition runs only
    // on success: 7 + 1 = 8.
    int v = TRY(with_context(parse_step(ok), "read port"));
    return v + 1;
}

TEST(Error, TryPropagatesAndContextChains) {
    EXPECT_EQ(outer_step(true).value(), 8);
    auto r = outer_step(false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "read port");
    EXPECT_EQ(r.error().root(), "invalid digit found in string");
    EXPECT_EQ(r.error().chain_text(), "read port: invalid digit found in string");
}

TEST(Error, ReportForms) {
    EXPECT_EQ(Error("plain").report(), "plain");
    EXPECT_EQ(Error("io").context("failed to create log dir /x").report(),
              "failed to create log dir /x\n\nCaused by:\n    io");
    // Two causes switch to the numbered layout, outermost cause first, and the second line of the
    // root text lines up under the first.
    EXPECT_EQ(Error("root\nsecond line").context("mid").context("top").report(),
              "top\n\nCaused by:\n    0: mid\n    1: root\n       second line");
}

TEST(Error, ErrnoWording) { EXPECT_EQ(Error::from_errno(ENOENT).message(), "No such file or directory (os error 2)"); }

TEST(Error, TheErrnoOutlivesContextTexts) {
    EXPECT_EQ(Error::from_errno(EACCES).context("write Path").context("set PATH").os_error(), EACCES);
    // A generic-category code takes the errno path too.
    EXPECT_EQ(Error::from_error_code(std::make_error_code(std::errc::read_only_file_system)).os_error(), EROFS);
    // The errno is never parsed out of the wording, so a text that merely looks like a system
    // error has none.
    EXPECT_EQ(Error("Permission denied (os error 13)").os_error(), 0);
}

}  // namespace
}  // namespace tavik
