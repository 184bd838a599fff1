#ifndef TESTS_SUPPORT_FAULT_INJECTOR_HPP
#define TESTS_SUPPORT_FAULT_INJECTOR_HPP

#include <cstdint>

// Linking fault_injector.cpp replaces every form of the global operator new
// and operator delete. The replacements count allocations and the blocks
// still live, and can be armed to make one chosen allocation throw
// std::bad_alloc, as a machine out of memory would. Single-threaded use.
namespace fault_injector {

// What an armed allocation throws: what a machine out of memory gives, or
// an exception of no standard type.
enum class Failure { bad_alloc, non_standard };
struct NonStandardException {};

// The n-th allocation from now on throws (1: the next one). 0 disarms.
// Allocations that a nothrow form makes count, and fail by returning null.
void fail_nth(std::uint64_t n, Failure how = Failure::bad_alloc);

// Allocations made so far by this process, failed ones included.
std::uint64_t allocations();

// Blocks allocated and not yet freed.
std::int64_t live_blocks();

}  // namespace fault_injector

#endif
