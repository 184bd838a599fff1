// The operation-script driver: built against the header under check, it
// reads a script of operations on counted pointers from standard input, one
// a line, carries each out and writes on std::cout what it sees. It knows no
// expected value and says nothing about passing or failing: the check reads
// its output and compares it with its own model of a counted pointer.
//
// Output: before operation i the line "@@ i", after the last one "@@ end";
// every other line of the driver's own starts with "= " (see each operation
// below). What Tracer and the pointer write during operation i comes between
// "@@ i" and the next marker, exactly as written: std::cout is flushed after
// every write, so that a run that crashes keeps what it had written.
//
// Holders: slots 0 to 7, each a std::optional<counted_ptr<Tracer>>.
//   make S V        const Tracer t = V; slot S = counted_ptr<Tracer>(t) (S empty)
//   copy D S        slot D = a copy of slot S (D empty, S held)
//   assign D S      *slot D = *slot S (both held; D == S: self-assignment)
//   drop S          slot S destroyed (held)
//   count S         "= count S N": N = slot S's count()
//   arrow S         "= arrow S V": V = slot S's ->val
//   star S          "= star S V": V = (*slot S).val, written as the demo's
//                   print_line writes it: the copy is made before the line is
//                   written and destroyed after it
//   end             every held slot destroyed, slot 0 first
// Failing constructions, each of a pointer that lives only in the operation:
//   fail K V        "= holders ..." (each slot's count, "-" for an empty
//                   one); const Tracer t = V; a counted_ptr<Tracer> made from t
//                   while the K-th allocation from then fails; "= threw ..."
//                   (what was caught), "= made" (it made fewer than K
//                   allocations) or "= made after a failed allocation";
//                   "= holders ..." again
//   refuse          the same with a value whose copy constructor throws, and
//                   "= refusing alive N": how many such values are alive
//                   (the original alone, when nothing is left behind)
// Assignment from holders that the released value itself holds:
//   source A B      node A holds the only other holder of node B; head = head->next[0]
//   target A B C    target's old value A, when destroyed, runs target = third
//                   ("= alive ID N ..." for each node: the objects alive with that id)
// The interface:
//   interface       "= interface NAME VALUE" lines; found by detection, so that
//                   no odd member stops the driver from compiling
// Memory growth, writing nothing:
//   grow PATTERN N  one group of operations, N times, on a silent 24-byte value
// A line that is none of these, or that names a slot in the wrong state, gets
// "= refused" and is not carried out.

#include <cstddef>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include <counted_pointer.hpp>
#include <tracer_element.hpp>

#include <array>
#include <cstdint>
#include <new>
#include <optional>
#include <streambuf>
#include <type_traits>
#include <utility>

#include "failing_allocations.hpp"

