/*
 * Routes the global operator new and delete forms through one pair of functions, allocate and
 * release, which keep the counts that the fault_injector functions read. The throwing forms of new
 * go through allocate_or_throw, which turns a null block into an exception, while the nothrow
 * forms hand the null back. fail_nth arms a failure by storing an allocation number, and
 * should_fail compares it with the running count on each request. The state is plain static
 * integers without locking, so it suits one thread at a time.
 */
#include "fault_injector.hpp"

#include <cstddef>
#include <cstdlib>
#include <new>
#if COUNTED_PTR_USE_ALIGNED_MALLOC
#include <malloc.h>
#endif

namespace {

// These have constant initial values, so they are ready before any static object's constructor
// allocates.
std::uint64_t allocation_count = 0;
std::uint64_t failing_allocation = 0;  // 0: none
std::int64_t live_count = 0;
fault_injector::Failure failure_kind = fault_injector::Failure::bad_alloc;

// Counts the allocation and tells whether it is the one armed to fail.
bool should_fail()
{
    ++allocation_count;
    if (failing_allocation != 0 && allocation_count == failing_allocation) {
        // Disarms itself, so one call of fail_nth fails one allocation and later ones go through.
        failing_allocation = 0;
        return true;
    }
    return false;
}

// Blocks aligned beyond what malloc gives: POSIX's call, or where there is
// none (Windows), the C runtime's, whose blocks go back to _aligned_free.
void* allocate_aligned(std::size_t size, std::size_t alignment)
{
#if COUNTED_PTR_USE_ALIGNED_MALLOC
    return _aligned_malloc(size, alignment);
#else
    void* block = nullptr;
    // posix_memalign reports failure by its return value, not through errno, and block is not to
    // be relied on then.
    return posix_memalign(&block, alignment, size) == 0 ? block : nullptr;
#endif
}

void free_aligned(void* block)
{
#if COUNTED_PTR_USE_ALIGNED_MALLOC
    _aligned_free(block);
#else
    std::free(block);  // NOLINT(cppcoreguidelines-no-malloc): this is the allocator
#endif
}

// The largest alignment malloc serves. allocate and release must split on the same limit, or a
// block could go back to the wrong function.
constexpr std::size_t plain = alignof(std::max_align_t);

void* allocate(std::size_t size, std::size_t alignment)
{
    if (should_fail()) {
        return nullptr;
    }
    // malloc(0) may return null, which would look like a failure, whereas operator new must give a
    // non-null pointer for size 0.
    if (size == 0) {
        size = 1;
    }
    void* block = nullptr;
    if (alignment <= plain) {
        block = std::malloc(size);  // NOLINT(cppcoreguidelines-no-malloc): this is the allocator
    } else {
        block = allocate_aligned(size, alignment);
    }
    if (block != nullptr) {
        ++live_count;
    }
    return block;
}

void* allocate_or_throw(std::size_t size, std::size_t alignment)
{
    void* block = allocate(size, alignment);
    if (block == nullptr) {
        if (failure_kind == fault_injector::Failure::non_standard) {
            throw fault_injector::NonStandardException{};
        }
        throw std::bad_alloc();
    }
    return block;
}

// Gives back a block that allocate(..., alignment) made.
void release(void* block, std::size_t alignment = plain) noexcept
{
    // Deleting null is legal and must not lower live_count.
    if (block == nullptr) {
        return;
    }
    --live_count;
    if (alignment <= plain) {
        std::free(block);  // NOLINT(cppcoreguidelines-no-malloc): this is the allocator
    } else {
        free_aligned(block);
    }
}

std::size_t alignment_of(std::align_val_t a)
{
    return static_cast<std::size_t>(a);
}

}  // namespace

namespace fault_injector {

void fail_nth(std::uint64_t n, Failure how)
{
    // Stored as an absolute number: with 40 allocations made, n = 1 stores 41, which should_fail
    // reaches on its next increment.
    failing_allocation = n == 0 ? 0 : allocation_count + n;
    failure_kind = how;
}

std::uint64_t allocations()
{
    return allocation_count;
}

std::int64_t live_blocks()
{
    return live_count;
}

}  // namespace fault_injector

// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name)
void* operator new(std::size_t size)
{
    return allocate_or_throw(size, plain);
}
void* operator new[](std::size_t size)
{
    return allocate_or_throw(size, plain);
}
void* operator new(std::size_t size, std::align_val_t a)
{
    return allocate_or_throw(size, alignment_of(a));
}
void* operator new[](std::size_t size, std::align_val_t a)
{
    return allocate_or_throw(size, alignment_of(a));
}
// Calls allocate directly: an exception leaving a noexcept function would end the program.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    return allocate(size, plain);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    return allocate(size, plain);
}
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept
{
    return allocate(size, alignment_of(a));
}
void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept
{
    return allocate(size, alignment_of(a));
}

void operator delete(void* block) noexcept
{
    release(block);
}
void operator delete[](void* block) noexcept
{
    release(block);
}
void operator delete(void* block, std::size_t) noexcept
{
    release(block);
}
void operator delete[](void* block, std::size_t) noexcept
{
    release(block);
}
// The alignment must match the one given to new, since release picks the freeing function from it.
void operator delete(void* block, std::align_val_t a) noexcept
{
    release(block, alignment_of(a));
}
void operator delete[](void* block, std::align_val_t a) noexcept
{
    release(block, alignment_of(a));
}
void operator delete(void* block, std::size_t, std::align_val_t a) noexcept
{
    release(block, alignment_of(a));
}
void operator delete[](void* block, std::size_t, std::align_val_t a) noexcept
{
    release(block, alignment_of(a));
}
// The nothrow forms of delete run when a constructor throws inside a nothrow new expression.
void operator delete(void* block, const std::nothrow_t&) noexcept
{
    release(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept
{
    release(block);
}
void operator delete(void* block, std::align_val_t a, const std::nothrow_t&) noexcept
{
    release(block, alignment_of(a));
}
void operator delete[](void* block, std::align_val_t a, const std::nothrow_t&) noexcept
{
    release(block, alignment_of(a));
}
// NOLINTEND(readability-inconsistent-declaration-parameter-name)
