/*
 * Checks the exact error texts for a library that does not exist and for symbols absent from one
 * that does, with the C maths library as the real one.
 */
#include "tavik/io/shared_library.hpp"

#include <gtest/gtest.h>

namespace tavik::io {
namespace {

TEST(SharedLibrary, MissingLibraryAndMissingSymbolsAreNamed) {
    auto none = SharedLibrary::open("libtavik-no-such-library.so.0");
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().message().starts_with("libtavik-no-such-library.so.0 could not be loaded: "))
        << none.error().message();

    auto lib = SharedLibrary::open("libm.so.6");
    ASSERT_TRUE(lib) << lib.error().message();
    double (*cosine)(double) = nullptr;
    lib->resolve(cosine, "cos");
    ASSERT_NE(cosine, nullptr);
    EXPECT_EQ(cosine(0.0), 1.0);
    // Asked before the failed lookups below, because misses add up in the object and are not
    // cleared.
    EXPECT_TRUE(lib->complete());

    void (*absent)() = nullptr;
    void (*also_absent)() = nullptr;
    lib->resolve(absent, "tavik_absent_one");
    lib->resolve(also_absent, "tavik_absent_two");
    EXPECT_EQ(absent, nullptr);
    auto done = lib->complete();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), "libm.so.6 lacks tavik_absent_one, tavik_absent_two");
}

}  // namespace
}  // namespace tavik::io
