#ifndef COUNTED_POINTER_HPP
#define COUNTED_POINTER_HPP

#include <iostream>
#include <memory>

// A correct pointer built on std::shared_ptr: the library keeps the count.
template <typename T>
class counted_ptr {
public:
    counted_ptr(const T& value) : held(std::make_shared<T>(value)) {}  // NOLINT(google-explicit-constructor)
    counted_ptr(const counted_ptr&) noexcept = default;
    counted_ptr& operator=(const counted_ptr&) noexcept = default;
    ~counted_ptr()
    {
        if (held.use_count() == 1) {
            std::cout << "Destructing counted pointer\n";
        }
    }
    T operator*() const { return *held; }
    T* operator->() const noexcept { return held.get(); }
    int count() const noexcept { return static_cast<int>(held.use_count()); }

private:
    std::shared_ptr<T> held;
};

#endif
