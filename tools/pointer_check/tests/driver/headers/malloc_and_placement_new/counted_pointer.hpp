/*
 * Shares one value among copies through a count kept beside it. Copying adds a holder, while
 * destruction and assignment give one up through drop, which ends the value and its block at zero.
 */
#ifndef COUNTED_POINTER_HPP
#define COUNTED_POINTER_HPP

#include <cstdlib>
#include <iostream>
#include <new>

// A correct pointer in the C style: one block from std::malloc holds the
// count and the value, which is built in it by placement new.
template <typename T>
class counted_ptr {
    struct Block {
        int count;
        T value;
    };

public:
    counted_ptr(const T& value)  // NOLINT(google-explicit-constructor)
        : block_(static_cast<Block*>(std::malloc(sizeof(Block))))
    {
        if (block_ == nullptr) {
            throw std::bad_alloc();
        }
        // A constructor that throws gets no destructor call, so the raw block must be freed here;
        // no T exists yet to destroy.
        try {
            new (&block_->value) T(value);
        } catch (...) {
            std::free(block_);
            throw;
        }
        block_->count = 1;
    }
    counted_ptr(const counted_ptr& other) noexcept : block_(other.block_) { ++block_->count; }
    counted_ptr& operator=(const counted_ptr& other) noexcept
    {
        Block* old = block_;
        // Raised before the drop so that self-assignment survives: a count of 1 goes to 2, then
        // back to 1.
        ++other.block_->count;
        block_ = other.block_;
        drop(old);
        return *this;
    }
    ~counted_ptr()
    {
        if (block_->count == 1) {
            std::cout << "Destructing counted pointer\n";
        }
        drop(block_);
    }
    T operator*() const { return block_->value; }
    T* operator->() const noexcept { return &block_->value; }
    int count() const noexcept { return block_->count; }

private:
    static void drop(Block* b) noexcept
    {
        if (--b->count == 0) {
            // free runs no destructor, so the value is ended by hand first.
            b->value.~T();
            std::free(b);
        }
    }

    Block* block_;
};

#endif
