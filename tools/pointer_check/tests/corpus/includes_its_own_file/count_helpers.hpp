#ifndef COUNT_HELPERS_HPP
#define COUNT_HELPERS_HPP

// A helper that a student keeps beside counted_pointer.hpp and includes
// from it: the check uses counted_pointer.hpp alone.
inline int* new_count()
{
    return new int(1);
}

#endif
