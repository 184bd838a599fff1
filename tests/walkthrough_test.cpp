// docs/walkthrough.md quotes the run's output block by block: each quoted
// block must stand in the program's real output, in order.

#include <gtest/gtest.h>
#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "support/child_process.hpp"

namespace {

std::vector<std::string> fenced_blocks(const std::string& path)
{
    std::ifstream file(path);
    std::vector<std::string> blocks;
    std::string block;
    bool inside = false;
    for (std::string line; std::getline(file, line);) {
        if (line.rfind("```", 0) == 0) {
            if (inside) {
                blocks.push_back(block);
            }
            block.clear();
            inside = !inside;
        } else if (inside) {
            block += line + "\n";
        }
    }
    return blocks;
}

TEST(Walkthrough, QuotesTheRealOutputInOrder)
{
    child_process::Launch launch;
    launch.program = DEMO_PATH;
    const std::string output = child_process::run(launch).out;
    const std::vector<std::string> blocks = fenced_blocks(WALKTHROUGH_FILE);
    ASSERT_FALSE(blocks.empty());
    std::size_t from = 0;
    std::size_t covered = 0;
    for (const std::string& block : blocks) {
        // Matched without its last line end: a block may stop at a pause,
        // where the output has none.
        const std::string quoted = block.substr(0, block.size() - 1);
        const std::size_t at = output.find(quoted, from);
        ASSERT_NE(at, std::string::npos) << "not in the output (after byte " << from << "):\n" << block;
        from = at;
        covered = std::max(covered, at + quoted.size());
    }
    EXPECT_EQ(output.substr(covered), "\n") << "the walkthrough stops before the end of the run";
}

}  // namespace
