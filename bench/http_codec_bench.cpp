// Cost of reading a large reply, against copying the same number of bytes. The parser runs on
// the tunnel side for every relayed request, so it should stay close to a plain copy.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "core/http_codec.h"

namespace {

// Two million body bytes. The replies built from them are kept in function statics, so each timed
// loop only copies or parses and never builds input.
constexpr std::size_t kBodyBytes = 2'000'000;

vz::Bytes toBytes(const std::string& text) { return vz::Bytes(text.begin(), text.end()); }

// Fills the body with the repeating alphabet, so index 0 gives 'a' and index 27 gives 'b'; every
// '\0' from the constructor is overwritten.
std::string body() {
  std::string out(kBodyBytes, '\0');
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>('a' + i % 26);
  return out;
}

// Built on the first call and shared by the copy and parse benchmarks, so both time exactly the
// same bytes; the Content-Length header matches the body size.
const vz::Bytes& lengthFramed() {
  static const vz::Bytes reply =
      toBytes("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
              std::to_string(kBodyBytes) + "\r\n\r\n" + body());
  return reply;
}

// Splits the body into 1024-byte chunks: 1953 full chunks (1,999,872 bytes) and a last chunk of
// 128 bytes, followed by the zero-size chunk.
const vz::Bytes& chunked1KiB() {
  static const vz::Bytes reply = [] {
    std::string text =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
        "Transfer-Encoding: chunked\r\n\r\n";
    const std::string data = body();
    char size[32];
    for (std::size_t at = 0; at < data.size(); at += 1024) {
      const std::size_t n = std::min<std::size_t>(1024, data.size() - at);
      // Chunk sizes are written in hex, so 1024 becomes "400\r\n" and the last chunk's 128 becomes
      // "80\r\n"; 32 bytes hold any size_t in hex plus CRLF and the terminator.
      std::snprintf(size, sizeof size, "%zx\r\n", n);
      text += size;
      text.append(data, at, n);
      text += "\r\n";
    }
    return toBytes(text + "0\r\n\r\n");
  }();
  return reply;
}

void memcpyOf(benchmark::State& state, const vz::Bytes& source) {
  // The target is allocated outside the loop, so only the copy itself is timed.
  vz::Bytes target(source.size());
  for (auto _ : state) {
    std::memcpy(target.data(), source.data(), source.size());
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  // Counts the whole reply, headers included, just as parseOf does, so the two byte rates compare
  // like for like.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * source.size()));
}

void parseOf(benchmark::State& state, const vz::Bytes& reply) {
  for (auto _ : state) {
    auto result = vz::parseResponse(reply);
    benchmark::DoNotOptimize(result.body.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * reply.size()));
}

void BM_MemcpyLengthFramed(benchmark::State& state) { memcpyOf(state, lengthFramed()); }
void BM_ParseLengthFramed(benchmark::State& state) { parseOf(state, lengthFramed()); }
void BM_MemcpyChunked1KiB(benchmark::State& state) { memcpyOf(state, chunked1KiB()); }
void BM_ParseChunked1KiB(benchmark::State& state) { parseOf(state, chunked1KiB()); }

BENCHMARK(BM_MemcpyLengthFramed);
BENCHMARK(BM_ParseLengthFramed);
BENCHMARK(BM_MemcpyChunked1KiB);
BENCHMARK(BM_ParseChunked1KiB);

/// The console output, followed by each parse's time as a multiple of the copy of its bytes.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Keeps the adjusted real time of plain iteration runs only, leaving out aggregate rows, keyed
  // by benchmark name; a later run of the same name overwrites the earlier one.
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Iteration)
        times_[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    printRatio("Content-Length", "BM_ParseLengthFramed", "BM_MemcpyLengthFramed", 3.0);
    printRatio("chunked, 1 KiB chunks", "BM_ParseChunked1KiB", "BM_MemcpyChunked1KiB", 6.0);
  }

 private:
  void printRatio(const char* label, const std::string& parse, const std::string& copy,
                  double target) {
    // Prints nothing when either run is absent, for example when a filter left it out. Otherwise a
    // parse of 0.9 ms against a copy of 0.3 ms prints 3.00x.
    if (!times_.count(parse) || !times_.count(copy)) return;
    std::printf("parseResponse / memcpy, %s: %.2fx (target <= %.0fx)\n", label,
                times_[parse] / times_[copy], target);
  }

  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
