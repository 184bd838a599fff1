/*
 * Looks up the demonstration's path in the environment, or ends the process.
 */
#include "demo_under_check.hpp"

#include <cstdio>
#include <cstdlib>

namespace pointer_check {

const char* demo_under_check()
{
    const char* path = std::getenv("COUNTED_PTR_CHECK_DEMO");
    if (path == nullptr || *path == '\0') {
        std::fputs("COUNTED_PTR_CHECK_DEMO names no demonstration to test\n", stderr);
        std::exit(2);
    }
    // Points into the environment's own storage: callers must not free it.
    return path;
}

}  // namespace pointer_check
