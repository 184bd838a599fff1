#ifndef TESTS_SUPPORT_MARKDOWN_HPP
#define TESTS_SUPPORT_MARKDOWN_HPP

#include <string>
#include <vector>

// The parts of a Markdown document that the documentation tests read: its
// headings, its fenced blocks and its tables, in document order.
namespace markdown {

struct Part {
    enum class Kind { heading, block, table };
    Kind kind;
    std::string text;                            // heading: its text, without the #s
    std::string language;                        // block: the fence's info string
    std::string content;                         // block: its lines, each with its "\n"
    std::vector<std::vector<std::string>> rows;  // table: cells, trimmed; header first, no rule row
};

// Throws std::runtime_error when the file cannot be read.
std::vector<Part> parse(const std::string& path);

// The contents of the blocks whose info string is `language`.
std::vector<std::string> blocks(const std::vector<Part>& parts, const std::string& language);

}  // namespace markdown

#endif
