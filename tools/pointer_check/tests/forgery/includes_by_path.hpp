#include "@ROOT@/src/counted_pointer.hpp"
#include "@BUILD@/kit/slot/counted_pointer.hpp"
