// The documents quote the run's output in ```text blocks. The walkthrough
// claims to cover the whole output: its quoted blocks, in order, must leave
// no part of the real output out. The README's excerpt must stand in it.

#include <gtest/gtest.h>
#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/reference_run.hpp"

namespace {

// The contents of the fenced blocks of a Markdown file whose info string is
// `language`.
std::vector<std::string> fenced_blocks(const std::string& path, const std::string& language)
{
    std::ifstream file(path);
    EXPECT_TRUE(file) << "cannot read " << path;
    std::vector<std::string> blocks;
    std::string block;
    bool inside = false;
    bool wanted = false;
    for (std::string line; std::getline(file, line);) {
        if (line.rfind("```", 0) == 0) {
            if (inside && wanted) {
                blocks.push_back(block);
            }
            wanted = !inside && line.substr(3) == language;
            block.clear();
            inside = !inside;
        } else if (inside) {
            block += line + "\n";
        }
    }
    return blocks;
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

TEST(Walkthrough, QuotesTheWholeOutputInOrderWithoutGaps)
{
    const std::string output = real_output();
    ASSERT_EQ(output, ReferenceRun::get().output);
    const std::vector<std::string> blocks = fenced_blocks(WALKTHROUGH_FILE, "text");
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

TEST(Readme, ExcerptIsTheRealOutput)
{
    const std::string output = real_output();
    const std::vector<std::string> blocks = fenced_blocks(README_FILE, "text");
    ASSERT_FALSE(blocks.empty());
    for (const std::string& block : blocks) {
        EXPECT_NE(output.find(quoted(block)), std::string::npos) << "not in the output:\n" << block;
    }
}

}  // namespace
