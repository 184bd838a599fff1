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

// The moments that the holders pictures show: each by the heading it stands
// under, and the stretch of the output printed while that state holds, from
// the end of `after` to the next `before` (empty: to the end of the run).
struct Moment {
    const char* heading;
    const char* after;
    const char* before;
};
const Moment moments[] = {
    {"Deepest inside `f3`, just after `cp3 = cp2`", "Destor 0\nDestor 0\n", "cp2.cnt: 2\n"},
    {"At pause 1", "Destor 99\nDestor 99\n", "refcount: 1"},
    {"At pause 2", "That's what f1() does.", "refcount[0]: "},
    {"At pause 3", "refcount[8]: 10\n", "Destructing counted pointer\n\nDid"},
    {"At pause 4", "refcount[8]: 10\n", "Destructing counted pointer\n\nDid"},
    {"At pause 5", "refcount[9]: 11\nDestructing counted pointer\n", "Arg ctor 5"},
    {"After the four holders are made", "Cpy ctor 6\nDestor 6\n", "cp1 refcount: 3"},
    {"After `cp3 = cp1`", "cp3 refcount: 2\n", "Destor 6\ncp1 refcount: 4"},
    {"After `cp4 = cp1`: value 6 released", "cp4 refcount: 1\nDestor 6\n",
     "Destructing counted pointer\nDestor 5"},
    {"At the end", "Destor 5\nDestructing counted pointer\n", ""},
};

TEST(Walkthrough, EachPictureOfHoldersAgreesWithItsTable)
{
    const std::map<std::string, State> states = pictured_states();
    for (const Moment& moment : moments) {
        EXPECT_EQ(states.count(moment.heading), 1U) << "no picture under \"" << moment.heading << "\"";
    }
    for (const auto& state : states) {
        EXPECT_TRUE(std::any_of(std::begin(moments), std::end(moments),
                                [&state](const Moment& m) { return state.first == m.heading; }))
            << "the picture under \"" << state.first << "\" is tied to no moment of the trace";
    }
}

// A line of the trace that writes a count: how it is spelt, whose count it
// is (named as in the code) and the count.
struct CountLine {
    std::string spelling;
    std::string holder;
    int count = 0;
};

std::optional<CountLine> count_line(const std::string& line)
{
    const std::size_t colon = line.rfind(": ");
    if (colon == std::string::npos || colon + 2 == line.size() ||
        line.find_first_not_of("0123456789", colon + 2) != std::string::npos) {
        return std::nullopt;
    }
    const std::string label = line.substr(0, colon);
    const int count = std::stoi(line.substr(colon + 2));
    const auto ends_with = [&label](const std::string& tail) {
        return label.size() > tail.size() &&
               label.compare(label.size() - tail.size(), tail.size(), tail) == 0;
    };
    if (ends_with(".cnt")) {
        return CountLine{"NAME.cnt: N", label.substr(0, label.size() - 4), count};
    }
    if (ends_with(" refcount")) {
        return CountLine{"NAME refcount: N", label.substr(0, label.size() - 9), count};
    }
    if (label == "refcount") {
        return CountLine{"refcount: N", "cp", count};  // print_line("refcount: ", cp.count())
    }
    if (label.rfind("refcount[", 0) == 0 && ends_with("]")) {
        return CountLine{"refcount[I]: N", "vcp" + label.substr(8), count};  // element I of vcp
    }
    return std::nullopt;
}

// Each holders table, by the heading it stands under.
std::map<std::string, State> tabled_states()
{
    std::map<std::string, State> states;
    std::string heading;
    for (const Part& p : walkthrough()) {
        if (p.kind == Part::Kind::heading) {
            heading = p.text;
        } else if (is_holders_table(p)) {
            states[heading] = state_of_table(p);
        }
    }
    return states;
}

// Every count that the trace prints while a pictured state holds is the
// count that the table gives the holder's value.
TEST(Walkthrough, EachTableOfHoldersHasTheCountsTheTracePrintsAtThatMoment)
{
    const std::string& output = ReferenceRun::get().output;
    const std::map<std::string, State> tables = tabled_states();
    for (const Moment& moment : moments) {
        const auto table = tables.find(moment.heading);
        if (table == tables.end()) {
            ADD_FAILURE() << "no holders table under \"" << moment.heading << "\"";
            continue;
        }
        const std::size_t after = output.find(moment.after);
        ASSERT_NE(after, std::string::npos) << moment.after;
        const std::size_t from = after + std::string(moment.after).size();
        const std::size_t to = output.find(moment.before, from);
        ASSERT_NE(to, std::string::npos) << moment.before;
        for (const std::string& line : lines_of(output.substr(from, to - from))) {
            const std::optional<CountLine> read = count_line(line);
            if (!read) {
                continue;
            }
            const auto held = std::find_if(
                table->second.begin(), table->second.end(),
                [&read](const auto& value) { return value.second.holders.count(read->holder) == 1; });
            if (held == table->second.end()) {
                ADD_FAILURE() << "under \"" << moment.heading << "\": the trace prints `" << line
                              << "` at that moment, but the table has no " << read->holder;
                continue;
            }
            EXPECT_EQ(held->second.count, read->count)
                << "under \"" << moment.heading << "\": the trace prints `" << line
                << "` at that moment, but the table gives " << read->holder << "'s value " << held->first
                << " count " << held->second.count;
        }
    }
}