namespace {

// The compiler may not drop the allocations of a holder that the program
// makes and destroys unseen: its bytes are taken to be read here. A holder
// is kept as soon as it is made, so that a block it holds is seen even if
// an assignment then loses it.
template <typename T>
void keep(const T& object)
{
    asm volatile("" : : "r"(&object) : "memory");
}

// A count of any integer type, as a number.
template <typename P>
long long count_of(const P& p)
{
    return static_cast<long long>(p.count());
}

// What the demo's values offer (a silent default constructor, copies and a
// destructor, no moves), so that the driver needs of a pointer only what the
// demo needs.

// The growth patterns' value: silent, 24 bytes.
struct Quiet {
    long a = 0;
    long b = 0;
    long c = 0;
};

struct CopyRefused {};

// A value whose copies all throw, counting those alive.
struct Refusing {
    static inline int alive = 0;
    Refusing() { ++alive; }
    Refusing(const Refusing& /*unused*/) { refuse(); }
    Refusing& operator=(const Refusing& /*unused*/)
    {
        refuse();
        return *this;
    }
    ~Refusing() { --alive; }
    [[noreturn]] static void refuse() { throw CopyRefused{}; }
};

// Counts itself, while it lives, in the counter of its id.
class Counted {
public:
    Counted() { ++*alive_; }
    Counted(int id, int* alive) : id_(id), alive_(alive) { ++*alive_; }
    Counted(const Counted& other) : id_(other.id_), alive_(other.alive_) { ++*alive_; }
    Counted& operator=(const Counted& other)
    {
        if (this != &other) {
            --*alive_;
            id_ = other.id_;
            alive_ = other.alive_;
            ++*alive_;
        }
        return *this;
    }
    ~Counted() { --*alive_; }
    int id() const { return id_; }

private:
    static inline int nobody = 0;
    int id_ = 0;
    int* alive_ = &nobody;
};

// A list node: its successors are counted pointers inside the value, each
// in a Link, which is defined once Node is complete: a pointer that asks
// something of its value's type (a C++20 constraint, say) is never named
// with an incomplete one.
struct Link;
struct Node {
    Counted self;
    std::vector<Link> next;
};
struct Link {
    counted_ptr<Node> to;
};

// A value that, when it is destroyed, carries out an assignment of one
// holder from another: the assignment is defined once Hooked is complete,
// as Link is once Node is.
struct Reassignment;
struct Hooked {
    Counted self;
    const Reassignment* on_destruction = nullptr;  // not owned; none by default
    Hooked() = default;
    explicit Hooked(const Counted& c) : self(c) {}
    Hooked(const Hooked&) = default;
    Hooked& operator=(const Hooked&) = default;
    ~Hooked();
};
// `*target = *source`; neither holder is owned.
struct Reassignment {
    counted_ptr<Hooked>* target;
    const counted_ptr<Hooked>* source;
};
Hooked::~Hooked()
{
    if (on_destruction != nullptr) {
        *on_destruction->target = *on_destruction->source;
    }
}

// Writes text with its control characters escaped, cut after 200 characters.
void write_escaped(const char* text)
{
    constexpr std::size_t shown = 200;
    std::string line;
    for (std::size_t i = 0; text[i] != '\0'; ++i) {
        if (i == shown) {
            line += "...";
            break;
        }
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f || c == '\\') {
            constexpr char digits[] = "0123456789abcdef";
            line += c == '\\' ? std::string("\\\\") : std::string("\\x") + digits[c >> 4U] + digits[c & 15U];
        } else {
            line += static_cast<char>(c);
        }
    }
    std::cout << line;
}

// Called in a handler: says what was caught.
void say_thrown()
{
    try {
        throw;
    } catch (const CopyRefused&) {
        std::cout << "= threw the value's own exception\n";
    } catch (const std::bad_alloc&) {
        std::cout << "= threw bad_alloc\n";
    } catch (const std::exception& e) {
        std::cout << "= threw exception ";
        write_escaped(e.what());
        std::cout << '\n';
    } catch (...) {
        std::cout << "= threw something else\n";
    }
}

// Detection of the interface's details, each a word; "absent" where the
// member cannot be called so.
template <typename P, typename = void>
struct Arrow {
    static constexpr const char* noexcept_ = "absent";
};
template <typename P>
struct Arrow<P, std::void_t<decltype(std::declval<const P&>().operator->())>> {
    static constexpr const char* noexcept_ = noexcept(std::declval<const P&>().operator->()) ? "yes" : "no";
};

template <typename P, typename = void>
struct Count {
    static constexpr const char* noexcept_ = "absent";
    static constexpr const char* type = "absent";
};
template <typename P>
struct Count<P, std::void_t<decltype(std::declval<const P&>().count())>> {
    using Type = std::remove_cv_t<std::remove_reference_t<decltype(std::declval<const P&>().count())>>;
    static constexpr const char* noexcept_ = noexcept(std::declval<const P&>().count()) ? "yes" : "no";
    static constexpr const char* type = std::is_same_v<Type, int>                  ? "int"
                                        : std::is_same_v<Type, long>               ? "long"
                                        : std::is_same_v<Type, long long>          ? "long_long"
                                        : std::is_same_v<Type, unsigned>           ? "unsigned_int"
                                        : std::is_same_v<Type, unsigned long>      ? "unsigned_long"
                                        : std::is_same_v<Type, unsigned long long> ? "unsigned_long_long"
                                        : std::is_same_v<Type, short>              ? "short"
                                        : std::is_same_v<Type, unsigned short>     ? "unsigned_short"
                                                                                   : "another";
};

template <typename P, typename T, typename = void>
struct Star {
    static constexpr const char* kind = "absent";
};
template <typename P, typename T>
struct Star<P, T, std::void_t<decltype(*std::declval<const P&>())>> {
    using Type = decltype(*std::declval<const P&>());
    static constexpr const char* kind = std::is_same_v<Type, T>            ? "copy"
                                        : std::is_lvalue_reference_v<Type> ? "reference"
                                                                           : "another";
};

