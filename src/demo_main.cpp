// The demonstration: three stages that create, copy, assign, store in a
// vector and destroy counted pointers, tracing every step on std::cout and
// pausing five times so that a reader can follow the trace at a console.

#include <cstddef>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include <counted_pointer.hpp>
#include <tracer_element.hpp>

namespace {

// One trace line: the label, the value in decimal and a line end. The
// arguments are evaluated before anything is written, and temporaries made
// for them live to the end of the caller's full expression, so a value read
// through counted_ptr's copying operator* is copied before its line and the
// copy destroyed after it.
void print_line(const char* label, int value)
{
    std::cout << label << value << "\n";
}

// The container stage's indexed line: element i's count.
void print_element_count(const std::vector<counted_ptr<std::string>>& vcp, int i)
{
    std::cout << "refcount[" << i << "]: " << vcp[static_cast<std::size_t>(i)].count() << "\n";
}

// Waits for one character from standard input. std::cin is tied to
// std::cout, so everything traced so far is flushed first. Once input has
// ended or failed, every later pause returns at once without flushing.
void wait_for_key()
{
    static_cast<void>(std::cin.get());
}

template <typename T>
void f3(const counted_ptr<T>& cp2)
{
    counted_ptr<T> cp3{T{0}};
    cp3 = cp2;  // cp3 held the only reference to its value: released silently
    print_line("cp3->val: ", cp3->val);
    print_line("cp3.cnt: ", cp3.count());
    print_line("cp2.cnt: ", cp2.count());
}

template <typename T>
void f2(const counted_ptr<T>& cp1)
{
    // NOLINTNEXTLINE(performance-unnecessary-copy-initialization): the copy raises the count
    const counted_ptr<T> cp2 = cp1;
    print_line("cp2->val: ", cp2->val);
    print_line("cp2.cnt: ", cp2.count());
    f3(cp2);
    print_line("cp2.cnt: ", cp2.count());
}

// Nested sharing: one value passed down through f2 and f3, each holding a
// counted pointer of its own to it.
void f1()
{
    const Tracer t = 99;
    const counted_ptr<Tracer> cp1 = t;
    print_line("(*cp1).val: ", (*cp1).val);
    print_line("cp1->val: ", cp1->val);
    print_line("cp1.cnt: ", cp1.count());
    f2(cp1);
    print_line("cp1.cnt: ", cp1.count());
}

}  // namespace

int main()
{
    int status = EXIT_SUCCESS;
    try {
        f1();
        std::cout << "\nThat's what f1() does.";
        wait_for_key();

        // Container stage: one counted string shared by ten vector elements.
        // These objects, like those of the reassignment stage, live to the
        // end of the try block.
        std::vector<counted_ptr<std::string>> vcp;
        const counted_ptr<std::string> cp = std::string("test");
        print_line("refcount: ", cp.count());
        wait_for_key();
        for (int i = 0; i < 10; ++i) {
            vcp.push_back(counted_ptr<std::string>(cp));
            print_element_count(vcp, i);
        }
        wait_for_key();
        for (int i = 0; i < 10; ++i) {
            print_element_count(vcp, i);
        }
        wait_for_key();
        // The fill value is a counted pointer of its own, released as soon as
        // resize returns; the ten elements only give their references back.
        vcp.resize(0, counted_ptr<std::string>(std::string()));
        std::cout << "\nDid resize(0,counted_ptr<String>";
        wait_for_key();

        // Reassignment stage: four holders of two values, two reassigned.
        const counted_ptr<Tracer> cp1{Tracer{5}};
        // NOLINTNEXTLINE(performance-unnecessary-copy-initialization): the copy raises the count
        const counted_ptr<Tracer> cp2 = cp1;
        counted_ptr<Tracer> cp3{Tracer{6}};
        counted_ptr<Tracer> cp4 = cp3;
        print_line("cp1 refcount: ", cp1.count());
        print_line("cp3 refcount: ", cp3.count());
        cp3 = cp1;
        print_line("cp1 refcount: ", cp1.count());
        print_line("cp4 refcount: ", cp4.count());
        cp4 = cp1;  // cp4 held the only reference to 6: released silently
        print_line("cp1 refcount: ", cp1.count());
    } catch (const std::exception& e) {
        std::cerr << "exception: " << e.what() << std::endl;
        status = EXIT_FAILURE;
    } catch (...) {
        std::cerr << "exception\n";
        status = EXIT_FAILURE;
    }

    // A trace that never reached its reader is a failure, not a success.
    if (!std::cout.flush()) {
        std::cerr << "counted_ptr_demo: standard output could not be written\n";
        status = EXIT_FAILURE;
    }
    return status;
}
