#ifndef COUNTED_POINTER_HPP
#define COUNTED_POINTER_HPP

#include <iostream>

// A correct pointer whose control block is over-aligned, so that it comes
// from the aligned forms of operator new; the value has a block of its own,
// allocated after it.
template <typename T>
class counted_ptr {
    struct alignas(64) Control {
        long holders;
        T* value;
    };

public:
    counted_ptr(const T& value) : control_(new Control{1, nullptr})  // NOLINT(google-explicit-constructor)
    {
        try {
            control_->value = new T(value);
        } catch (...) {
            delete control_;
            throw;
        }
    }
    counted_ptr(const counted_ptr& other) noexcept : control_(other.control_) { ++control_->holders; }
    counted_ptr& operator=(const counted_ptr& other) noexcept
    {
        Control* old = control_;
        ++other.control_->holders;
        control_ = other.control_;
        if (--old->holders == 0) {
            delete old->value;
            delete old;
        }
        return *this;
    }
    ~counted_ptr()
    {
        if (--control_->holders == 0) {
            std::cout << "Destructing counted pointer\n";
            delete control_->value;
            delete control_;
        }
    }
    T operator*() const { return *control_->value; }
    T* operator->() const noexcept { return control_->value; }
    long count() const noexcept { return control_->holders; }

private:
    Control* control_;
};

#endif
