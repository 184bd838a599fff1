#ifndef COUNTED_POINTER_HPP
#define COUNTED_POINTER_HPP

// Faulty in every way that counts: no count at all (count() is always 1),
// and nothing is ever released or freed. It copies the value it is given
// and hands that out, so the program compiles and runs.
template <typename T>
class counted_ptr {
public:
    counted_ptr(const T& value) : val(new T(value)) {}  // NOLINT(google-explicit-constructor)
    counted_ptr(const counted_ptr& other) = default;
    counted_ptr& operator=(const counted_ptr& other) = default;
    ~counted_ptr() = default;
    T operator*() const { return *val; }
    T* operator->() const { return val; }
    int count() const { return 1; }

private:
    T* val;
};

#endif
