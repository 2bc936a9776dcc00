#include "job_pool.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "compat.hpp"
#include "test_support.hpp"

namespace {

// Work that notes its name in a shared file, so the order in which workers ran can be read.
std::function<int()> noting(const std::string& log, const std::string& name, int status = 0) {
  return [log, name, status] {
    std::ofstream(log, std::ios::app) << name << "\n";
    std::printf("out of %s\n", name.c_str());
    std::fflush(stdout);
    std::fprintf(stderr, "err of %s\n", name.c_str());
    return status;
  };
}

std::string read_all(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(JobPool, OneSlotRunsJobsInRankOrderAndShowsEachOutputOnce) {
  scratch_dir dir;
  const std::string log = dir / "log";
  job_pool pool(1);
  const auto c = pool.add({2}, noting(log, "c"));
  const auto a = pool.add({0, 7}, noting(log, "a", 3));
  const auto b = pool.add({1}, noting(log, "b"));

  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(pool.finish(c), 0);
  EXPECT_EQ(pool.finish(a), 1);  // a failing job's status is not 0
  EXPECT_EQ(pool.finish(a), 1);  // nothing shown twice
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "out of c\nout of a\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "err of c\nerr of a\n");
  EXPECT_TRUE(pool.ended(b));  // with one slot, b ran between a and c
  EXPECT_EQ(read_all(log), "a\nb\nc\n");
}

TEST(JobPool, CancelledJobsNeverRunOrAreStopped) {
  scratch_dir dir;
  const std::string log = dir / "log";
  const std::string pid_file = dir / "pid";
  job_pool pool(1);
  const auto sleeper = pool.add({0}, [pid_file] {
    std::ofstream(pid_file) << getpid() << "\n";
    sleep(60);
    return 0;
  });
  const auto queued = pool.add({1}, noting(log, "queued"));
  while (read_all(pid_file).empty()) pool.pump(true);
  const pid_t worker = std::stoi(read_all(pid_file));

  pool.cancel(sleeper);
  pool.cancel(queued);
  EXPECT_EQ(kill(worker, 0), -1);  // stopped and waited for
  EXPECT_TRUE(pool.ended(queued));
  EXPECT_EQ(pool.finish(queued), -1);
  EXPECT_EQ(read_all(log), "");
}

// A worker that is still running when the run lets its lock go does not keep the lock.
TEST(JobPool, WorkersNeverHoldTheRunsLocks) {
  scratch_dir dir;
  const std::string lock_path = dir / "lock";
  const std::string pid_file = dir / "pid";
  bk_file_lock lock;
  ASSERT_EQ(lock.acquire(lock_path, [](long) {}), 0);
  job_pool pool(1);
  const auto sleeper = pool.add({0}, [pid_file] {
    std::ofstream(pid_file) << getpid() << "\n";
    sleep(60);
    return 0;
  });
  while (read_all(pid_file).empty()) pool.pump(true);
  lock.release();

  const int other = open(lock_path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(other, 0);
  EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
  close(other);
  pool.cancel(sleeper);
}

}  // namespace
