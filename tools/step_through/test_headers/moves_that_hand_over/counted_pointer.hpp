#ifndef COUNTED_POINTER_HPP
#define COUNTED_POINTER_HPP

#include <iostream>
#include <utility>

// A correct pointer with move operations that hand the value over: a holder
// moved from is left empty (no value, no count), and only its destructor
// and assignment may meet it again.
template <typename T>
class counted_ptr {
public:
    counted_ptr(const T& value)
        : val(new T(value)), cnt(new int(1)) {}  // NOLINT(google-explicit-constructor)
    counted_ptr(const counted_ptr& other) noexcept : val(other.val), cnt(other.cnt) { ++*cnt; }
    counted_ptr(counted_ptr&& other) noexcept : val(other.val), cnt(other.cnt)
    {
        other.val = nullptr;
        other.cnt = nullptr;
    }
    counted_ptr& operator=(const counted_ptr& other) noexcept
    {
        counted_ptr taken(other);
        std::swap(val, taken.val);
        std::swap(cnt, taken.cnt);
        taken.release_silently();
        return *this;
    }
    counted_ptr& operator=(counted_ptr&& other) noexcept
    {
        if (this != &other) {
            release_silently();
            val = std::exchange(other.val, nullptr);
            cnt = std::exchange(other.cnt, nullptr);
        }
        return *this;
    }
    ~counted_ptr()
    {
        if (cnt != nullptr && --*cnt == 0) {
            std::cout << "Destructing counted pointer\n";
            delete val;
            delete cnt;
        }
    }
    T operator*() const { return *val; }
    T* operator->() const noexcept { return val; }
    int count() const noexcept { return *cnt; }

private:
    void release_silently() noexcept
    {
        if (cnt != nullptr && --*cnt == 0) {
            delete val;
            delete cnt;
        }
        val = nullptr;
        cnt = nullptr;
    }
    T* val;
    int* cnt;
};

#endif
