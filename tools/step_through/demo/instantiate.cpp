// Every member of the two pointer types that the demonstration uses, so that
// the recorder can call each one from the debugger.
#include <string>

#include <counted_pointer.hpp>
#include <tracer_element.hpp>

template class counted_ptr<Tracer>;
template class counted_ptr<std::string>;
