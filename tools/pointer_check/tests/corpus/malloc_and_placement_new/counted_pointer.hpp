#ifndef COUNTED_POINTER_HPP
#define COUNTED_POINTER_HPP

#include <cstdlib>
#include <iostream>
#include <new>

// A correct pointer written as in C++98: the count and room for the value in
// one block from std::malloc, the value built there with placement new and
// destroyed by hand, and a failed allocation turned into std::bad_alloc.
template <class T>
class counted_ptr {
public:
    counted_ptr(const T& value) : block(allocate())  // NOLINT(google-explicit-constructor)
    {
        try {
            new (block->storage.bytes) T(value);
        } catch (...) {
            std::free(block);
            throw;
        }
        block->uses = 1;
    }
    counted_ptr(const counted_ptr& other) : block(other.block) { ++block->uses; }
    counted_ptr& operator=(const counted_ptr& other)
    {
        if (this != &other) {
            ++other.block->uses;
            Block* old = block;
            block = other.block;
            release(old);
        }
        return *this;
    }
    ~counted_ptr()
    {
        if (block->uses == 1) {
            std::cout << "Destructing counted pointer\n";
        }
        release(block);
    }
    T operator*() const { return *block->value(); }
    T* operator->() const { return block->value(); }
    int count() const { return block->uses; }

private:
    struct Block {
        int uses;
        union {
            char bytes[sizeof(T)];
            long double align_1;
            long long align_2;
            void* align_3;
        } storage;
        T* value() { return reinterpret_cast<T*>(storage.bytes); }
    };

    static Block* allocate()
    {
        void* p = std::malloc(sizeof(Block));
        if (p == 0) {
            throw std::bad_alloc();
        }
        return static_cast<Block*>(p);
    }
    static void release(Block* b)
    {
        if (--b->uses == 0) {
            b->value()->~T();
            std::free(b);
        }
    }

    Block* block;
};

#endif
