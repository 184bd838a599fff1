/*
 * The value and its count live in separate heap blocks that copies share. Construction sets the
 * count to one, copying raises it, and the holder that lowers it to zero deletes both blocks.
 */
#ifndef COUNTED_POINTER_HPP
#define COUNTED_POINTER_HPP

#include <iostream>

// A correct pointer with no noexcept anywhere and names of its own.
template <typename T>
class counted_ptr {
public:
    counted_ptr(const T& value) : object_(new T(value))  // NOLINT(google-explicit-constructor)
    {
        try {
            holders_ = new int(1);
        } catch (...) {
            delete object_;
            throw;
        }
    }
    counted_ptr(const counted_ptr& other) : object_(other.object_), holders_(other.holders_) { ++*holders_; }
    counted_ptr& operator=(const counted_ptr& other)
    {
        if (&other != this) {
            T* old_object = object_;
            int* old_holders = holders_;
            object_ = other.object_;
            holders_ = other.holders_;
            // Counted before the old value goes, because other may live inside it. If other was
            // the sole holder, its count goes 1, 2, then 1 as it is destroyed with the old value,
            // and the new value survives.
            ++*holders_;
            if (--*old_holders == 0) {
                delete old_object;
                delete old_holders;
            }
        }
        return *this;
    }
    ~counted_ptr()
    {
        if (--*holders_ == 0) {
            std::cout << "Destructing counted pointer\n";
            delete object_;
            delete holders_;
        }
    }
    T operator*() const { return *object_; }
    T* operator->() const { return object_; }
    int count() const { return *holders_; }

private:
    T* object_;
    int* holders_ = nullptr;
};

#endif
