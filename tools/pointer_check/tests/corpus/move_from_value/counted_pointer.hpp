/*
 * Both value constructors build a heap value with a count of one, and from there on copies share
 * the two blocks. Assignment takes the new pair before it gives up the old one, and the holder
 * that reaches zero deletes both.
 */
#ifndef COUNTED_POINTER_HPP
#define COUNTED_POINTER_HPP

#include <iostream>
#include <memory>
#include <utility>

// A correct pointer that also builds its value from an rvalue, by moving it.
template <typename T>
class counted_ptr {
public:
    counted_ptr(const T& value)  // NOLINT(google-explicit-constructor)
    {
        // The count is owned locally while the value is built, so a throwing T constructor frees
        // it; release cannot throw.
        std::unique_ptr<int> count(new int(1));
        val = new T(value);
        cnt = count.release();
    }
    counted_ptr(T&& value)  // NOLINT(google-explicit-constructor)
    {
        // Allocating the count first means that a failure here leaves the caller's value not yet
        // moved from.
        std::unique_ptr<int> count(new int(1));
        val = new T(std::move(value));
        cnt = count.release();
    }
    counted_ptr(const counted_ptr& other) noexcept : val(other.val), cnt(other.cnt) { ++*cnt; }
    counted_ptr& operator=(const counted_ptr& other) noexcept
    {
        T* old_val = val;
        int* old_cnt = cnt;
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
            delete cnt;
        }
    }
    T operator*() const { return *val; }
    T* operator->() const noexcept { return val; }
    int count() const noexcept { return *cnt; }

private:
    T* val = nullptr;
    int* cnt = nullptr;
};

#endif
