#ifndef TESTS_SUPPORT_REFERENCE_RUN_HPP
#define TESTS_SUPPORT_REFERENCE_RUN_HPP

#include <string>
#include <vector>

// The demonstration's exact standard output, read from reference_run.txt.
// That file marks with "[pause K]" the five places where the program waits
// for a key; the markers are not part of the output.
struct ReferenceRun {
    std::string output;                 // the whole run, markers removed
    std::vector<std::string> segments;  // what each pause releases: six parts
                                        // of output, before pause 1 to after pause 5

    static const ReferenceRun& get();

    // The output up to the end of the first occurrence of `anchor` in the
    // marked text (which may contain markers), markers removed. Throws
    // std::logic_error when the anchor is not there.
    static std::string through(const std::string& anchor);
};

// What writing `text` to a standard stream puts out: the same bytes, except
// on Windows, whose C runtime opens the standard streams in text mode and
// writes each "\n" as "\r\n".
std::string console_text(const std::string& text);

#endif
