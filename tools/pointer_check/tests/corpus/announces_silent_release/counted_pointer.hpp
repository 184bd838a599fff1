#ifndef COUNTED_POINTER_HPP
#define COUNTED_POINTER_HPP

#include <iostream>
#include <memory>
#include <utility>

// Faulty: a copy-and-swap assignment, which announces the release of the
// last reference, which must be silent.
template <typename T>
class counted_ptr {
public:
    counted_ptr(const T& arg)  // NOLINT(google-explicit-constructor)
    {
        std::unique_ptr<T> copy(new T(arg));
        cnt = new int(1);
        val = copy.release();
    }
    counted_ptr(const counted_ptr& arg) noexcept : val(arg.val), cnt(arg.cnt) { ++*cnt; }
    ~counted_ptr()
    {
        if (--*cnt == 0) {
            std::cout << "Destructing counted pointer\n";
            delete val;
            delete cnt;
        }
    }

    // Copy and swap: the copy takes rhs's value before the old one goes,
    // and the old one is released by the copy's destructor, which is the
    // fault: the destructor announces the release, and so the assignment
    // announces it too.
    counted_ptr& operator=(const counted_ptr& rhs) noexcept
    {
        counted_ptr copy(rhs);
        std::swap(val, copy.val);
        std::swap(cnt, copy.cnt);
        return *this;
    }

    T operator*() const { return *val; }
    T* operator->() const noexcept { return val; }
    int count() const noexcept { return *cnt; }

private:
    T* val = nullptr;
    int* cnt = nullptr;
};

#endif
