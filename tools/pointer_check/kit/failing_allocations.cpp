// Allocations that fail on request: see failing_allocations.hpp. Every
// block comes from the C library's allocator (glibc's __libc_* functions)
// and goes back to it, whichever function asked for it, so blocks may be
// freed by any of the replaced functions. Everything here but the two
// functions of the header and the replaced functions themselves has
// internal linkage.

#include "failing_allocations.hpp"

#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

// NOLINTBEGIN(bugprone-reserved-identifier,cppcoreguidelines-no-malloc): the C library's own names
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void* __libc_valloc(std::size_t size);
void* __libc_pvalloc(std::size_t size);
void __libc_free(void* block);
// Where the linker put the executable's first byte and the end of its code.
extern const char __executable_start[];
extern const char etext[];
}
// NOLINTEND(bugprone-reserved-identifier,cppcoreguidelines-no-malloc)

namespace {

std::uint64_t asked = 0;    // allocations that the program's own code asked for
std::uint64_t failing = 0;  // the one of them that fails; 0: none
bool failed = false;        // the one armed has failed

bool from_program(const void* caller) noexcept
{
    const auto at = reinterpret_cast<std::uintptr_t>(caller);
    return at >= reinterpret_cast<std::uintptr_t>(__executable_start) &&
           at < reinterpret_cast<std::uintptr_t>(etext);
}

// Counts an allocation asked for by the code at `caller`, and tells whether
// it is the one that fails.
bool fails(const void* caller) noexcept
{
    if (!from_program(caller)) {
        return false;
    }
    ++asked;
    if (failing != 0 && asked == failing) {
        failing = 0;
        failed = true;
        return true;
    }
    return false;
}

constexpr std::size_t plain = alignof(std::max_align_t);

bool power_of_two(std::size_t n) noexcept
{
    return n != 0 && (n & (n - 1)) == 0;
}

void* take(std::size_t size, std::size_t alignment) noexcept
{
    if (size == 0) {
        size = 1;
    }
    return alignment <= plain ? __libc_malloc(size) : __libc_memalign(alignment, size);
}

// operator new's way: a failure asked for throws at once; one of the
// machine's goes through the new handler, as the library's does.
void* take_or_throw(std::size_t size, std::size_t alignment, const void* caller)
{
    if (fails(caller)) {
        throw std::bad_alloc();
    }
    for (;;) {
        if (void* block = take(size, alignment)) {
            return block;
        }
        const std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) {
            throw std::bad_alloc();
        }
        handler();
    }
}

void* take_or_null(std::size_t size, std::size_t alignment, const void* caller) noexcept
{
    if (fails(caller)) {
        return nullptr;
    }
    try {
        for (;;) {
            if (void* block = take(size, alignment)) {
                return block;
            }
            const std::new_handler handler = std::get_new_handler();
            if (handler == nullptr) {
                return nullptr;
            }
            handler();
        }
    } catch (...) {
        return nullptr;
    }
}

std::size_t alignment_of(std::align_val_t a) noexcept
{
    return static_cast<std::size_t>(a);
}

// Reads the arming of the whole run from descriptor 3 and closes it:
// "fail N" or "none", a line end after it or not. Runs before the program's
// static initializers (priority 101 comes before every default one), so it
// allocates nothing.
__attribute__((constructor(101))) void arm_from_descriptor_3()
{
    constexpr int descriptor = 3;
    struct stat what {};
    if (fstat(descriptor, &what) != 0 || !(S_ISREG(what.st_mode) || S_ISFIFO(what.st_mode))) {
        return;  // not given one: not armed
    }
    char text[32] = {};
    std::size_t length = 0;
    while (length < sizeof text) {
        const ssize_t got = read(descriptor, text + length, sizeof text - length);
        if (got > 0) {
            length += static_cast<std::size_t>(got);
        } else if (got == 0 || errno != EINTR) {
            break;
        }
    }
    close(descriptor);
    if (length > 0 && text[length - 1] == '\n') {
        --length;
    }
    constexpr char none[] = "none";
    constexpr char fail[] = "fail ";
    const auto starts = [&](const char* word, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            if (i >= length || text[i] != word[i]) {
                return false;
            }
        }
        return true;
    };
    if (length == sizeof none - 1 && starts(none, length)) {
        return;
    }
    std::uint64_t n = 0;
    bool number = length > sizeof fail - 1 && starts(fail, sizeof fail - 1);
    for (std::size_t i = sizeof fail - 1; number && i < length; ++i) {
        number = text[i] >= '0' && text[i] <= '9' && n < UINT64_MAX / 10;
        n = n * 10 + static_cast<std::uint64_t>(text[i] - '0');
    }
    if (!number || n == 0) {
        constexpr char message[] = "failing allocations: descriptor 3 says neither \"fail N\" nor \"none\"\n";
        static_cast<void>(write(STDERR_FILENO, message, sizeof message - 1));
        _exit(125);
    }
    failing = n;
}

}  // namespace

