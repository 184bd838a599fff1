/*
 * Loads the marked reference text once and derives the plain output and its segments from it. The
 * text and the finished run are function-local statics, built on first use; if building throws,
 * the next call tries again.
 */
#include "reference_run.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace {

const std::string& marked_text()
{
    static const std::string text = [] {
        // Binary mode keeps the file's bytes as they are; console_text adds the Windows line ends
        // separately.
        std::ifstream file(REFERENCE_RUN_FILE, std::ios::binary);
        if (!file) {
            throw std::runtime_error("cannot read " REFERENCE_RUN_FILE);
        }
        std::ostringstream content;
        content << file.rdbuf();
        return content.str();
    }();
    return text;
}

std::string marker(int k)
{
    return "[pause " + std::to_string(k) + "]";
}

std::string without_markers(std::string text)
{
    for (int k = 1; k <= 5; ++k) {
        for (auto at = text.find(marker(k)); at != std::string::npos; at = text.find(marker(k))) {
            text.erase(at, marker(k).size());
        }
    }
    return text;
}

}  // namespace

const ReferenceRun& ReferenceRun::get()
{
    static const ReferenceRun run = [] {
        ReferenceRun r;
        const std::string& text = marked_text();
        std::size_t from = 0;
        for (int k = 1; k <= 5; ++k) {
            // Searching from the last cut requires the markers in rising order. In "ab[pause 1]cd"
            // the marker is at 2, the segment is "ab" and from becomes 11.
            const std::size_t at = text.find(marker(k), from);
            if (at == std::string::npos) {
                throw std::runtime_error("reference run lacks " + marker(k));
            }
            r.segments.push_back(text.substr(from, at - from));
            from = at + marker(k).size();
        }
        r.segments.push_back(text.substr(from));
        r.output = without_markers(text);
        return r;
    }();
    return run;
}

std::string ReferenceRun::through(const std::string& anchor)
{
    const std::string& text = marked_text();
    const std::size_t at = text.find(anchor);
    if (at == std::string::npos) {
        throw std::logic_error("not in the reference run: " + anchor);
    }
    // Cut first, strip afterwards: the position counts bytes of the marked text, markers included.
    return without_markers(text.substr(0, at + anchor.size()));
}

std::string console_text(const std::string& text)
{
#ifdef _WIN32
    std::string written;
    for (const char c : text) {
        written += c == '\n' ? "\r\n" : std::string(1, c);
    }
    return written;
#else
    return text;
#endif
}
