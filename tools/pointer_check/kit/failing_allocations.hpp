#ifndef COUNTED_PTR_CHECK_FAILING_ALLOCATIONS_HPP
#define COUNTED_PTR_CHECK_FAILING_ALLOCATIONS_HPP

#include <cstdint>

// Linking failing_allocations.cpp replaces operator new and operator delete
// in all their forms and the C allocation functions (malloc, calloc,
// realloc, reallocarray, free, aligned_alloc, posix_memalign, memalign,
// valloc, pvalloc), which hand their blocks to the C library's own
// allocator. One chosen allocation can be made to fail, as on a machine out
// of memory: operator new throws std::bad_alloc, its nothrow forms and the
// C functions give null (ENOMEM).
//
// Only what the program's own code asks for is counted and can fail: a call
// made from the executable's own code (the header under check, the program,
// the templates instantiated in it). The C and C++ libraries' allocations
// for themselves (stdio buffers, exception objects, locale data) are
// neither counted nor failed, nor are those made inside a library function
// that allocates (strdup, std::string's own members, a pool resource's
// chunks); but one that passes the request on as its last act (a tail call:
// std::pmr::new_delete_resource's allocate) is taken for its caller.
//
// A whole run is armed from descriptor 3, read before any static
// initializer of the program runs and then closed: "fail N" (the program's
// N-th allocation fails) or "none". A program started without a descriptor
// 3 is not armed; one whose descriptor 3 says anything else stops at once
// with status 125. Single-threaded use.
namespace failing_allocations {

// The k-th allocation from now on (1: the next one) fails, and only that one.
void fail_from_now(std::uint64_t k) noexcept;

// No allocation fails from now on; tells whether the one armed has failed.
bool disarm() noexcept;

}  // namespace failing_allocations

#endif
