#ifndef TESTS_SUPPORT_LAUNCH_WORDS_HPP
#define TESTS_SUPPORT_LAUNCH_WORDS_HPP

#include <string>
#include <vector>

#include "child_process.hpp"

// What every platform's child_process::run starts from: the words of the
// command line and the child's environment.
namespace child_process::detail {

// The launcher (DEMO_LAUNCHER, one path) when there is one and the launch
// takes it, then the program and its arguments.
std::vector<std::string> command_line(const Launch& launch);

// `current` (NAME=VALUE entries) with each entry of `changes` in place of
// any entry of the same NAME.
std::vector<std::string> environment_with(const std::vector<std::string>& current,
                                          const std::vector<std::string>& changes);

// This process's id; each platform's run defines it.
unsigned long process_id();

}  // namespace child_process::detail

#endif