// The glossary's sentence on the count: its number of spellings is the
// trace's, and each example it gives is a line of the trace.
TEST(Walkthrough, GlossaryNamesEverySpellingOfTheCount)
{
    // The lines as the program writes them: a pause that cuts a line in
    // two starts a line, as at a terminal.
    std::vector<std::string> output_lines;
    for (const std::string& segment : ReferenceRun::get().segments) {
        const std::vector<std::string> lines = lines_of(segment);
        output_lines.insert(output_lines.end(), lines.begin(), lines.end());
    }
    std::set<std::string> in_trace;
    for (const std::string& line : output_lines) {
        if (const std::optional<CountLine> read = count_line(line)) {
            in_trace.insert(read->spelling);
        }
    }
    std::ifstream file(WALKTHROUGH_FILE);
    ASSERT_TRUE(file) << "cannot read " << WALKTHROUGH_FILE;
    std::ostringstream text;
    text << file.rdbuf();
    const std::string doc = text.str();
    const std::string opening = "One count has ";
    const std::size_t at = doc.find(opening);
    ASSERT_NE(at, std::string::npos) << "no sentence \"" << opening << "...\"";
    const std::string paragraph = doc.substr(at, doc.find("\n\n", at) - at);

    const std::vector<std::string> numbers = {"one", "two",   "three", "four", "five",
                                              "six", "seven", "eight", "nine"};
    const std::string word =
        paragraph.substr(opening.size(), paragraph.find(' ', opening.size()) - opening.size());
    const auto number = std::find(numbers.begin(), numbers.end(), word);
    ASSERT_NE(number, numbers.end()) << "not a number word: " << word;
    EXPECT_EQ(static_cast<std::size_t>(number - numbers.begin()) + 1, in_trace.size())
        << "the glossary says \"" << word << "\" spellings; the trace has " << in_trace.size();

    std::set<std::string> named;
    const std::vector<std::string> spans = split(paragraph, "`");
    for (std::size_t k = 1; k < spans.size(); k += 2) {
        if (const std::optional<CountLine> read = count_line(spans[k])) {
            EXPECT_NE(std::find(output_lines.begin(), output_lines.end(), spans[k]), output_lines.end())
                << "the glossary's `" << spans[k] << "` is not a line of the trace";
            named.insert(read->spelling);
        }
    }
    EXPECT_EQ(named, in_trace) << "the glossary's examples do not show each spelling once";
}

// The first column of a "line | what happens" table: `LINE`s and
// "(empty line)"s, separated by ", ".
std::optional<std::vector<std::string>> quoted_lines(const std::string& cell)
{
    const std::string empty = "(empty line)";
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < cell.size()) {
        if (cell.compare(at, empty.size(), empty) == 0) {
            lines.emplace_back();
            at += empty.size();
        } else if (cell[at] == '`' && cell.find('`', at + 1) != std::string::npos) {
            const std::size_t close = cell.find('`', at + 1);
            lines.push_back(cell.substr(at + 1, close - at - 1));
            at = close + 1;
        } else {
            return std::nullopt;
        }
        if (at < cell.size()) {
            if (cell.compare(at, 2, ", ") != 0) {
                return std::nullopt;
            }
            at += 2;
        }
    }
    return lines;
}

// A line that a pause cut in two may be quoted from the cut on: `head` is
// what the output had written on that line when a pause came.
bool written_before_a_pause(const std::string& head)
{
    const std::vector<std::string>& segments = ReferenceRun::get().segments;
    return !head.empty() &&
           std::any_of(segments.begin(), segments.end() - 1, [&head](const std::string& segment) {
               return segment.size() >= head.size() &&
                      segment.compare(segment.size() - head.size(), head.size(), head) == 0;
           });
}

// A line as the first column of a line table quotes it.
std::string as_quoted(const std::string& line)
{
    return line.empty() ? "(empty line)" : "`" + line + "`";
}