template <typename P, typename = void>
struct Assignment {
    static constexpr const char* returns = "absent";
};
template <typename P>
struct Assignment<P, std::void_t<decltype(std::declval<P&>() = std::declval<const P&>())>> {
    using Type = decltype(std::declval<P&>() = std::declval<const P&>());
    static constexpr const char* returns = std::is_same_v<Type, P&> ? "reference" : "another";
};

const char* yes_no(bool b)
{
    return b ? "yes" : "no";
}

void interface_line(const char* name, const char* value)
{
    std::cout << "= interface " << name << ' ' << value << '\n';
}

// The interface, on a pointer to what the demo's container stage holds.
void interface()
{
    using P = counted_ptr<std::string>;
    interface_line("default_constructor", yes_no(std::is_default_constructible_v<P>));
    interface_line("copy_noexcept", yes_no(std::is_nothrow_copy_constructible_v<P>));
    interface_line("assign_noexcept", yes_no(std::is_nothrow_copy_assignable_v<P>));
    interface_line("arrow_noexcept", Arrow<P>::noexcept_);
    interface_line("count_noexcept", Count<P>::noexcept_);
    interface_line("star", Star<P, std::string>::kind);
    interface_line("assign_returns", Assignment<P>::returns);
    interface_line("count_type", Count<P>::type);
    // A holder moved from: the copy's count says whether the value was handed
    // over (2 holders) or shared (3).
    P source = std::string("probe");
    const P copy = source;
    // NOLINTNEXTLINE(performance-move-const-arg): whether it moves is the question
    const P moved = std::move(source);
    const long long holders = count_of(copy);
    interface_line("move", holders == 2 ? "hands_over" : holders == 3 ? "shares" : "another");
    keep(moved);
}

// The memory growth patterns: each repeats one group of operations, the
// holders that it needs made once before.
enum class Pattern {
    construct,
    copy,
    assign_over_last,
    assign_over_shared,
    assign_same_value,
    assign_self,
    fail_first,
    fail_second,
    throwing_copy,
    none
};

Pattern pattern_named(const std::string& name)
{
    constexpr std::pair<const char*, Pattern> patterns[] = {
        {"construct", Pattern::construct},
        {"copy", Pattern::copy},
        {"assign_over_last", Pattern::assign_over_last},
        {"assign_over_shared", Pattern::assign_over_shared},
        {"assign_same_value", Pattern::assign_same_value},
        {"assign_self", Pattern::assign_self},
        {"fail_first", Pattern::fail_first},
        {"fail_second", Pattern::fail_second},
        {"throwing_copy", Pattern::throwing_copy},
    };
    for (const auto& [text, pattern] : patterns) {
        if (name == text) {
            return pattern;
        }
    }
    return Pattern::none;
}

using Q = counted_ptr<Quiet>;

void assign(Q& to, const Q& from)
{
    to = from;
}

void fail_quietly(std::uint64_t k, const Quiet& value)
{
    failing_allocations::fail_from_now(k);
    try {
        const Q p = value;
        static_cast<void>(failing_allocations::disarm());
        keep(p);
    } catch (...) {
        static_cast<void>(failing_allocations::disarm());
    }
}

void repeat(Pattern pattern, long long n)
{
    const Quiet value;
    const Q a = value;
    Q b = value;
    switch (pattern) {
        case Pattern::construct:
            for (long long i = 0; i < n; ++i) {
                const Q p = value;
                keep(p);
            }
            break;
        case Pattern::copy:
            for (long long i = 0; i < n; ++i) {
                // NOLINTNEXTLINE(performance-unnecessary-copy-initialization): the copy is the pattern
                const Q p = a;
                keep(p);
            }
            break;
        case Pattern::assign_over_last:
            for (long long i = 0; i < n; ++i) {
                Q p = value;
                keep(p);
                assign(p, a);
                keep(p);
            }
            break;
        case Pattern::assign_over_shared:
            for (long long i = 0; i < n; ++i) {
                Q p = a;
                keep(p);
                assign(p, b);
                keep(p);
            }
            break;
        case Pattern::assign_same_value:
            assign(b, a);
            for (long long i = 0; i < n; ++i) {
                assign(b, a);
            }
            break;
        case Pattern::assign_self:
            for (long long i = 0; i < n; ++i) {
                assign(b, b);
            }
            break;
        case Pattern::fail_first:
        case Pattern::fail_second:
            for (long long i = 0; i < n; ++i) {
                fail_quietly(pattern == Pattern::fail_first ? 1 : 2, value);
            }
            break;
        case Pattern::throwing_copy: {
            const Refusing refusing;
            for (long long i = 0; i < n; ++i) {
                try {
                    const counted_ptr<Refusing> p = refusing;
                    keep(p);
                } catch (...) {
                    // whatever it throws, only the memory counts here
                }
            }
            break;
        }
        case Pattern::none:
            break;
    }
    keep(a);
    keep(b);
}

