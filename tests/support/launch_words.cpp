/*
 * Puts together the words and the environment a child is started with, and names scratch files;
 * nothing here starts a process.
 */
#include "launch_words.hpp"

#include <gtest/gtest.h>
#include <algorithm>
#include <cstdlib>

namespace child_process {

namespace detail {

std::vector<std::string> command_line(const Launch& launch)
{
    std::vector<std::string> words;
    const char* launcher = launch.use_launcher ? std::getenv("DEMO_LAUNCHER") : nullptr;
    // A variable set to the empty string counts as unset, so no empty word can land in front of
    // the program.
    if (launcher != nullptr && *launcher != '\0') {
        words.emplace_back(launcher);
    }
    words.push_back(launch.program);
    words.insert(words.end(), launch.args.begin(), launch.args.end());
    return words;
}

std::vector<std::string> environment_with(const std::vector<std::string>& current,
                                          const std::vector<std::string>& changes)
{
    // An entry without '=' is its own name, because substr then takes the whole string.
    const auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    std::vector<std::string> env;
    // With A=1, B=2 and the change B=3, A=1 is kept and B=3 follows it.
    std::copy_if(current.begin(), current.end(), std::back_inserter(env), [&](const std::string& entry) {
        return std::none_of(changes.begin(), changes.end(),
                            [&](const std::string& c) { return name_of(c) == name_of(entry); });
    });
    env.insert(env.end(), changes.begin(), changes.end());
    return env;
}

}  // namespace detail

std::string scratch_path(const std::string& stem)
{
    return ::testing::TempDir() + stem + "_" + std::to_string(detail::process_id());
}

}  // namespace child_process
