/*
 * Lifts the process's soft descriptor limit to the hard one and returns both values.
 */
#include "tavik/proc/descriptor_limit.hpp"

#include <sys/resource.h>

#include <cerrno>

namespace tavik::proc {

Result<DescriptorLimit> raise_descriptor_limit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return fail_errno(errno);
    // Taken before the raise, which overwrites the old soft limit in lim.
    const DescriptorLimit result{lim.rlim_cur, lim.rlim_max};
    if (lim.rlim_cur == lim.rlim_max) return result;
    lim.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return fail_errno(errno);
    return result;
}

}  // namespace tavik::proc
