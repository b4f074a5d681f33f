// The memory's fact store with 100,000 facts: resolve with a query (p99 against 20 ms), the rate
// of remember (against 1,000 facts/s) and the process's peak resident memory (against 100 MB).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bench_util.h"
#include "memory/memory.h"

namespace {

using namespace kest;

constexpr int kFacts = 100000;

// A vocabulary of 5,000 made-up Russian and English words drawn by Zipf's law, as words of
// real text are: a few are in most facts, most are rare.
const std::vector<std::string>& Words() {
  static const std::vector<std::string> words = [] {
    const char* ru[] = {"ка", "ро", "ли", "на", "ст", "ёл", "пр", "ви", "ме", "ту", "ша", "до"};
    const char* en[] = {"ta",  "ber", "lin", "so", "ker", "mo",
                        "dex", "pa",  "ri",  "on", "vel", "us"};
    std::vector<std::string> out;
    for (int i = 0; out.size() < 5000; ++i) {
      const char** syl = i % 2 ? ru : en;
      std::string w;
      for (int k = i / 2 + 1; k > 0; k /= 12) w += syl[k % 12];
      out.push_back(w);
    }
    return out;
  }();
  return words;
}

size_t Zipf(std::mt19937& rng) {
  static const std::vector<double> cumulative = [] {
    std::vector<double> c;
    double sum = 0;
    for (size_t i = 0; i < Words().size(); ++i)
      c.push_back(sum += 1.0 / static_cast<double>(i + 1));
    return c;
  }();
  std::uniform_real_distribution<double> u(0, cumulative.back());
  return std::min(
      static_cast<size_t>(std::lower_bound(cumulative.begin(), cumulative.end(), u(rng)) -
                          cumulative.begin()),
      cumulative.size() - 1);
}

std::string Sentence(std::mt19937& rng, int n) {
  const auto& w = Words();
  std::string s;
  for (int i = 0; i < n; ++i) {
    if (i) s += ' ';
    s += w[Zipf(rng)];
  }
  return s;
}

// Two words among the 30 most common: each is in a large share of the facts.
std::string CommonWords(std::mt19937& rng) {
  const auto& w = Words();
  return w[rng() % 30] + " " + w[rng() % 30];
}

struct Store {
  bench::Tmp dir;
  memory::SqliteFactStore facts{dir.path};
  Store() {
    std::mt19937 rng(42);
    for (int i = 0; i < kFacts; ++i) {
      memory::NewFact f;
      f.subject_id = "me";
      f.type = i % 3 ? "knowledge" : "events";
      f.content = Sentence(rng, 12);
      auto r = facts.Remember("t", f);
      if (!r.ok()) std::fprintf(stderr, "remember: %s\n", r.message().c_str());
    }
  }
};

Store& Shared() {
  static Store s;
  return s;
}

double g_p99_ms[2] = {0, 0}, g_p99_cpu_ms[2] = {0, 0}, g_remember_rate = 0;

// The p99 CPU times of resolve (two words drawn as the facts' words are; two of the most common)
// before words were matched by their stems too (bench/README.md, 2026-12-17).
constexpr double kBeforeStemsCpuMs[2] = {14.8, 10.9};

double ThreadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double P99(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, v.size() * 99 / 100)];
}

// Arg 0: two words drawn as the facts' words are; 1: two of the most common words.
void BM_ResolveQuery(benchmark::State& state) {
  auto& s = Shared();
  std::mt19937 rng(7);
  std::vector<double> ms, cpu;
  for (auto _ : state) {
    std::string q = state.range(0) ? CommonWords(rng) : Sentence(rng, 2);
    double c0 = ThreadCpuMs();
    auto t0 = std::chrono::steady_clock::now();
    auto r = s.facts.Resolve("t", memory::ResolveQuery{"me", q, "", 50});
    ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    cpu.push_back(ThreadCpuMs() - c0);
    benchmark::DoNotOptimize(r);
  }
  g_p99_ms[state.range(0)] = P99(ms);
  g_p99_cpu_ms[state.range(0)] = P99(cpu);
  state.counters["p99_ms"] = g_p99_ms[state.range(0)];
  state.counters["p99_cpu_ms"] = g_p99_cpu_ms[state.range(0)];
}
BENCHMARK(BM_ResolveQuery)->Arg(0)->Arg(1)->Iterations(500)->Unit(benchmark::kMillisecond);

void BM_ResolveNewest(benchmark::State& state) {
  auto& s = Shared();
  for (auto _ : state) {
    auto r = s.facts.Resolve("t", memory::ResolveQuery{"me", "", "", 200});
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ResolveNewest)->Unit(benchmark::kMillisecond);

void BM_Remember(benchmark::State& state) {
  auto& s = Shared();
  std::mt19937 rng(9);
  int64_t n = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    memory::NewFact f;
    f.subject_id = "bench";
    f.type = "knowledge";
    f.content = Sentence(rng, 12);
    auto r = s.facts.Remember("t", f);
    benchmark::DoNotOptimize(r);
    ++n;
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  g_remember_rate = secs > 0 ? n / secs : 0;
  state.SetItemsProcessed(n);
}
BENCHMARK(BM_Remember)->Iterations(5000);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  // Wall time includes waiting for a core on a busy machine; the thread's CPU time does not.
  std::printf(
      "resolve with a query over %d facts, with stems: p99 %.2f ms wall, %.2f ms CPU (before "
      "stems %.1f ms CPU; reference 20 ms)\n",
      kFacts, g_p99_ms[0], g_p99_cpu_ms[0], kBeforeStemsCpuMs[0]);
  std::printf(
      "  with two of the most common words: p99 %.2f ms wall, %.2f ms CPU (before stems %.1f ms "
      "CPU; reference 20 ms)\n",
      g_p99_ms[1], g_p99_cpu_ms[1], kBeforeStemsCpuMs[1]);
  std::printf("remember: %.0f facts/s (reference 1,000 facts/s)\n", g_remember_rate);
  std::printf("peak RSS: %.1f MB (reference 100 MB)\n", ru.ru_maxrss / 1024.0);
  return 0;
}
