#ifndef COUNTED_POINTER_HPP
#define COUNTED_POINTER_HPP

#include <iostream>

// Faulty: the class definition misses its closing semicolon.
//
// counted_ptr<T>: shared ownership of one value through a plain use count.
//
// Every counted_ptr made from a value owns a fresh copy of it on the free
// store, never the caller's object, together with a use count, also on the
// free store. Copies share both and raise the count; destroying or
// reassigning a holder lowers it, and the holder that brings it to zero
// deletes the value and the count. A holder always has a value: there is no
// null state, so no default constructor.
//
// There are no move operations either: wherever a counted_ptr is handed on
// (a temporary put into a container, the elements a container relocates),
// the copy constructor runs and the source's later destruction gives the
// reference back, which is what the demonstration's trace shows.
//
// The count is a plain int: not for holders that share a value across
// threads.
template <typename T>
class counted_ptr {
public:
    // Owns a copy of arg. If T's copy constructor throws, or storage for
    // the value or the count cannot be had, nothing is left behind.
    // cppcheck-suppress noExplicitConstructor ; made implicitly from a value by design
    counted_ptr(const T& arg)  // NOLINT(google-explicit-constructor)
        : val(new T(arg)), cnt(nullptr)
    {
        try {
            cnt = new int(1);
        } catch (...) {
            delete val;
            throw;
        }
    }

    // Shares arg's value.
    // cppcheck-suppress copyCtorPointerCopying ; sharing the value is the point of a copy
    counted_ptr(const counted_ptr& arg) noexcept : val(arg.val), cnt(arg.cnt) { ++*cnt; }

    // Gives up this holder's value, silently even when it was the last
    // holder, and shares rhs's value instead. rhs's value is taken before
    // the old one is released, and this holder already shares it while the
    // old value is destroyed: rhs may live inside that value, and its
    // destructor may use this very holder.
    counted_ptr& operator=(const counted_ptr& rhs) noexcept
    {
        if (this == &rhs) {
            return *this;
        }
        T* const old_val = val;
        int* const old_cnt = cnt;
        val = rhs.val;
        cnt = rhs.cnt;
        ++*cnt;
        --*old_cnt;
        if (*old_cnt == 0) {
            delete old_val;
            delete old_cnt;
        }
        return *this;
    }

    // A copy of the value, not a reference to it: each dereference copies.
    T operator*() const { return *val; }
    // The shared value itself; the caller must not delete it.
    T* operator->() const noexcept { return val; }

#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic push
// g++ 12 -O2 flags the count read after a co-holder died as a use after free: only the last deletes it.
#pragma GCC diagnostic ignored "-Wuse-after-free"
#endif
    // How many holders share the value.
    int count() const noexcept
    {
        return *cnt;
    }

    // The last holder announces the release, then deletes value and count.
    ~counted_ptr()
    {
        --*cnt;
        if (*cnt == 0) {
            std::cout << "Destructing counted pointer\n";
            delete val;
            delete cnt;
        }
    }
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic pop
#endif

private:
    T* val;
    int* cnt;
}

#endif
