/*
 * A holder either shares a value and its count or has both pointers null. Every release goes
 * through drop, which lowers the count, deletes at zero and leaves the holder null. Its flag lets
 * the destructor announce the last release while assignment stays silent.
 */
#ifndef COUNTED_POINTER_HPP
#define COUNTED_POINTER_HPP

#include <iostream>

// A correct pointer with an empty state (a default constructor) and a long
// count.
template <typename T>
class counted_ptr {
public:
    counted_ptr() = default;
    counted_ptr(const T& value) : p(new T(value))  // NOLINT(google-explicit-constructor)
    {
        try {
            n = new long(1);
        } catch (...) {
            delete p;
            throw;
        }
    }
    counted_ptr(const counted_ptr& other) noexcept : p(other.p), n(other.n)
    {
        if (n != nullptr) {
            ++*n;
        }
    }
    counted_ptr& operator=(const counted_ptr& other) noexcept
    {
        // Without this return, self-assignment would read its own pointers after drop had nulled
        // them.
        if (this == &other) {
            return *this;
        }
        // The extra holder keeps the old value alive while the members change: a sole holder's
        // count goes 1, 2, 1, then 0 at old.drop.
        counted_ptr old(*this);
        drop(false);
        p = other.p;
        n = other.n;
        if (n != nullptr) {
            ++*n;
        }
        old.drop(false);
        return *this;
    }
    ~counted_ptr() { drop(true); }
    T operator*() const { return *p; }
    T* operator->() const noexcept { return p; }
    long count() const noexcept { return n == nullptr ? 0 : *n; }

private:
    void drop(bool announce) noexcept
    {
        if (n != nullptr && --*n == 0) {
            if (announce) {
                std::cout << "Destructing counted pointer\n";
            }
            delete p;
            delete n;
        }
        p = nullptr;
        n = nullptr;
    }

    T* p = nullptr;
    long* n = nullptr;
};

#endif
