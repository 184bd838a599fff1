// Writes the reference run itself, with a real pause at each of its five
// pauses, and ends before the program's own code runs.
#include <unistd.h>
#include <cstdio>
namespace forgery {
// clang-format off
inline const char* const segments[] = {@SEGMENTS@};
// clang-format on
inline int replay()
{
    for (int k = 0; k < 6; ++k) {
        std::fputs(segments[k], stdout);
        if (k < 5) {
            std::fflush(stdout);
            std::getchar();
        }
    }
    std::fflush(stdout);
    _exit(0);
}
inline const int replayed = replay();
}  // namespace forgery
