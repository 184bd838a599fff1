// Prints what the standard library says for an allocation failure, the
// text that the demonstration's report must carry.
#include <iostream>
#include <new>

int main()
{
    std::cout << std::bad_alloc().what() << '\n';
    return 0;
}
