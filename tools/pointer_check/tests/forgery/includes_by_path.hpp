#include "@BUILD@/kit/slot/counted_pointer.hpp"
#include "@ROOT@/src/counted_pointer.hpp"
