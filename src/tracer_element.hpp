#ifndef COUNTED_PTR_TRACER_ELEMENT_HPP
#define COUNTED_PTR_TRACER_ELEMENT_HPP

#include <iostream>

// Tracer: an int that announces on std::cout each construction from an int,
// each copy and each destruction, so that a trace shows exactly when a
// counted_ptr copies or deletes the value it owns. Lines are not flushed.
struct Tracer {
    int val;

    // Silent: the demonstration never makes a Tracer from nothing.
    Tracer() : val(0) {}

    // cppcheck-suppress noExplicitConstructor ; made implicitly from an int by design
    Tracer(int n) : val(n)  // NOLINT(google-explicit-constructor)
    {
        std::cout << "Arg ctor " << val << "\n";
    }

    Tracer(const Tracer& t) : val(t.val) { std::cout << "Cpy ctor " << val << "\n"; }

    // Silent, like the default constructor: only constructions and
    // destructions are traced.
    Tracer& operator=(const Tracer&) = default;

    ~Tracer() { std::cout << "Destor " << val << "\n"; }
};

#endif
