// Drives the data copy for bench/copy: copies BK_COPY_BENCH_SOURCE to
// BK_COPY_BENCH_TARGET and prints the time it took. Disabled in the test
// run; the bench runs it with
//   bk_storage_tests --gtest_also_run_disabled_tests --gtest_filter=CopyBench.DISABLED_Run
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "services/storage/copy.h"

namespace bk::storage {
namespace {

TEST(CopyBench, DISABLED_Run) {
  const char* source = std::getenv("BK_COPY_BENCH_SOURCE");
  const char* target = std::getenv("BK_COPY_BENCH_TARGET");
  ASSERT_TRUE(source && target) << "BK_COPY_BENCH_SOURCE and BK_COPY_BENCH_TARGET name the trees";
  const auto start = std::chrono::steady_clock::now();
  CopyTotals last;
  auto st = copyDir(source, target, [&](const CopyTotals& t) { last = t; });
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(st) << st.error().message;
  std::printf("copy-seconds %.6f bytes %llu files %llu\n", took.count(), static_cast<unsigned long long>(last.Bytes),
              static_cast<unsigned long long>(last.Files));
}

}  // namespace
}  // namespace bk::storage
