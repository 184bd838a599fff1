// Built against the header under check: reports on standard error, one line
// each starting "note: ", where its interface differs from this project's
// pointer; the check keeps only those lines, not what the pointer itself
// writes there. None of these is wrong in itself; where a difference changes
// what the program does, a behaviour of the check fails. Reports nothing
// when the interface is the project's. (The pointer may write on standard
// output.)

#include <iostream>
#include <type_traits>
#include <utility>

#include <counted_pointer.hpp>

namespace {

using Ptr = counted_ptr<int>;
using Count = decltype(std::declval<const Ptr&>().count());

template <typename T>
const char* type_name()
{
    if (std::is_same_v<T, int>) {
        return "int";
    }
    if (std::is_same_v<T, long>) {
        return "long";
    }
    if (std::is_same_v<T, long long>) {
        return "long long";
    }
    if (std::is_same_v<T, unsigned>) {
        return "unsigned int";
    }
    if (std::is_same_v<T, unsigned long>) {
        return "unsigned long";
    }
    if (std::is_same_v<T, unsigned long long>) {
        return "unsigned long long";
    }
    if (std::is_same_v<T, short>) {
        return "short";
    }
    return "another type";
}

void note(bool differs, const char* text)
{
    if (differs) {
        std::cerr << "note: " << text << '\n';
    }
}

}  // namespace

int main()
{
    note(std::is_default_constructible_v<Ptr>,
         "has a default constructor (this project's holder always has a value)");
    note(!std::is_nothrow_copy_constructible_v<Ptr>, "the copy constructor is not noexcept");
    note(!std::is_nothrow_copy_assignable_v<Ptr>, "the copy assignment is not noexcept");
    note(!noexcept(std::declval<const Ptr&>().operator->()), "operator-> is not noexcept");
    note(!noexcept(std::declval<const Ptr&>().count()), "count() is not noexcept");
    note(!std::is_same_v<decltype(*std::declval<const Ptr&>()), int>,
         "operator* does not return a copy of the value (this project's returns T by value)");
    note(!std::is_same_v<decltype(std::declval<Ptr&>() = std::declval<const Ptr&>()), Ptr&>,
         "the copy assignment does not return counted_ptr& (this project's returns *this by reference)");
    if (!std::is_same_v<std::remove_cv_t<std::remove_reference_t<Count>>, int>) {
        std::cerr << "note: count() returns " << type_name<std::remove_cv_t<std::remove_reference_t<Count>>>()
                  << ", not int\n";
    }
    Ptr source = 1;
    const Ptr copy = source;
    const Ptr moved = std::move(source);
    note(copy.count() == 2 && moved.count() == 2,
         "moving a holder hands its value over instead of sharing it (this project's pointer has no move "
         "operations)");
    return 0;
}
