// Arms the fault injector for a whole run of a program, from the
// environment, and reports at exit:
//   FAULT_FAIL_AT=N   the program's N-th allocation throws std::bad_alloc
//   FAULT_THROW=other it throws an exception of no standard type instead
//   FAULT_REPORT=PATH receives "allocations A live B\n" at exit: the
//                     allocations the program made and the blocks it left
// Counting starts when this file's static object is made, before main.

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fault_injector.hpp"

namespace {

class ArmedFromEnvironment {
public:
    ArmedFromEnvironment()
        : first_(fault_injector::allocations()), live_at_start_(fault_injector::live_blocks())
    {
        if (const char* n = std::getenv("FAULT_FAIL_AT")) {
            const char* how = std::getenv("FAULT_THROW");
            fault_injector::fail_nth(std::strtoull(n, nullptr, 10),
                                     how != nullptr && std::strcmp(how, "other") == 0
                                         ? fault_injector::Failure::non_standard
                                         : fault_injector::Failure::bad_alloc);
        }
    }
    ArmedFromEnvironment(const ArmedFromEnvironment&) = delete;
    ArmedFromEnvironment& operator=(const ArmedFromEnvironment&) = delete;
    ArmedFromEnvironment(ArmedFromEnvironment&&) = delete;
    ArmedFromEnvironment& operator=(ArmedFromEnvironment&&) = delete;

    ~ArmedFromEnvironment()
    {
        const char* path = std::getenv("FAULT_REPORT");
        if (path == nullptr) {
            return;
        }
        if (std::FILE* report = std::fopen(path, "w")) {
            std::fprintf(report, "allocations %llu live %lld\n",
                         static_cast<unsigned long long>(fault_injector::allocations() - first_),
                         static_cast<long long>(fault_injector::live_blocks() - live_at_start_));
            std::fclose(report);
        }
    }

private:
    std::uint64_t first_;
    std::int64_t live_at_start_;
};

const ArmedFromEnvironment armed;

}  // namespace
