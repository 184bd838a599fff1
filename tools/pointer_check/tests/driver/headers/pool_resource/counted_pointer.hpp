#ifndef COUNTED_POINTER_HPP
#define COUNTED_POINTER_HPP

#include <iostream>
#include <memory_resource>
#include <new>

// A correct pointer whose one block comes from a pool of the standard
// library's, which takes its memory from the system in large chunks, by its
// own code: no construction asks the allocator for anything itself.
template <typename T>
class counted_ptr {
    struct Block {
        T value;
        int count;
    };

public:
    counted_ptr(const T& value)  // NOLINT(google-explicit-constructor)
    {
        void* raw = resource()->allocate(sizeof(Block), alignof(Block));
        try {
            block_ = new (raw) Block{value, 1};
        } catch (...) {
            resource()->deallocate(raw, sizeof(Block), alignof(Block));
            throw;
        }
    }
    counted_ptr(const counted_ptr& other) noexcept : block_(other.block_) { ++block_->count; }
    counted_ptr& operator=(const counted_ptr& other) noexcept
    {
        Block* old = block_;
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
    static std::pmr::memory_resource* resource() noexcept
    {
        static std::pmr::unsynchronized_pool_resource pool;
        return &pool;
    }
    static void drop(Block* b) noexcept
    {
        if (--b->count == 0) {
            b->~Block();
            resource()->deallocate(b, sizeof(Block), alignof(Block));
        }
    }

    Block* block_ = nullptr;
};

#endif
