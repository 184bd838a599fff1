// What counted_ptr costs next to std::shared_ptr, and next to the same memory
// work done with two raw pointers and no class around them.
//
// Every holder, whatever its type, goes through one harness: owner and copy
// are non-const objects, and each passes through DoNotOptimize as a whole
// object, so every compiler keeps both in memory and times the same loads
// and stores for each type.
//
// std::shared_ptr counts with plain increments while the process has never
// started a thread (libstdc++ asks the C library), and with atomic ones
// after. The *Atomic cases are registered last: the first of them starts and
// joins one thread, so they and only they take the atomic path when the
// benchmarks run in order.

#include <benchmark/benchmark.h>
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include <counted_pointer.hpp>
#include <tracer_element.hpp>

namespace {

// A stream buffer that drops everything, so that the release message and
// Tracer's lines cost only the formatting, not the console.
class Discard : public std::streambuf {
protected:
    int_type overflow(int_type c) override { return traits_type::not_eof(c); }
    std::streamsize xsputn(const char* /*s*/, std::streamsize n) override { return n; }
};

// Sends std::cout to a Discard while it lives.
class QuietCout {
public:
    QuietCout() : saved_(std::cout.rdbuf(&discard_)) {}
    QuietCout(const QuietCout&) = delete;
    QuietCout& operator=(const QuietCout&) = delete;
    QuietCout(QuietCout&&) = delete;
    QuietCout& operator=(QuietCout&&) = delete;
    ~QuietCout() { std::cout.rdbuf(saved_); }

private:
    Discard discard_;
    std::streambuf* saved_;
};

// The i-th of many distinct values.
template <typename T>
T value_for(int i);
template <>
int value_for<int>(int i)
{
    return i;
}
template <>
std::string value_for<std::string>(int i)
{
    return std::to_string(i);
}

// Both pointers made from a value the way each is meant to be: counted_ptr
// copies it, shared_ptr takes make_shared's single allocation.
template <typename T>
counted_ptr<T> make_holder(const T& value, const counted_ptr<T>* /*tag*/)
{
    return counted_ptr<T>(value);
}
template <typename T>
std::shared_ptr<T> make_holder(const T& value, const std::shared_ptr<T>* /*tag*/)
{
    return std::make_shared<T>(value);
}

template <typename Ptr>
struct element_of;
template <typename T>
struct element_of<counted_ptr<T>> {
    using type = T;
};
template <typename T>
struct element_of<std::shared_ptr<T>> {
    using type = T;
};

template <typename Ptr>
Ptr holder_of(int i)
{
    using T = typename element_of<Ptr>::type;
    return make_holder(value_for<T>(i), static_cast<const Ptr*>(nullptr));
}

// Per-element time, for the workloads that handle many holders an iteration.
void report_per_element(benchmark::State& state, std::size_t elements)
{
    state.counters["per_element"] =
        benchmark::Counter(static_cast<double>(elements),
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Adds the minimum over repetitions to the mean, median and spread that
// --benchmark_repetitions reports: for a latency the least disturbed run.
void with_min(benchmark::internal::Benchmark* b)
{
    b->ComputeStatistics("min",
                         [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });
}

// The vector sizes of the fills, 8 to 4096 by factors of 8, with the minimum.
void fill_sizes(benchmark::internal::Benchmark* b)
{
    b->RangeMultiplier(8)->Range(8, 4096);
    with_min(b);
}

// Starts and joins one thread, once: from then on libstdc++'s shared_ptr
// counts atomically, for the rest of the process.
void leave_single_threaded_mode()
{
    static const bool done = [] {
        std::thread([] {}).join();
        return true;
    }();
    benchmark::DoNotOptimize(done);
}

// The memory work of copying and destroying a holder that is not the last,
// with no class around it: the two pointers copied from an owner kept in
// memory, the count raised through the copied pointer, the copy kept in
// memory, the count lowered through it and tested for zero.
struct RawHolder {
    int* val;
    int* cnt;
};

void BM_CopyFloor_RawPointers(benchmark::State& state)
{
    // On the free store, as a counted_ptr's value and count are.
    const auto value = std::make_unique<int>(0);
    const auto count = std::make_unique<int>(1);
    RawHolder owner{value.get(), count.get()};
    for (auto _ : state) {
        benchmark::DoNotOptimize(owner);
        RawHolder copy{owner.val, owner.cnt};
        ++*copy.cnt;
        benchmark::DoNotOptimize(copy);
        if (--*copy.cnt == 0) {
            std::abort();  // as a last holder would release: never, here
        }
    }
}
BENCHMARK(BM_CopyFloor_RawPointers)->Apply(with_min);

// The floor once more, with one read added before the decrement: the use
// count and the count beside it read together as one 8-byte word, as
// libstdc++'s shared_ptr release does (use and weak count) to find a last
// owner quickly. The read follows the 4-byte increment of one half.
void BM_CopyFloor_ThenReadBothCounts(benchmark::State& state)
{
    const auto value = std::make_unique<int>(0);
    struct alignas(8) TwoCounts {
        std::array<int, 2> use_and_weak;
    };
    const auto counts = std::make_unique<TwoCounts>(TwoCounts{{1, 1}});
    RawHolder owner{value.get(), counts->use_and_weak.data()};
    for (auto _ : state) {
        benchmark::DoNotOptimize(owner);
        RawHolder copy{owner.val, owner.cnt};
        ++*copy.cnt;
        benchmark::DoNotOptimize(copy);
        std::uint64_t both = 0;
        std::memcpy(&both, copy.cnt, sizeof both);
        if (both == 0x100000001U || --*copy.cnt == 0) {
            std::abort();  // a last holder: never, here
        }
    }
}
BENCHMARK(BM_CopyFloor_ThenReadBothCounts)->Apply(with_min);

// Copy construction and destruction of a holder that is not the last.
template <typename Ptr>
void BM_Copy(benchmark::State& state)
{
    const QuietCout quiet;  // for the release at the end
    Ptr owner = holder_of<Ptr>(0);
    for (auto _ : state) {
        benchmark::DoNotOptimize(owner);
        Ptr copy = owner;
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK_TEMPLATE(BM_Copy, counted_ptr<int>)->Apply(with_min);
BENCHMARK_TEMPLATE(BM_Copy, counted_ptr<std::string>)->Apply(with_min);
BENCHMARK_TEMPLATE(BM_Copy, std::shared_ptr<int>)->Apply(with_min);

// One copy from each of 1024 owners of distinct values in turn: the counts
// are independent, so this is throughput, not the latency of one address.
constexpr int many_owners = 1024;

template <typename Ptr>
void BM_ManyOwners(benchmark::State& state)
{
    const QuietCout quiet;
    std::vector<Ptr> owners;
    owners.reserve(many_owners);
    for (int i = 0; i < many_owners; ++i) {
        owners.push_back(holder_of<Ptr>(i));
    }
    for (auto _ : state) {
        for (Ptr& owner : owners) {
            benchmark::DoNotOptimize(owner);
            Ptr copy = owner;
            benchmark::DoNotOptimize(copy);
        }
    }
    report_per_element(state, owners.size());
}
BENCHMARK_TEMPLATE(BM_ManyOwners, counted_ptr<int>)->Apply(with_min);
BENCHMARK_TEMPLATE(BM_ManyOwners, counted_ptr<std::string>)->Apply(with_min);
BENCHMARK_TEMPLATE(BM_ManyOwners, std::shared_ptr<int>)->Apply(with_min);

// N copies of one holder appended to a new vector, which then dies. As it
// grows the vector relocates its elements: counted_ptr, having no move
// operations, copies each one across and destroys the old one (a raise and
// a lower of the count); shared_ptr moves it, leaving the count alone.
// With `reserved`, the storage is reserved up front and nothing relocates,
// so the difference between the two is what growing costs each type.
template <typename Ptr>
void fill_vectors(benchmark::State& state, bool reserved)
{
    const QuietCout quiet;
    const auto n = static_cast<std::size_t>(state.range(0));
    Ptr owner = holder_of<Ptr>(0);
    for (auto _ : state) {
        std::vector<Ptr> copies;
        if (reserved) {
            copies.reserve(n);
        }
        for (std::size_t i = 0; i < n; ++i) {
            benchmark::DoNotOptimize(owner);
            copies.push_back(owner);
        }
        benchmark::DoNotOptimize(copies.data());
    }
    report_per_element(state, n);
}

template <typename Ptr>
void BM_VectorFill(benchmark::State& state)
{
    fill_vectors<Ptr>(state, false);
}
BENCHMARK_TEMPLATE(BM_VectorFill, counted_ptr<int>)->Apply(fill_sizes);
BENCHMARK_TEMPLATE(BM_VectorFill, counted_ptr<std::string>)->Apply(fill_sizes);
BENCHMARK_TEMPLATE(BM_VectorFill, std::shared_ptr<int>)->Apply(fill_sizes);

template <typename Ptr>
void BM_VectorFillReserved(benchmark::State& state)
{
    fill_vectors<Ptr>(state, true);
}
BENCHMARK_TEMPLATE(BM_VectorFillReserved, counted_ptr<int>)->Apply(fill_sizes);
BENCHMARK_TEMPLATE(BM_VectorFillReserved, std::shared_ptr<int>)->Apply(fill_sizes);

// Copy assignment between holders of two values, neither ever released.
template <typename Ptr>
void BM_AssignOtherValue(benchmark::State& state)
{
    const QuietCout quiet;
    Ptr one = holder_of<Ptr>(1);
    Ptr two = holder_of<Ptr>(2);
    Ptr target = one;
    for (auto _ : state) {
        benchmark::DoNotOptimize(two);
        target = two;
        benchmark::DoNotOptimize(target);
        benchmark::DoNotOptimize(one);
        target = one;
        benchmark::DoNotOptimize(target);
    }
}
BENCHMARK_TEMPLATE(BM_AssignOtherValue, counted_ptr<int>)->Apply(with_min);
BENCHMARK_TEMPLATE(BM_AssignOtherValue, std::shared_ptr<int>)->Apply(with_min);

// Construction from a value and the final release: two allocations and two
// frees for counted_ptr and shared_ptr(new), one each for make_shared.
void BM_MakeAndRelease_CountedPtr(benchmark::State& state)
{
    const QuietCout quiet;
    for (auto _ : state) {
        counted_ptr<int> p = 42;
        benchmark::DoNotOptimize(p);
    }
}
BENCHMARK(BM_MakeAndRelease_CountedPtr)->Apply(with_min);

void BM_MakeAndRelease_MakeShared(benchmark::State& state)
{
    for (auto _ : state) {
        std::shared_ptr<int> p = std::make_shared<int>(42);
        benchmark::DoNotOptimize(p);
    }
}
BENCHMARK(BM_MakeAndRelease_MakeShared)->Apply(with_min);

void BM_MakeAndRelease_SharedPtrNew(benchmark::State& state)
{
    for (auto _ : state) {
        std::shared_ptr<int> p(new int(42));
        benchmark::DoNotOptimize(p);
    }
}
BENCHMARK(BM_MakeAndRelease_SharedPtrNew)->Apply(with_min);

// Reading a Tracer's payload: -> reaches the shared value, * copies it (and
// the copy's two trace lines go to the discarding stream).
void BM_ReadTracer_Arrow(benchmark::State& state)
{
    const QuietCout quiet;
    counted_ptr<Tracer> p = Tracer(7);
    for (auto _ : state) {
        benchmark::DoNotOptimize(p);
        benchmark::DoNotOptimize(p->val);
    }
}
BENCHMARK(BM_ReadTracer_Arrow)->Apply(with_min);

void BM_ReadTracer_Star(benchmark::State& state)
{
    const QuietCout quiet;
    counted_ptr<Tracer> p = Tracer(7);
    for (auto _ : state) {
        benchmark::DoNotOptimize(p);
        benchmark::DoNotOptimize((*p).val);
    }
}
BENCHMARK(BM_ReadTracer_Star)->Apply(with_min);

// The atomic path of std::shared_ptr: the same harnesses, once a thread has
// been started and joined. Registered last, so that they run last.
template <typename Ptr>
void BM_CopyAtomic(benchmark::State& state)
{
    leave_single_threaded_mode();
    BM_Copy<Ptr>(state);
}
BENCHMARK_TEMPLATE(BM_CopyAtomic, std::shared_ptr<int>)->Apply(with_min);

template <typename Ptr>
void BM_ManyOwnersAtomic(benchmark::State& state)
{
    leave_single_threaded_mode();
    BM_ManyOwners<Ptr>(state);
}
BENCHMARK_TEMPLATE(BM_ManyOwnersAtomic, std::shared_ptr<int>)->Apply(with_min);

template <typename Ptr>
void BM_VectorFillAtomic(benchmark::State& state)
{
    leave_single_threaded_mode();
    BM_VectorFill<Ptr>(state);
}
BENCHMARK_TEMPLATE(BM_VectorFillAtomic, std::shared_ptr<int>)->Apply(fill_sizes);

}  // namespace

BENCHMARK_MAIN();
