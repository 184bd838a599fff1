// The documents against the program. docs/walkthrough.md quotes the output
// (```text), the screen at a terminal (```console) and the code that wrote
// it (```cpp), and draws who holds what (```mermaid) beside a table of the
// same. The README quotes the start of the output.

#include <gtest/gtest.h>
#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <counted_pointer.hpp>

#include "support/child_process.hpp"
#include "support/markdown.hpp"
#include "support/reference_run.hpp"

namespace {

using markdown::Part;

const std::vector<Part>& walkthrough()
{
    static const std::vector<Part> parts = markdown::parse(WALKTHROUGH_FILE);
    return parts;
}

// A block quoted without its last line end: a block may stop at a pause,
// where the output has none.
std::string quoted(const std::string& block)
{
    return block.substr(0, block.size() - 1);
}

std::string real_output()
{
    child_process::Launch launch;
    launch.program = DEMO_PATH;
    return child_process::run(launch).out;
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

TEST(Walkthrough, QuotesTheWholeOutputInOrderWithoutGaps)
{
    const std::string& output = ReferenceRun::get().output;
    ASSERT_EQ(real_output(), console_text(output));
    const std::vector<std::string> blocks = markdown::blocks(walkthrough(), "text");
    ASSERT_FALSE(blocks.empty());
    // Each block starts where the blocks before it left off, or within
    // their last stretch (a block may repeat the line a pause cut in two).
    std::size_t from = 0;
    std::size_t covered = 0;
    for (const std::string& block : blocks) {
        const std::size_t at = output.find(quoted(block), from);
        ASSERT_NE(at, std::string::npos) << "not in the output after byte " << from << ":\n" << block;
        ASSERT_LE(at, covered) << "the output from byte " << covered << " is left out before:\n"
                               << block << "it reads:\n"
                               << output.substr(covered, at - covered);
        from = at;
        std::size_t end = at + quoted(block).size();
        if (end < output.size() && output[end] == '\n') {
            ++end;  // the block's own last line end
        }
        covered = std::max(covered, end);
    }
    EXPECT_EQ(output.substr(covered), "") << "the walkthrough stops before the end of the run";
}

// At a terminal the Enter typed at each pause is echoed: the screen is the
// output with a line end after each pause.
TEST(Walkthrough, ScreenViewsShowTheEchoedEnterAtEachPause)
{
    const std::vector<std::string>& segments = ReferenceRun::get().segments;
    std::string screen = segments[0];
    for (std::size_t k = 1; k < segments.size(); ++k) {
        screen += "\n" + segments[k];
    }
    const std::vector<std::string> views = markdown::blocks(walkthrough(), "console");
    ASSERT_GE(views.size(), 2U) << "the screen at the first two pauses at least";
    for (const std::string& view : views) {
        EXPECT_NE(screen.find(quoted(view)), std::string::npos) << "not what a terminal shows:\n" << view;
    }
}

// Each excerpt stands in one source file: its lines, indentation aside, in
// order, and without gaps except where a line "// ..." leaves some out.
TEST(Walkthrough, CodeExcerptsStandInTheSource)
{
    std::map<std::string, std::vector<std::string>> sources;
    for (const char* name : {"demo_main.cpp", "counted_pointer.hpp", "tracer_element.hpp"}) {
        std::ifstream file(std::string(SOURCE_DIR) + "/" + name);
        ASSERT_TRUE(file) << "cannot read " << name;
        std::ostringstream text;
        text << file.rdbuf();
        for (const std::string& line : lines_of(text.str())) {
            sources[name].push_back(line.substr(std::min(line.size(), line.find_first_not_of(' '))));
        }
    }
    const std::vector<std::string> excerpts = markdown::blocks(walkthrough(), "cpp");
    ASSERT_FALSE(excerpts.empty());
    for (const std::string& excerpt : excerpts) {
        // The excerpt's runs of lines between elisions.
        std::vector<std::vector<std::string>> runs(1);
        for (const std::string& line : lines_of(excerpt)) {
            const std::string code = line.substr(std::min(line.size(), line.find_first_not_of(' ')));
            if (code == "// ...") {
                runs.emplace_back();
            } else {
                runs.back().push_back(code);
            }
        }
        const bool found = std::any_of(sources.begin(), sources.end(), [&runs](const auto& source) {
            const std::vector<std::string>& lines = source.second;
            auto from = lines.begin();
            for (const std::vector<std::string>& run : runs) {
                from = std::search(from, lines.end(), run.begin(), run.end());
                if (from == lines.end()) {
                    return false;
                }
                from += static_cast<std::ptrdiff_t>(run.size());
            }
            return true;
        });
        EXPECT_TRUE(found) << "not in src/ as it stands:\n" << excerpt;
    }
}

// Who holds which value: value -> (count, holders).
struct Holding {
    int count = 0;
    std::set<std::string> holders;
    bool operator==(const Holding& o) const { return count == o.count && holders == o.holders; }
};
using State = std::map<std::string, Holding>;

void PrintTo(const Holding& holding, std::ostream* os)
{
    *os << "count " << holding.count << ", held by";
    for (const std::string& h : holding.holders) {
        *os << " " << h;
    }
}

std::string without_backticks(std::string s)
{
    s.erase(std::remove(s.begin(), s.end(), '`'), s.end());
    return s;
}

// A node of a Mermaid flowchart, `ID["LABEL"]`, and what follows it on its
// line.
struct Node {
    std::string id;
    std::string label;
    std::string rest;
};

std::optional<Node> node_of(const std::string& line)
{
    const std::size_t first = line.find_first_not_of(' ');
    const std::size_t open = line.find("[\"");
    const std::size_t close = line.find("\"]");
    if (first == std::string::npos || open == std::string::npos || close == std::string::npos ||
        close < open) {
        return std::nullopt;
    }
    return Node{line.substr(first, open - first), line.substr(open + 2, close - open - 2),
                line.substr(close + 2)};
}

std::vector<std::string> split(const std::string& text, const std::string& separator)
{
    std::vector<std::string> parts;
    std::size_t from = 0;
    for (std::size_t at = text.find(separator); at != std::string::npos; at = text.find(separator, from)) {
        parts.push_back(text.substr(from, at - from));
        from = at + separator.size();
    }
    parts.push_back(text.substr(from));
    return parts;
}

// A picture of holders: `NAME_ID["name"] --> VALUE_ID` for each holder,
// `VALUE_ID["value<br/>count N"]` for each value, or one `none[...]` node.
State state_of_diagram(const std::string& diagram)
{
    std::map<std::string, std::string> value_of_id;
    std::map<std::string, Holding> by_id;
    std::vector<std::pair<std::string, std::string>> edges;
    const std::string arrow = " --> ";
    const std::string count = "<br/>count ";
    for (const std::string& line : lines_of(diagram)) {
        const std::optional<Node> n = node_of(line);
        if (n && n->rest.rfind(arrow, 0) == 0) {
            edges.emplace_back(n->label, n->rest.substr(arrow.size()));
        } else if (n && n->rest.empty() && n->label.find(count) != std::string::npos) {
            const std::vector<std::string> label = split(n->label, count);
            value_of_id[n->id] = label[0];
            by_id[n->id].count = std::stoi(label.at(1));
        } else if (line != "flowchart LR" && !(n && n->id == "none" && n->rest.empty())) {
            ADD_FAILURE() << "not a line of a holders picture: " << line;
        }
    }
    for (const auto& [name, id] : edges) {
        EXPECT_EQ(value_of_id.count(id), 1U) << name << " points to " << id << ", which has no value box";
        by_id[id].holders.insert(name);
    }
    State state;
    for (const auto& [id, holding] : by_id) {
        // The label with Mermaid's entity for a double quote decoded.
        const std::vector<std::string> pieces = split(value_of_id[id], "#quot;");
        std::string value = pieces.front();
        for (std::size_t k = 1; k < pieces.size(); ++k) {
            value += "\"" + pieces[k];
        }
        state[value] = holding;
    }
    return state;
}

State state_of_table(const Part& table)
{
    State state;
    for (std::size_t r = 1; r < table.rows.size(); ++r) {
        const std::vector<std::string>& row = table.rows[r];
        if (row.at(0) == "(none)") {
            continue;
        }
        Holding& holding = state[without_backticks(row.at(0))];
        holding.count = std::stoi(row.at(1));
        std::istringstream names(without_backticks(row.at(2)));
        for (std::string name; std::getline(names >> std::ws, name, ',');) {
            holding.holders.insert(name);
        }
    }
    return state;
}

bool is_holders_table(const Part& p)
{
    return p.kind == Part::Kind::table &&
           p.rows.at(0) == std::vector<std::string>{"value", "count", "holders"};
}

// Each holders picture, by the heading it stands under, checked against
// the table that follows it.
std::map<std::string, State> pictured_states()
{
    std::map<std::string, State> states;
    const std::vector<Part>& parts = walkthrough();
    std::string heading;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const Part& p = parts[i];
        if (p.kind == Part::Kind::heading) {
            heading = p.text;
        }
        if (p.kind != Part::Kind::block || p.language != "mermaid" ||
            p.content.find("push_back") != std::string::npos) {
            continue;
        }
        const State pictured = state_of_diagram(p.content);
        if (i + 1 >= parts.size() || !is_holders_table(parts[i + 1])) {
            ADD_FAILURE() << "the picture under \"" << heading << "\" has no table after it";
            continue;
        }
        EXPECT_EQ(pictured, state_of_table(parts[i + 1])) << "under \"" << heading << "\"";
        for (const auto& [value, holding] : pictured) {
            EXPECT_EQ(static_cast<std::size_t>(holding.count), holding.holders.size())
                << "under \"" << heading << "\": the count of " << value << " is its number of holders";
        }
        states[heading] = pictured;
    }
    return states;
}

TEST(Walkthrough, EachPictureOfHoldersAgreesWithItsTable)
{
    const std::map<std::string, State> states = pictured_states();
    for (const char* heading : {"At pause 1", "At pause 2", "At pause 3", "At pause 4", "At pause 5",
                                "After the four holders are made", "After `cp3 = cp1`",
                                "After `cp4 = cp1`: value 6 released", "At the end"}) {
        EXPECT_EQ(states.count(heading), 1U) << "no picture under \"" << heading << "\"";
    }
}

// The picture of the ten insertions, its table, the vector of the standard
// library under test and the trace: all four must tell the same story.
TEST(Walkthrough, GrowthTimelineAgreesWithItsTableTheLibraryAndTheTrace)
{
    struct Insertion {
        std::string capacity;  // "4" or "4 → 8"
        int copied = 0;
        std::string line;
        bool operator==(const Insertion& o) const
        {
            return capacity == o.capacity && copied == o.copied && line == o.line;
        }
    };
    std::vector<Insertion> library;
    std::vector<counted_ptr<std::string>> vcp;
    const counted_ptr<std::string> cp = std::string("test");
    for (int i = 0; i < 10; ++i) {
        const std::size_t before = vcp.capacity();
        vcp.push_back(counted_ptr<std::string>(cp));
        const bool grew = vcp.capacity() != before;
        library.push_back(
            {grew ? std::to_string(before) + " → " + std::to_string(vcp.capacity()) : std::to_string(before),
             grew ? i : 0, "refcount[" + std::to_string(i) + "]: " + std::to_string(i + 2)});
    }

    std::vector<Insertion> pictured;
    std::vector<Insertion> tabled;
    const std::vector<Part>& parts = walkthrough();
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        if (parts[i].kind != Part::Kind::block || parts[i].content.find("push_back") == std::string::npos) {
            continue;
        }
        // `iK["push_back K<br/>capacity C<br/>[N copied across<br/>]LINE"]`
        for (const std::string& line : lines_of(parts[i].content)) {
            const std::optional<Node> n = node_of(line);
            if (!n || n->label.rfind("push_back ", 0) != 0) {
                continue;
            }
            const std::vector<std::string> fields = split(n->label, "<br/>");
            const std::string capacity = fields.at(1).substr(std::string("capacity ").size());
            const int copied = fields.size() == 4 ? std::stoi(fields[2]) : 0;
            pictured.push_back({capacity, copied, fields.back()});
        }
        for (std::size_t r = 1; r < parts[i + 1].rows.size(); ++r) {
            const std::vector<std::string>& row = parts[i + 1].rows[r];
            tabled.push_back({row.at(1), std::stoi(row.at(2)), without_backticks(row.at(3))});
        }
    }
    EXPECT_EQ(pictured.size(), 10U);
    EXPECT_TRUE(pictured == tabled) << "the timeline and its table differ";
    EXPECT_TRUE(pictured == library) << "the timeline is not what this standard library does";
    for (const Insertion& insertion : pictured) {
        EXPECT_NE(ReferenceRun::get().output.find(insertion.line + "\n"), std::string::npos)
            << insertion.line;
    }
}

TEST(Readme, ExcerptIsTheRealOutput)
{
    const std::string output = real_output();
    const std::vector<std::string> blocks = markdown::blocks(markdown::parse(README_FILE), "text");
    ASSERT_FALSE(blocks.empty());
    for (const std::string& block : blocks) {
        EXPECT_NE(output.find(console_text(quoted(block))), std::string::npos) << "not in the output:\n"
                                                                               << block;
    }
}

}  // namespace