// What is wrong with a "line | what happens" table against the lines of the
// output block above it: the first row that quotes another line, or the
// lines it leaves out; "" when nothing is.
std::string line_table_fault(const Part& table, const std::vector<std::string>& output)
{
    std::size_t k = 0;
    for (std::size_t r = 1; r < table.rows.size(); ++r) {
        const std::optional<std::vector<std::string>> lines = quoted_lines(table.rows[r].at(0));
        if (!lines) {
            return "row " + std::to_string(r) + " is not `LINE`s or (empty line)s: " + table.rows[r].at(0);
        }
        for (const std::string& line : *lines) {
            if (k == output.size()) {
                return "row " + std::to_string(r) + " quotes " + as_quoted(line) +
                       ", past the end of the output";
            }
            const std::string& real = output[k];
            const bool cut = k == 0 && real.size() > line.size() &&
                             real.compare(real.size() - line.size(), line.size(), line) == 0 &&
                             written_before_a_pause(real.substr(0, real.size() - line.size()));
            if (line != real && !cut) {
                return "row " + std::to_string(r) + " quotes " + as_quoted(line) + ", but the output reads " +
                       as_quoted(real) + " there";
            }
            ++k;
        }
    }
    if (k < output.size()) {
        return "the table leaves out the output's lines from " + as_quoted(output[k]) + " on";
    }
    return "";
}

// Each "line | what happens" table quotes, row by row, every line of the
// output block above it. Its first line may be quoted from where a pause cut
// it: the part before belongs to the block before the pause.
TEST(Walkthrough, EachLineTableQuotesTheOutputBlockAboveIt)
{
    std::string heading;
    const Part* block = nullptr;
    int tables = 0;
    for (const Part& p : walkthrough()) {
        if (p.kind == Part::Kind::heading) {
            heading = p.text;
        } else if (p.kind == Part::Kind::block && p.language == "text") {
            block = &p;
        } else if (p.kind == Part::Kind::table &&
                   p.rows.at(0) == std::vector<std::string>{"line", "what happens"}) {
            ++tables;
            ASSERT_NE(block, nullptr)
                << "under \"" << heading << "\": a line table with no output block above it";
            EXPECT_EQ(line_table_fault(p, lines_of(block->content)), "") << "under \"" << heading << "\"";
        }
    }
    EXPECT_GT(tables, 0) << "no \"line | what happens\" table";
}

// The picture of the ten insertions, its table, the vector of the standard
// library under test and the trace: all four must tell the same story, and
// the picture shades exactly the insertions that grow the vector.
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
    std::set<std::string> growing;  // the nodes whose capacity changes
    std::set<std::string> shaded;   // the nodes shaded as growing the vector
    const std::vector<Part>& parts = walkthrough();
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        if (parts[i].kind != Part::Kind::block || parts[i].content.find("push_back") == std::string::npos) {
            continue;
        }
        // `iK["push_back K<br/>capacity C<br/>[N copied across<br/>]LINE"]`
        // and `class iA,iB,... grows`, which shades the insertions named.
        for (const std::string& line : lines_of(parts[i].content)) {
            const std::size_t first = line.find_first_not_of(' ');
            if (first != std::string::npos && line.compare(first, 6, "class ") == 0) {
                std::istringstream words(line.substr(first + 6));
                std::string ids;
                std::string style;
                words >> ids >> style;
                if (style == "grows") {
                    const std::vector<std::string> named = split(ids, ",");
                    shaded.insert(named.begin(), named.end());
                }
                continue;
            }
            const std::optional<Node> n = node_of(line);
            if (!n || n->label.rfind("push_back ", 0) != 0) {
                continue;
            }
            const std::vector<std::string> fields = split(n->label, "<br/>");
            const std::string capacity = fields.at(1).substr(std::string("capacity ").size());
            const int copied = fields.size() == 4 ? std::stoi(fields[2]) : 0;
            pictured.push_back({capacity, copied, fields.back()});
            if (capacity.find("→") != std::string::npos) {
                growing.insert(n->id);
            }
        }
        for (std::size_t r = 1; r < parts[i + 1].rows.size(); ++r) {
            const std::vector<std::string>& row = parts[i + 1].rows[r];
            tabled.push_back({row.at(1), std::stoi(row.at(2)), without_backticks(row.at(3))});
        }
    }
    EXPECT_EQ(pictured.size(), 10U);
    EXPECT_TRUE(pictured == tabled) << "the timeline and its table differ";
    EXPECT_TRUE(pictured == library) << "the timeline is not what this standard library does";
    EXPECT_FALSE(growing.empty());
    EXPECT_EQ(shaded, growing) << "the shaded insertions are not those whose capacity changes";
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