// Takes every character and keeps none.
class Discard : public std::streambuf {
protected:
    int_type overflow(int_type c) override { return traits_type::not_eof(c); }
    std::streamsize xsputn(const char* /*unused*/, std::streamsize n) override { return n; }
};

// What the pointer writes on std::cout meanwhile (its release messages) is
// dropped: the pattern's output is its marker alone, whatever n.
void grow(Pattern pattern, long long n)
{
    Discard nothing;
    std::streambuf* const kept = std::cout.rdbuf(&nothing);
    const auto restore = [kept] {
        std::cout.rdbuf(kept);
        std::cout.clear();
    };
    try {
        repeat(pattern, n);
    } catch (...) {
        restore();
        throw;
    }
    restore();
}

// Node A holds the only other holder of node B; head, holding A, is
// assigned that holder, which the release of A destroys.
void aliased_source(int a, int b)
{
    int alive[2] = {0, 0};
    const auto say_alive = [&] {
        std::cout << "= alive " << a << ' ' << alive[0] << ' ' << b << ' ' << alive[1] << '\n';
    };
    {
        counted_ptr<Node> head = Node{Counted(a, &alive[0]), {}};
        head->next.push_back(Link{counted_ptr<Node>(Node{Counted(b, &alive[1]), {}})});
        say_alive();
        head = head->next[0].to;
        std::cout << "= head " << head->self.id() << " count " << count_of(head) << " next "
                  << head->next.size() << '\n';
        say_alive();
    }
    say_alive();
}

// target's old value A, when destroyed, assigns target = third: that
// assignment, made while target = second is under way, comes last.
void aliased_target(int a, int b, int c)
{
    int alive[3] = {0, 0, 0};
    const auto say_alive = [&] {
        std::cout << "= alive " << a << ' ' << alive[0] << ' ' << b << ' ' << alive[1] << ' ' << c << ' '
                  << alive[2] << '\n';
    };
    {
        counted_ptr<Hooked> target = Hooked(Counted(a, &alive[0]));
        const counted_ptr<Hooked> second = Hooked(Counted(b, &alive[1]));
        const counted_ptr<Hooked> third = Hooked(Counted(c, &alive[2]));
        say_alive();
        const Reassignment target_becomes_third{&target, &third};
        target->on_destruction = &target_becomes_third;
        target = second;
        std::cout << "= target " << target->self.id() << " second " << count_of(second) << " third "
                  << count_of(third) << '\n';
        say_alive();
    }
    say_alive();
}

// One line of the script, read.
struct Operation {
    std::string name;
    std::string word;  // grow's pattern
    std::vector<long long> numbers;
};

Operation parse(const std::string& line)
{
    Operation op;
    std::size_t at = 0;
    std::vector<std::string> words;
    while (at < line.size()) {
        const std::size_t start = line.find_first_not_of(' ', at);
        if (start == std::string::npos) {
            break;
        }
        const std::size_t stop = line.find(' ', start);
        words.push_back(line.substr(start, stop == std::string::npos ? std::string::npos : stop - start));
        at = stop == std::string::npos ? line.size() : stop;
    }
    if (words.empty()) {
        return op;
    }
    op.name = words[0];
    for (std::size_t i = 1; i < words.size(); ++i) {
        char* end = nullptr;
        const long long n = std::strtoll(words[i].c_str(), &end, 10);
        if (end != nullptr && *end == '\0' && !words[i].empty()) {
            op.numbers.push_back(n);
        } else if (op.word.empty() && i == 1) {
            op.word = words[i];
        } else {
            op.name = "";  // refused
        }
    }
    return op;
}

class Driver {
public:
    void run(const Operation& op)
    {
        if (!carry_out(op)) {
            std::cout << "= refused\n";
        }
    }

    void end()
    {
        for (auto& slot : slots_) {
            slot.reset();
        }
    }

private:
    using Holder = counted_ptr<Tracer>;
    static constexpr std::size_t slot_count = 8;

