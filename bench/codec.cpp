// Frame codec throughput: encoding and decoding 32 KiB Data frames (the local
// reader's largest chunk), next to a plain memcpy of the same size measured in
// the same run. Prints encode/memcpy and decode/memcpy at the end; the aim is
// 0.8 or more for each.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "mux/frame.hpp"

namespace {

using nebu::mux::Frame;

constexpr std::size_t kChunk = 32 * 1024;

std::vector<std::uint8_t> sample_payload() {
  std::vector<std::uint8_t> b(kChunk);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 131 + 17);
  return b;
}

// Page-aligned buffers, so that the baseline's placement is known.
struct AlignedBuffer {
  explicit AlignedBuffer(std::size_t n) : p(static_cast<std::uint8_t*>(std::aligned_alloc(4096, n))) {}
  ~AlignedBuffer() { std::free(p); }
  AlignedBuffer(const AlignedBuffer&) = delete;
  AlignedBuffer& operator=(const AlignedBuffer&) = delete;
  std::uint8_t* p;
};

// A plain memcpy of kChunk bytes from range(0) bytes into a page to range(1)
// bytes into another. The speed of the copy depends on both.
void BM_Memcpy(benchmark::State& state) {
  const auto payload = sample_payload();
  AlignedBuffer src(kChunk + 4096), dst(kChunk + 4096);
  std::uint8_t* from = src.p + state.range(0);
  std::uint8_t* to = dst.p + state.range(1);
  std::memcpy(from, payload.data(), kChunk);
  for (auto _ : state) {
    benchmark::DoNotOptimize(from);
    std::memcpy(to, from, kChunk);
    benchmark::DoNotOptimize(to);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunk));
}
// The baseline: two 16-byte aligned buffers half a page apart.
BENCHMARK(BM_Memcpy)->Args({0, 2048});
// For comparison only: the same offset within a page (the fastest case); a
// source 10 bytes into its buffer, as the payload of a received message is;
// and a destination 10 bytes past the source, where an encoded payload lands
// relative to a source of the same alignment (much slower on some
// processors; see append_bytes in frame.cpp).
BENCHMARK(BM_Memcpy)->Args({0, 0});
BENCHMARK(BM_Memcpy)->Args({10, 0});
BENCHMARK(BM_Memcpy)->Args({0, 10});

void BM_Encode(benchmark::State& state) {
  const Frame frame = Frame::data(7, sample_payload());
  for (auto _ : state) {
    auto wire = frame.encode();
    benchmark::DoNotOptimize(wire.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunk));
}
BENCHMARK(BM_Encode);

void BM_Decode(benchmark::State& state) {
  const auto wire = Frame::data(7, sample_payload()).encode();
  for (auto _ : state) {
    benchmark::DoNotOptimize(wire.data());
    auto r = Frame::decode(wire);
    if (!r.ok()) {
      state.SkipWithError("decode failed");
      break;
    }
    benchmark::DoNotOptimize(r.value().v);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunk));
}
BENCHMARK(BM_Decode);

// The console output as usual, plus the bytes-per-second rate of every
// iteration run kept for the ratios.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.error_occurred) continue;
      // Each repetition, or only the mean when aggregates alone are reported.
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "mean") continue;
      auto it = run.counters.find("bytes_per_second");
      if (it == run.counters.end()) continue;
      const std::string name =
          run.run_name.function_name + (run.run_name.args.empty() ? "" : "/" + run.run_name.args);
      auto& acc = run.run_type == Run::RT_Aggregate ? means_[name] : rates_[name];
      acc.sum += it->second.value;
      acc.count += 1;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // Mean over repetitions; 0 when the benchmark did not run.
  double rate(const std::string& name) const {
    for (const auto* m : {&rates_, &means_}) {
      auto it = m->find(name);
      if (it != m->end() && it->second.count > 0) return it->second.sum / it->second.count;
    }
    return 0.0;
  }

 private:
  struct Acc {
    double sum = 0;
    int count = 0;
  };
  std::map<std::string, Acc> rates_;
  std::map<std::string, Acc> means_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const double memcpy_rate = reporter.rate("BM_Memcpy/0/2048");
  if (memcpy_rate <= 0) {
    std::printf("memcpy baseline did not run; no ratios\n");
    return 0;
  }
  std::printf("\nmemcpy %.2f GB/s (32 KiB, destination half a page past the source)\n", memcpy_rate / 1e9);
  const struct {
    const char* name;
    const char* label;
  } rows[] = {
      {"BM_Memcpy/0/0", "memcpy, same offset within a page"},
      {"BM_Memcpy/10/0", "memcpy, source 10 bytes into a page"},
      {"BM_Memcpy/0/10", "memcpy, destination 10 bytes past the source"},
      {"BM_Encode", "encode"},
      {"BM_Decode", "decode"},
  };
  for (const auto& row : rows) {
    const double r = reporter.rate(row.name);
    if (r <= 0) continue;
    std::printf("%-46s %6.2f GB/s, ratio to memcpy %.2f\n", row.label, r / 1e9, r / memcpy_rate);
  }
  std::printf("target for encode and decode: 0.80 or more\n");
  return 0;
}
