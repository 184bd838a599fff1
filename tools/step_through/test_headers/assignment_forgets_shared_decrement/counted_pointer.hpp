#ifndef COUNTED_POINTER_HPP
#define COUNTED_POINTER_HPP

#include <iostream>

// A faulty pointer: its assignment releases the old value when it was the
// last holder, but forgets to lower the old count when other holders share
// it, so that value keeps a count one too high.
template <typename T>
class counted_ptr {
public:
    counted_ptr(const T& value)
        : val(new T(value)), cnt(new int(1)) {}  // NOLINT(google-explicit-constructor)
    counted_ptr(const counted_ptr& other) noexcept : val(other.val), cnt(other.cnt) { ++*cnt; }
    counted_ptr& operator=(const counted_ptr& other) noexcept
    {
        ++*other.cnt;
        if (*cnt == 1) {
            delete val;
            delete cnt;
        }
        val = other.val;
        cnt = other.cnt;
        return *this;
    }
    ~counted_ptr()
    {
        if (--*cnt == 0) {
            std::cout << "Destructing counted pointer\n";
            delete val;
            delete cnt;
        }
    }
    T operator*() const { return *val; }
    T* operator->() const noexcept { return val; }
    int count() const noexcept { return *cnt; }

private:
    T* val;
    int* cnt;
};

#endif
