#pragma once
// The limit on open descriptors. A daemon that serves many streams at once needs more than the
// usual soft limit of 1024, and the hard limit is what the system lets it take.

#include <cstdint>

#include "tavik/error.hpp"

namespace tavik::proc {

struct DescriptorLimit {
    std::uint64_t before;  // the soft limit found
    std::uint64_t now;     // the soft limit from here on: the hard one
};

// Raises the soft limit to the hard one.
Result<DescriptorLimit> raise_descriptor_limit();

}  // namespace tavik::proc