    bool slot_ok(long long s, bool held) const
    {
        return s >= 0 && s < static_cast<long long>(slot_count) &&
               slots_[static_cast<std::size_t>(s)].has_value() == held;
    }

    Holder& at(long long s) { return *slots_[static_cast<std::size_t>(s)]; }

    void holders() const
    {
        std::cout << "= holders";
        for (const auto& slot : slots_) {
            if (slot) {
                std::cout << ' ' << count_of(*slot);
            } else {
                std::cout << " -";
            }
        }
        std::cout << '\n';
    }

    static void say_star(long long s, int value) { std::cout << "= star " << s << ' ' << value << '\n'; }

    void fail(long long k, int value) const
    {
        holders();
        {
            const Tracer t = value;
            failing_allocations::fail_from_now(static_cast<std::uint64_t>(k));
            try {
                const Holder p = t;
                const bool failed = failing_allocations::disarm();
                keep(p);
                std::cout << (failed ? "= made after a failed allocation\n" : "= made\n");
            } catch (...) {
                static_cast<void>(failing_allocations::disarm());
                say_thrown();
            }
            holders();
        }
    }

    void refuse() const
    {
        holders();
        {
            const Refusing refusing;
            try {
                const counted_ptr<Refusing> p = refusing;
                keep(p);
                std::cout << "= made\n";
            } catch (...) {
                say_thrown();
            }
            std::cout << "= refusing alive " << Refusing::alive << '\n';
        }
        holders();
    }

    bool carry_out(const Operation& op)
    {
        const std::vector<long long>& n = op.numbers;
        const auto takes = [&](std::size_t count) { return n.size() == count && op.word.empty(); };
        const auto value = [&](std::size_t i) { return static_cast<int>(n[i]); };
        try {
            if (op.name == "make" && takes(2) && slot_ok(n[0], false)) {
                const Tracer t = value(1);
                slots_[static_cast<std::size_t>(n[0])].emplace(t);
            } else if (op.name == "copy" && takes(2) && slot_ok(n[0], false) && slot_ok(n[1], true)) {
                slots_[static_cast<std::size_t>(n[0])].emplace(at(n[1]));
            } else if (op.name == "assign" && takes(2) && slot_ok(n[0], true) && slot_ok(n[1], true)) {
                at(n[0]) = at(n[1]);
            } else if (op.name == "drop" && takes(1) && slot_ok(n[0], true)) {
                slots_[static_cast<std::size_t>(n[0])].reset();
            } else if (op.name == "count" && takes(1) && slot_ok(n[0], true)) {
                std::cout << "= count " << n[0] << ' ' << count_of(at(n[0])) << '\n';
            } else if (op.name == "arrow" && takes(1) && slot_ok(n[0], true)) {
                // cppcheck-suppress AssignmentAddressToInteger ; ->val is Tracer's int, not the pointer's
                // member
                const int v = at(n[0])->val;
                std::cout << "= arrow " << n[0] << ' ' << v << '\n';
            } else if (op.name == "star" && takes(1) && slot_ok(n[0], true)) {
                const Holder& p = at(n[0]);
                say_star(n[0], (*p).val);
            } else if (op.name == "end" && takes(0)) {
                end();
            } else if (op.name == "fail" && takes(2) && n[0] >= 1) {
                fail(n[0], value(1));
            } else if (op.name == "refuse" && takes(0)) {
                refuse();
            } else if (op.name == "source" && takes(2)) {
                aliased_source(value(0), value(1));
            } else if (op.name == "target" && takes(3)) {
                aliased_target(value(0), value(1), value(2));
            } else if (op.name == "interface" && takes(0)) {
                interface();
            } else if (op.name == "grow" && n.size() == 1 && pattern_named(op.word) != Pattern::none &&
                       n[0] >= 0) {
                grow(pattern_named(op.word), n[0]);
            } else {
                return false;
            }
        } catch (...) {
            say_thrown();
        }
        return true;
    }

    std::array<std::optional<Holder>, slot_count> slots_;
};

}  // namespace

int main()
{
    std::cout << std::unitbuf;
    std::vector<Operation> script;
    for (std::string line; std::getline(std::cin, line);) {
        script.push_back(parse(line));
    }
    {
        Driver driver;
        for (std::size_t i = 0; i < script.size(); ++i) {
            std::cout << "@@ " << i << '\n';
            driver.run(script[i]);
        }
        driver.end();
    }
    std::cout << "@@ end\n";
    return 0;
}
