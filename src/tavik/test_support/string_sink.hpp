#pragma once
// A log sink that appends every written line to a string of the test's own.

#include <string>
#include <string_view>

#include "tavik/log/file_writer.hpp"

namespace tavik::test_support {

class StringSink : public log::LineSink {
public:
    explicit StringSink(std::string* out) : out_(out) {}
    void write(std::string_view data) override { out_->append(data); }

private:
    std::string* out_;
};

}  // namespace tavik::test_support
