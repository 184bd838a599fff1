#ifndef COUNTED_POINTER_HPP
#define COUNTED_POINTER_HPP

#include <iostream>
#include <utility>

// A correct pointer whose assignment copies and swaps: the parameter is a
// copy of the right-hand side, swapped with this holder, and gives the old
// value back as it goes (silently: the release message is the destructor's
// alone, so the swap's copy says whether it was the last).
template <typename T>
class counted_ptr {
public:
    counted_ptr(const T& value)
        : val(new T(value)), cnt(new int(1)) {}  // NOLINT(google-explicit-constructor)
    counted_ptr(const counted_ptr& other) noexcept : val(other.val), cnt(other.cnt) { ++*cnt; }
    counted_ptr& operator=(counted_ptr other) noexcept
    {
        std::swap(val, other.val);
        std::swap(cnt, other.cnt);
        other.silent = true;
        return *this;
    }
    ~counted_ptr()
    {
        if (--*cnt == 0) {
            if (!silent) {
                std::cout << "Destructing counted pointer\n";
            }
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
    bool silent = false;
};

#endif
