#pragma once
// The log lines of a stretch of a test: every event of the program's targets at DEBUG and above,
// as the console writes them, taken from standard output. The usual INFO filter comes back after.

#include <gtest/gtest.h>

#include <string>

#include "tavik/log/pipeline.hpp"

namespace tavik::test_support {

class CapturedLog {
public:
    CapturedLog() {
        log::install({"tavik=debug", log::Console::Stdout, false, nullptr});
        ::testing::internal::CaptureStdout();
    }
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;
    ~CapturedLog() {
        if (!taken_) (void)take();
        log::install({"tavik=info", log::Console::Stderr, false, nullptr});
    }
    std::string take() {
        taken_ = true;
        return ::testing::internal::GetCapturedStdout();
    }

private:
    bool taken_ = false;
};

}  // namespace tavik::test_support
