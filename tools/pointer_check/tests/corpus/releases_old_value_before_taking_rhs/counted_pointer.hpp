#ifndef COUNTED_POINTER_HPP
#define COUNTED_POINTER_HPP

#include <iostream>

// Faulty: the assignment releases the old value before it takes the new one,
// which is unsafe when the right-hand side lives inside the old value.
template <typename T>
class counted_ptr {
public:
    counted_ptr(const T& value) : val(new T(value))  // NOLINT(google-explicit-constructor)
    {
        try {
            cnt = new int(1);
        } catch (...) {
            delete val;
            throw;
        }
    }
    counted_ptr(const counted_ptr& other) noexcept : val(other.val), cnt(other.cnt) { ++*cnt; }
    counted_ptr& operator=(const counted_ptr& other) noexcept
    {
        if (this == &other) {
            return *this;
        }
        if (--*cnt == 0) {
            delete val;
            delete cnt;
        }
        val = other.val;
        cnt = other.cnt;
        ++*cnt;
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
    int* cnt = nullptr;
};

#endif
