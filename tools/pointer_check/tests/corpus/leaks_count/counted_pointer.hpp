/*
 * Copies share a heap value and its count through two raw pointers. The count starts at one, and
 * whoever brings it to zero deletes the value, silently in assignment and with a message in the
 * destructor.
 */
#ifndef COUNTED_POINTER_HPP
#define COUNTED_POINTER_HPP

#include <iostream>

// Faulty: the last holder deletes the value but not the count.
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
        T* old_val = val;
        int* old_cnt = cnt;
        // Raised before the old count is lowered, so self-assignment needs no check: a sole holder
        // goes 1, 2, 1 and nothing is deleted.
        ++*other.cnt;
        val = other.val;
        cnt = other.cnt;
        if (--*old_cnt == 0) {
            delete old_val;
            delete old_cnt;
        }
        return *this;
    }
    ~counted_ptr()
    {
        if (--*cnt == 0) {
            std::cout << "Destructing counted pointer\n";
            delete val;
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
