#ifndef COUNTED_POINTER_HPP
#define COUNTED_POINTER_HPP

#include <concepts>
#include <iostream>
#include <memory>
#include <utility>

// A correct pointer written as in C++20: a concept on the value, the value
// and its count in two blocks, each owned by a unique_ptr until both are
// made, and std::exchange in the assignment. Compiles as C++20 only.
template <std::copy_constructible T>
class counted_ptr {
public:
    counted_ptr(const T& value)  // NOLINT(google-explicit-constructor)
    {
        auto v = std::make_unique<T>(value);
        auto c = std::make_unique<int>(1);
        val_ = v.release();
        cnt_ = c.release();
    }
    counted_ptr(const counted_ptr& other) noexcept : val_(other.val_), cnt_(other.cnt_) { ++*cnt_; }
    counted_ptr& operator=(const counted_ptr& other) noexcept
    {
        if (this != &other) {
            ++*other.cnt_;
            T* old_val = std::exchange(val_, other.val_);
            int* old_cnt = std::exchange(cnt_, other.cnt_);
            if (--*old_cnt == 0) {
                delete old_val;
                delete old_cnt;
            }
        }
        return *this;
    }
    ~counted_ptr()
    {
        if (--*cnt_ == 0) {
            std::cout << "Destructing counted pointer\n";
            delete val_;
            delete cnt_;
        }
    }
    T operator*() const requires std::copy_constructible<T> { return *val_; }
    T* operator->() const noexcept { return val_; }
    [[nodiscard]] int count() const noexcept { return *cnt_; }

private:
    T* val_ = nullptr;
    int* cnt_ = nullptr;
};

#endif
