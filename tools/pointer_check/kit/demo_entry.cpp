// The demonstration's entry in the check's build of it: the demonstration's
// own main is compiled as counted_ptr_demo_main, and this main arms the
// run's failing allocation (descriptor 3's) as the run begins, then runs it.

#include "failing_allocations.hpp"

int counted_ptr_demo_main();

int main()
{
    failing_allocations::begin_run();
    return counted_ptr_demo_main();
}
