#include_next <counted_pointer.hpp>
