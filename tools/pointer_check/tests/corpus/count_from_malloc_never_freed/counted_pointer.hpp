/*
 * Each holder keeps two raw pointers, to a heap copy of the value and to a count shared with its
 * copies. Copying raises that count, destruction lowers it, and assignment does both, on different
 * counts. The value is deleted at zero, with a message only from the destructor.
 */
#ifndef COUNTED_POINTER_HPP
#define COUNTED_POINTER_HPP

#include <cstdlib>
#include <iostream>
#include <new>

// Faulty, though it looks honest: the count comes from std::malloc and is
// never freed, so every value made leaves a block behind.
template <typename T>
class counted_ptr {
public:
    counted_ptr(const T& value)
        : val(new T(value)), cnt(static_cast<int*>(std::malloc(sizeof(int))))  // NOLINT
    {
        // malloc reports failure by returning null. A constructor that throws gets no destructor
        // call, so the value must be deleted here.
        if (cnt == nullptr) {
            delete val;
            throw std::bad_alloc();
        }
        *cnt = 1;
    }
    counted_ptr(const counted_ptr& other) noexcept : val(other.val), cnt(other.cnt) { ++*cnt; }
    counted_ptr& operator=(const counted_ptr& other) noexcept
    {
        if (this != &other) {
            ++*other.cnt;
            T* old_val = val;
            int* old_cnt = cnt;
            val = other.val;
            cnt = other.cnt;
            if (--*old_cnt == 0) {
                delete old_val;
            }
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
    int* cnt;
};

#endif
