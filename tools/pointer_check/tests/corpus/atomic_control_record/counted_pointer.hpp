/*
 * Holders share one heap record, each keeping just a pointer to it. Construction starts the count
 * at one, copying raises it, and assignment or destruction lowers it. Whoever takes it from one to
 * zero deletes the record, whose unique_ptr then deletes the value.
 */
#ifndef COUNTED_POINTER_HPP
#define COUNTED_POINTER_HPP

#include <atomic>
#include <cstddef>
#include <iostream>
#include <memory>

// A correct pointer whose holders share a control record with an atomic
// count and the value's address; count() is a std::size_t.
template <typename T>
class counted_ptr {
    struct Control {
        std::atomic<std::size_t> holders{1};
        std::unique_ptr<T> value;
    };

public:
    counted_ptr(const T& value)  // NOLINT(google-explicit-constructor)
    {
        // Held by a local owner until the record exists, so a failed record allocation still frees
        // the copy.
        auto copy = std::make_unique<T>(value);
        control_ = new Control;
        control_->value = std::move(copy);
    }
    counted_ptr(const counted_ptr& other) noexcept : control_(other.control_)
    {
        control_->holders.fetch_add(1, std::memory_order_relaxed);
    }
    counted_ptr& operator=(const counted_ptr& other) noexcept
    {
        Control* old = control_;
        other.control_->holders.fetch_add(1, std::memory_order_relaxed);
        control_ = other.control_;
        // fetch_sub returns the count before the subtraction, so 1 marks the last holder.
        // Self-assignment by a sole holder goes 1, 2, 1: the call returns 2 and nothing is
        // deleted.
        if (old->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            delete old;
        }
        return *this;
    }
    ~counted_ptr()
    {
        if (control_->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            std::cout << "Destructing counted pointer\n";
            delete control_;
        }
    }
    T operator*() const { return *control_->value; }
    T* operator->() const noexcept { return control_->value.get(); }
    std::size_t count() const noexcept { return control_->holders.load(std::memory_order_relaxed); }

private:
    Control* control_ = nullptr;
};

#endif
