// Compiled by ctest, never linked: a dropped Result must not build, a dropped one that says
// so with `(void)` must.
#include "tavik/error.hpp"

tavik::Result<void> write_it();

void caller() {
#ifdef SAYS_SO
    (void)write_it();  // the caller has nothing to do on failure
#else
    write_it();
#endif
}
