// What counted_ptr costs next to std::shared_ptr and next to the least a
// shared count can cost: one plain increment and decrement of a heap int.

#include <benchmark/benchmark.h>
#include <cstddef>
#include <iostream>
#include <memory>
#include <streambuf>
#include <string>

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

// counted_ptr names no element_type: these helpers give both pointers one
// way to be made from a value.
template <typename T>
struct element_of;
template <typename T>
struct element_of<counted_ptr<T>> {
    using type = T;
};
template <typename T>
struct element_of<std::shared_ptr<T>> {
    using type = T;
};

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
Ptr holder_of(const typename element_of<Ptr>::type& value)
{
    return make_holder(value, static_cast<const Ptr*>(nullptr));
}

// The floor of the sharing path: the count's own increment and decrement.
void BM_CopyNotLast_PlainCount(benchmark::State& state)
{
    const auto count = std::make_unique<int>(1);
    int* c = count.get();
    for (auto _ : state) {
        benchmark::DoNotOptimize(c);
        ++*c;
        benchmark::ClobberMemory();
        --*c;
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_CopyNotLast_PlainCount);

// Copy construction and destruction of a holder that is not the last.
template <typename Ptr>
void BM_CopyNotLast(benchmark::State& state)
{
    const QuietCout quiet;  // for the release at the end
    const Ptr owner = holder_of<Ptr>(typename element_of<Ptr>::type{});
    for (auto _ : state) {
        const Ptr copy = owner;  // NOLINT(performance-unnecessary-copy-initialization): the copy is timed
        // The address the copy holds is its result. Keeping the whole object
        // instead would push it through memory, a cost of the harness alone.
        benchmark::DoNotOptimize(copy.operator->());
    }
}
BENCHMARK_TEMPLATE(BM_CopyNotLast, counted_ptr<int>);
BENCHMARK_TEMPLATE(BM_CopyNotLast, std::shared_ptr<int>);
BENCHMARK_TEMPLATE(BM_CopyNotLast, counted_ptr<std::string>);

// Copy assignment between holders of two values, neither ever released.
template <typename Ptr>
void BM_AssignOtherValue(benchmark::State& state)
{
    const QuietCout quiet;
    const Ptr one = holder_of<Ptr>(1);
    const Ptr two = holder_of<Ptr>(2);
    const Ptr* sources[2] = {&one, &two};
    Ptr target = one;
    std::size_t next = 1;
    for (auto _ : state) {
        target = *sources[next];
        next ^= 1U;
        benchmark::DoNotOptimize(target);
    }
}
BENCHMARK_TEMPLATE(BM_AssignOtherValue, counted_ptr<int>);
BENCHMARK_TEMPLATE(BM_AssignOtherValue, std::shared_ptr<int>);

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
BENCHMARK(BM_MakeAndRelease_CountedPtr);

void BM_MakeAndRelease_MakeShared(benchmark::State& state)
{
    for (auto _ : state) {
        std::shared_ptr<int> p = std::make_shared<int>(42);
        benchmark::DoNotOptimize(p);
    }
}
BENCHMARK(BM_MakeAndRelease_MakeShared);

void BM_MakeAndRelease_SharedPtrNew(benchmark::State& state)
{
    for (auto _ : state) {
        std::shared_ptr<int> p(new int(42));
        benchmark::DoNotOptimize(p);
    }
}
BENCHMARK(BM_MakeAndRelease_SharedPtrNew);

// Reading a Tracer's payload: -> reaches the shared value, * copies it (and
// the copy's two trace lines go to the discarding stream).
void BM_ReadTracer_Arrow(benchmark::State& state)
{
    const QuietCout quiet;
    const counted_ptr<Tracer> p = Tracer(7);
    for (auto _ : state) {
        benchmark::DoNotOptimize(p->val);
    }
}
BENCHMARK(BM_ReadTracer_Arrow);

void BM_ReadTracer_Star(benchmark::State& state)
{
    const QuietCout quiet;
    const counted_ptr<Tracer> p = Tracer(7);
    for (auto _ : state) {
        benchmark::DoNotOptimize((*p).val);
    }
}
BENCHMARK(BM_ReadTracer_Star);

}  // namespace

BENCHMARK_MAIN();
