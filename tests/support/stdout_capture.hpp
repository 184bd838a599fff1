#ifndef TESTS_SUPPORT_STDOUT_CAPTURE_HPP
#define TESTS_SUPPORT_STDOUT_CAPTURE_HPP

#include <gtest/gtest.h>
#include <iostream>
#include <streambuf>
#include <string>

// For tests of what the pointer and the element write: while a test runs,
// std::cout writes into a string instead of the console. The string's room
// is reserved up front, so capturing allocates nothing while a test counts
// allocations.
class StdoutCapture : public ::testing::Test {
protected:
    void SetUp() override { saved_ = std::cout.rdbuf(&sink_); }
    void TearDown() override { std::cout.rdbuf(saved_); }

    // Everything written since the last call (or since the test began).
    std::string take() { return sink_.take(); }

private:
    class Sink : public std::streambuf {
    public:
        Sink() { text_.reserve(1U << 16U); }
        std::string take()
        {
            std::string taken = text_;
            text_.clear();
            return taken;
        }

    protected:
        int_type overflow(int_type c) override
        {
            if (!traits_type::eq_int_type(c, traits_type::eof())) {
                text_.push_back(traits_type::to_char_type(c));
            }
            return traits_type::not_eof(c);
        }
        std::streamsize xsputn(const char* s, std::streamsize n) override
        {
            text_.append(s, static_cast<std::size_t>(n));
            return n;
        }

    private:
        std::string text_;
    };

    Sink sink_;
    std::streambuf* saved_ = nullptr;
};

#endif
