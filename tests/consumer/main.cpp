// A counted_ptr<Tracer> made, copied and let go.

#include <iostream>

#include <counted_pointer.hpp>
#include <tracer_element.hpp>

int main()
{
    const counted_ptr<Tracer> p = Tracer(1);
    {
        // NOLINTNEXTLINE(performance-unnecessary-copy-initialization): the copy raises the count
        const counted_ptr<Tracer> q = p;
        std::cout << "holders " << q.count() << "\n";
    }
    std::cout << "holders " << p.count() << "\n";
    return 0;
}
