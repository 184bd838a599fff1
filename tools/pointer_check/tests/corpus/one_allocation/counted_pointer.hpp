/*
 * Copies point at one heap block, so a single delete ends the value and its count together.
 * Assignment and destruction both lower the count, but only the destructor announces the last
 * release.
 */
#ifndef COUNTED_POINTER_HPP
#define COUNTED_POINTER_HPP

#include <iostream>

// A correct pointer keeping the value and its count in one block.
template <typename T>
class counted_ptr {
    struct Shared {
        T value;
        int uses;
    };

public:
    // If copying the value throws, the new expression itself frees the block, so no try block is
    // needed.
    counted_ptr(const T& value) : shared_(new Shared{value, 1}) {}  // NOLINT(google-explicit-constructor)
    counted_ptr(const counted_ptr& other) noexcept : shared_(other.shared_) { ++shared_->uses; }
    counted_ptr& operator=(const counted_ptr& other) noexcept
    {
        Shared* old = shared_;
        // Raising first keeps a self-assigned sole holder at 1, 2, 1.
        ++other.shared_->uses;
        shared_ = other.shared_;
        if (--old->uses == 0) {
            delete old;
        }
        return *this;
    }
    ~counted_ptr()
    {
        if (--shared_->uses == 0) {
            std::cout << "Destructing counted pointer\n";
            delete shared_;
        }
    }
    T operator*() const { return shared_->value; }
    T* operator->() const noexcept { return &shared_->value; }
    int count() const noexcept { return shared_->uses; }

private:
    Shared* shared_;
};

#endif