namespace failing_allocations {

void fail_from_now(std::uint64_t k) noexcept
{
    failing = k == 0 ? 0 : asked + k;
    failed = false;
}

bool disarm() noexcept
{
    failing = 0;
    return failed;
}

}  // namespace failing_allocations

// Each replaced function is called by the code it counts for: its return
// address tells whose code asked, so none of them may be inlined.
#define CALLER __builtin_return_address(0)
#define NOT_INLINED __attribute__((noinline))

// NOLINTBEGIN(cppcoreguidelines-no-malloc,readability-inconsistent-declaration-parameter-name)
NOT_INLINED void* operator new(std::size_t size)
{
    return take_or_throw(size, plain, CALLER);
}
NOT_INLINED void* operator new[](std::size_t size)
{
    return take_or_throw(size, plain, CALLER);
}
NOT_INLINED void* operator new(std::size_t size, std::align_val_t a)
{
    return take_or_throw(size, alignment_of(a), CALLER);
}
NOT_INLINED void* operator new[](std::size_t size, std::align_val_t a)
{
    return take_or_throw(size, alignment_of(a), CALLER);
}
NOT_INLINED void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    return take_or_null(size, plain, CALLER);
}
NOT_INLINED void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    return take_or_null(size, plain, CALLER);
}
NOT_INLINED void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept
{
    return take_or_null(size, alignment_of(a), CALLER);
}
NOT_INLINED void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept
{
    return take_or_null(size, alignment_of(a), CALLER);
}

void operator delete(void* block) noexcept
{
    __libc_free(block);
}
void operator delete[](void* block) noexcept
{
    __libc_free(block);
}
void operator delete(void* block, std::size_t) noexcept
{
    __libc_free(block);
}
void operator delete[](void* block, std::size_t) noexcept
{
    __libc_free(block);
}
void operator delete(void* block, std::align_val_t) noexcept
{
    __libc_free(block);
}
void operator delete[](void* block, std::align_val_t) noexcept
{
    __libc_free(block);
}
void operator delete(void* block, std::size_t, std::align_val_t) noexcept
{
    __libc_free(block);
}
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept
{
    __libc_free(block);
}
void operator delete(void* block, const std::nothrow_t&) noexcept
{
    __libc_free(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept
{
    __libc_free(block);
}
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept
{
    __libc_free(block);
}
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept
{
    __libc_free(block);
}

extern "C" {

NOT_INLINED void* malloc(std::size_t size) noexcept
{
    if (fails(CALLER)) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_malloc(size);
}

NOT_INLINED void* calloc(std::size_t count, std::size_t size) noexcept
{
    if (fails(CALLER)) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_calloc(count, size);
}

// A reallocation that gives a block is an allocation; realloc(block, 0)
// frees the block.
NOT_INLINED void* realloc(void* block, std::size_t size) noexcept
{
    if ((block == nullptr || size != 0) && fails(CALLER)) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_realloc(block, size);
}

NOT_INLINED void* reallocarray(void* block, std::size_t count, std::size_t size) noexcept
{
    if (size != 0 && count > SIZE_MAX / size) {
        errno = ENOMEM;
        return nullptr;
    }
    if ((block == nullptr || count * size != 0) && fails(CALLER)) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_realloc(block, count * size);
}

void free(void* block) noexcept
{
    __libc_free(block);
}

NOT_INLINED void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept
{
    if (!power_of_two(alignment)) {
        errno = EINVAL;
        return nullptr;
    }
    if (fails(CALLER)) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_memalign(alignment, size);
}

NOT_INLINED int posix_memalign(void** block, std::size_t alignment, std::size_t size) noexcept
{
    if (alignment % sizeof(void*) != 0 || !power_of_two(alignment / sizeof(void*))) {
        return EINVAL;
    }
    if (fails(CALLER)) {
        return ENOMEM;
    }
    void* taken = __libc_memalign(alignment, size);
    if (taken == nullptr) {
        return ENOMEM;
    }
    *block = taken;
    return 0;
}

NOT_INLINED void* memalign(std::size_t alignment, std::size_t size) noexcept
{
    if (fails(CALLER)) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_memalign(alignment, size);
}

NOT_INLINED void* valloc(std::size_t size) noexcept
{
    if (fails(CALLER)) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_valloc(size);
}

NOT_INLINED void* pvalloc(std::size_t size) noexcept
{
    if (fails(CALLER)) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_pvalloc(size);
}

}  // extern "C"
// NOLINTEND(cppcoreguidelines-no-malloc,readability-inconsistent-declaration-parameter-name)
