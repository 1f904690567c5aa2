// Hosts call the library from many threads at once. Sixteen threads run
// every export over regular, degenerate, empty and failing inputs, many
// times, and each result must equal, bit for bit, the one computed on a
// single thread beforehand. The ThreadSanitizer build (make tsan) runs this
// test to catch data races that happen not to change a result here.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "export_harness.h"
#include "core/geodetic.h"
#include "quorvane.h"

namespace quorvane_test {
namespace {

constexpr int kThreads = 16;
#ifdef QUORVANE_UNDER_SANITIZER
constexpr int kRounds = 10;  // the sanitizers run everything 5 to 20 times slower
#else
constexpr int kRounds = 200;
#endif

struct Job {
  std::string name;
  Args args;
  Outcome want;
};

std::vector<Job> makeJobs() {
  std::vector<Job> jobs;
  for (int k = 0; k < kExportCount; ++k) {
    const Export e = static_cast<Export>(k);
    const std::string prefix = std::string(exportName(e)) + "/";
    Args a = baseArgs(e);
    if (isMap(e)) {
      // 13 x 17 nodes: long enough rows for any grouping of points the
      // sweep may use, with a remainder.
      a.step = 0.5;
      a.region.latMax = a.region.latMin + 6.0;
      jobs.push_back({prefix + "regular", a, {}});
      Args d = a;
      d.sat1.x = 0.0;  // a satellite at the Earth's centre moves every line of sight
      d.sat1.y = 0.0;
      d.sat1.z = 0.0;
      jobs.push_back({prefix + "sat1_at_centre", d, {}});
      d = a;
      const EcefPoint node = quorvane::surfaceEcef(a.region.lonMin + 3.0, a.region.latMin + 2.0);
      d.sat1.x = node.x;  // NaN at one node in the middle of a row
      d.sat1.y = node.y;
      d.sat1.z = node.z;
      jobs.push_back({prefix + "satellite_on_a_node", d, {}});
      d = a;
      d.step = 0.0;
      jobs.push_back({prefix + "step_zero", d, {}});
      d = a;
      d.region.latMax = d.region.latMin - 1.5 * d.step;
      jobs.push_back({prefix + "empty", d, {}});
    } else {
      jobs.push_back({prefix + "regular", a, {}});
      Args d = a;
      d.probability = 1.0;
      jobs.push_back({prefix + "probability_1", d, {}});
      d = a;
      d.sat2 = d.sat1;
      jobs.push_back({prefix + "singular", d, {}});
    }
  }
  for (Job& j : jobs) j.want = call(j.args);
  return jobs;
}

TEST(Concurrency, SixteenThreadsGiveTheSingleThreadedBits) {
  const std::vector<Job> jobs = makeJobs();
  std::atomic<int> waiting{kThreads};
  std::atomic<int64_t> calls{0};
  std::atomic<int64_t> mismatches{0};
  std::mutex firstMutex;
  std::string first;

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Start together, so that the calls overlap from the first one.
      waiting.fetch_sub(1);
      while (waiting.load() > 0) std::this_thread::yield();
      for (int round = 0; round < kRounds; ++round) {
        for (size_t k = 0; k < jobs.size(); ++k) {
          // Each thread walks the jobs from its own starting point.
          const Job& job = jobs[(k + static_cast<size_t>(t) * 3) % jobs.size()];
          const Outcome got = call(job.args);
          calls.fetch_add(1);
          if (!sameOutcome(got, job.want)) {
            mismatches.fetch_add(1);
            const std::lock_guard<std::mutex> lock(firstMutex);
            if (first.empty()) first = job.name + " on thread " + std::to_string(t);
          }
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();

  EXPECT_EQ(calls.load(), int64_t{kThreads} * kRounds * static_cast<int64_t>(jobs.size()));
  EXPECT_EQ(mismatches.load(), 0) << "first mismatch: " << first;
}

// A buffer made on one thread may be released on another.
TEST(Concurrency, BuffersReleasedOnOtherThreads) {
  const Args map = baseArgs(Export::MapDTFO);
  const Args ellipse = baseArgs(Export::Ellipse2DFO);
  const Outcome wantMap = call(map);
  const Outcome wantEllipse = call(ellipse);
  constexpr int kPerThread = 8;

  // Each thread fills its own slots, then checks and releases its
  // neighbour's after everyone has filled theirs.
  std::vector<std::vector<double*>> slots(kThreads);
  std::vector<std::vector<int32_t>> lengths(kThreads);
  std::atomic<int> filled{kThreads};
  std::atomic<int64_t> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < kPerThread; ++k) {
        int32_t counts[2] = {kCountSentinel, kCountSentinel};
        const Args& a = (k + t) % 2 == 0 ? map : ellipse;
        slots[t].push_back(callRaw(a, counts));
        lengths[t].push_back(static_cast<int32_t>(bufferLength(a.which, counts)));
      }
      filled.fetch_sub(1);
      while (filled.load() > 0) std::this_thread::yield();
      const int other = (t + 1) % kThreads;
      for (size_t k = 0; k < slots[other].size(); ++k) {
        double* p = slots[other][k];
        const Outcome& want = (k + static_cast<size_t>(other)) % 2 == 0 ? wantMap : wantEllipse;
        const int32_t n = lengths[other][k];
        bool same = p != nullptr && n == static_cast<int32_t>(want.values.size());
        for (int32_t i = 0; same && i < n; ++i) same = sameDoubleBits(p[i], want.values[i]);
        if (!same) bad.fetch_add(1);
        freeBuff(p);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace quorvane_test
