#pragma once
// A fresh application state for a unit test (over the test's private HOME, which must be in place
// first). Called under ASSERT_NO_FATAL_FAILURE, so a state that cannot be made stops the test.

#include <gtest/gtest.h>

#include <memory>

#include "tavik/state/app_state.hpp"

namespace tavik::test_support {

inline void make_app_state(std::shared_ptr<state::AppState>& out) {
    auto st = state::AppState::create();
    ASSERT_TRUE(st) << st.error().report();
    out = *st;
}

}  // namespace tavik::test_support
