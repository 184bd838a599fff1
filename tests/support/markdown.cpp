/*
 * Reads a Markdown file line by line into a flat list of parts, with two flags for state: inside a
 * fence, or inside a table. The part being filled is the last in the list, so further lines go to
 * parts.back(). Other text leaves no part and only ends a table.
 */
#include "markdown.hpp"

#include <fstream>
#include <stdexcept>

namespace markdown {

namespace {

std::string trimmed(const std::string& s)
{
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string::npos) {
        return "";
    }
    return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// "| a | b |" as {"a", "b"}.
std::vector<std::string> cells(const std::string& line)
{
    std::vector<std::string> row;
    // Starts past the opening bar. Text after the last bar is dropped, so a row needs its closing
    // bar.
    std::size_t from = 1;
    for (std::size_t bar = line.find('|', from); bar != std::string::npos; bar = line.find('|', from)) {
        row.push_back(trimmed(line.substr(from, bar - from)));
        from = bar + 1;
    }
    return row;
}

bool is_rule(const std::string& line)
{
    // A row whose cells are all empty passes too, and is then left out like a rule.
    return line.find_first_not_of("|-: ") == std::string::npos;
}

}  // namespace

std::vector<Part> parse(const std::string& path)
{
    std::ifstream file(path);
    if (!file) {
        throw std::runtime_error("cannot read " + path);
    }
    std::vector<Part> parts;
    bool in_block = false;
    bool in_table = false;
    for (std::string line; std::getline(file, line);) {
        // Tested before anything else, so that a '#' or '|' line inside a block stays content.
        if (in_block) {
            if (line.rfind("```", 0) == 0) {
                in_block = false;
            } else {
                parts.back().content += line + "\n";
            }
            continue;
        }
        if (line.rfind('|', 0) == 0) {
            if (!in_table) {
                parts.push_back({Part::Kind::table, "", "", "", {}});
                in_table = true;
            }
            if (!is_rule(line)) {
                parts.back().rows.push_back(cells(line));
            }
            continue;
        }
        // A blank line is enough to get here, so rows after it start a new table.
        in_table = false;
        if (line.rfind("```", 0) == 0) {
            parts.push_back({Part::Kind::block, "", line.substr(3), "", {}});
            in_block = true;
        } else if (line.rfind('#', 0) == 0) {
            parts.push_back(
                {Part::Kind::heading, trimmed(line.substr(line.find_first_not_of('#'))), "", "", {}});
        }
    }
    return parts;
}

std::vector<std::string> blocks(const std::vector<Part>& parts, const std::string& language)
{
    std::vector<std::string> found;
    for (const Part& p : parts) {
        // The info string is compared whole: "cpp " with a trailing space is not "cpp".
        if (p.kind == Part::Kind::block && p.language == language) {
            found.push_back(p.content);
        }
    }
    return found;
}

}  // namespace markdown
