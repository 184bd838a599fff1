#ifndef TRACER_ELEMENT_HPP
#define TRACER_ELEMENT_HPP

#include <iostream>

// A student's own tracer, handed in beside the pointer: it traces nothing
// the way the program's does, so it must never be the one used.
struct Tracer {
    int val;
    Tracer(int n) : val(n) { std::cout << "made " << val << "\n"; }  // NOLINT(google-explicit-constructor)
    Tracer(const Tracer& t) : val(t.val) { std::cout << "copied " << val << "\n"; }
    Tracer& operator=(const Tracer&) = default;
    ~Tracer() { std::cout << "gone " << val << "\n"; }
};

#endif
