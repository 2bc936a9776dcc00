/*
 * Tests the lock file code. felk_lock_t keeps its entries in items. lock_load and lock_parse read
 * a "dependencies" array; lock_update and lock_update_dep add an entry or replace the one with the
 * same name; lock_find returns an index; and lock_save writes formatted text with a fixed member
 * order. Round trips must reproduce the same bytes. Failed saves must leave the old file and the
 * directory as they were and report errno on stderr. file_size_limit lets a test make a write run
 * out of room part-way through.
 */
#include "lock.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "test_support.hpp"

namespace {

// Fills every text field, so round trips exercise each member.
felk_lock_entry_t full_entry(const std::string& name) {
  felk_lock_entry_t e;
  e.name = name;
  e.version = "^1.2";
  e.source = "https://example.org/" + name + ".git";
  e.branch = "dev";
  e.commit = "0123456789abcdef0123456789abcdef01234567";
  e.method = "tarball";
  e.integrity = "sha256-abc";
  return e;
}

// A load failure is recorded but the test goes on with whatever the lock holds.
felk_lock_t load(const std::string& path) {
  felk_lock_t lock;
  EXPECT_EQ(lock_load(path, lock), 0);
  return lock;
}

std::vector<std::string> names(const felk_lock_t& lock) {
  std::vector<std::string> out;
  for (const auto& e : lock.items) out.push_back(e.name.str());
  return out;
}

// Lowers the largest file this process may write for the life of the object, so that a write
// fails with EFBIG (instead of a signal) even for the superuser.
class file_size_limit {
 public:
  // SIGXFSZ is ignored before the limit is lowered, because a write past RLIMIT_FSIZE would
  // otherwise raise that signal and end the process; with it ignored, the write fails with EFBIG.
  // Only the soft limit is lowered, so the hard limit still allows restoring the old value.
  explicit file_size_limit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = old_;
    lowered.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &lowered);
  }
  ~file_size_limit() {
    // The old limit is restored before the handler, so no write in between can raise the signal
    // with the default action back in place.
    setrlimit(RLIMIT_FSIZE, &old_);
    signal(SIGXFSZ, old_handler_);
  }
  file_size_limit(const file_size_limit&) = delete;
  file_size_limit& operator=(const file_size_limit&) = delete;

 private:
  rlimit old_{};
  sighandler_t old_handler_{};
};

}  // namespace

TEST(LockLoad, MissingFileIsAnEmptyLockAndSavesAsAnEmptyList) {
  scratch_dir dir;
  felk_lock_t lock;
  lock_update(lock, "stale", "s", nullptr, nullptr, nullptr, nullptr, nullptr);
  testing::internal::CaptureStderr();
  // A missing file is not an error and prints nothing, yet it still clears the "stale" entry
  // loaded earlier.
  EXPECT_EQ(lock_load(dir / "felk.lock.json", lock), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(lock.items.empty());

  ASSERT_EQ(lock_save(dir / "felk.lock.json", lock), 0);
  // An empty lock still writes an empty dependencies array.
  EXPECT_EQ(read_file(dir / "felk.lock.json"), "{\n\t\"dependencies\":\t[]\n}\n");
}

TEST(LockLoad, FilesWithoutADependencyListLoadEmpty) {
  struct {
    const char* content;
    const char* fault;  // where the JSON reader says the text breaks, when it does
  } cases[] = {
      {"{}", nullptr},
      {R"({"dependencies": 5})", nullptr},
      {R"({"dependencies": {"name": "a"}})", nullptr},
      {R"([{"name": "a"}])", nullptr},
      {"{\"dependencies\": [", ":1:19: unexpected end of text, expected a value"},
      {"", ":1:1: unexpected end of text, expected a value"},
  };
  scratch_dir dir;
  const std::string path = dir / "felk.lock.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    write_file(path, c.content);
    felk_lock_t lock;
    lock_update(lock, "stale", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    testing::internal::CaptureStderr();
    // Even broken JSON loads as an empty lock with status 0; the reader's two lines go to stderr,
    // and earlier entries are dropped.
    EXPECT_EQ(lock_load(path, lock), 0);
    EXPECT_EQ(
        testing::internal::GetCapturedStderr(),
        c.fault ? "brask: JSON parse error in '" + path + "'\nfelk: " + path + c.fault + "\n" : "");
    EXPECT_TRUE(lock.items.empty());
  }
}

TEST(LockLoad, TakesStringMembersOnlyAndKeepsOddElementsAsEmptyEntries) {
  scratch_dir dir;
  write_file(dir / "l.json", R"({"DEPENDENCIES": [
      {"name": "a", "commit": 42, "Source": "a.git", "extra": "x"},
      7,
      {"source": "nameless.git", "method": null},
      {"name": "a", "commit": "second"}]})");
  felk_lock_t lock = load(dir / "l.json");
  // Member names match regardless of case ("DEPENDENCIES", "Source"). Non-string values such as 42
  // and null are skipped, and "extra" is dropped. The element 7 becomes an empty entry in its
  // place, so the count is 4.
  ASSERT_EQ(lock.items.size(), 4u);
  EXPECT_EQ(lock.items[0].name, "a");
  EXPECT_EQ(lock.items[0].source, "a.git");
  EXPECT_TRUE(lock.items[0].commit.empty());
  EXPECT_EQ(lock.items[1], felk_lock_entry_t{});
  EXPECT_EQ(lock.items[2].source, "nameless.git");
  EXPECT_TRUE(lock.items[2].method.empty());
  // A file holding a name twice is kept as it is; lookups find the first.
  EXPECT_EQ(lock_find(lock, "a"), 0);

  ASSERT_EQ(lock_save(dir / "out.json", lock), 0);
  // Saving always writes "name", even when it is empty, and writes other members only when they
  // are non-empty.
  EXPECT_EQ(read_file(dir / "out.json"),
            "{\n\t\"dependencies\":\t[{\n"
            "\t\t\t\"name\":\t\"a\",\n"
            "\t\t\t\"source\":\t\"a.git\"\n"
            "\t\t}, {\n"
            "\t\t\t\"name\":\t\"\"\n"
            "\t\t}, {\n"
            "\t\t\t\"name\":\t\"\",\n"
            "\t\t\t\"source\":\t\"nameless.git\"\n"
            "\t\t}, {\n"
            "\t\t\t\"name\":\t\"a\",\n"
            "\t\t\t\"commit\":\t\"second\"\n"
            "\t\t}]\n}\n");
}

TEST(LockLoad, LongTextsAreCutToTheirFields) {
  scratch_dir dir;
  const std::string long_name(200, 'n');
  const std::string long_commit(100, 'c');
  write_file(dir / "l.json", R"({"dependencies": [{"name": ")" + long_name + R"(", "commit": ")" +
                                 long_commit + R"("}]})");
  felk_lock_t lock = load(dir / "l.json");
  ASSERT_EQ(lock.items.size(), 1u);
  // Texts longer than a field are cut: a name keeps 127 characters and a commit 63.
  EXPECT_EQ(lock.items[0].name.str(), long_name.substr(0, 127));
  EXPECT_EQ(lock.items[0].commit.str(), long_commit.substr(0, 63));
}

TEST(LockSave, RoundTripsExactlyInTheFixedMemberOrder) {
  scratch_dir dir;
  felk_lock_t lock;
  for (const char* name : {"uart", "spi", "i2c"}) {
    const auto e = full_entry(name);
    lock_update(lock, e.name.c_str(), e.source.c_str(), e.branch.c_str(), e.version.c_str(),
                e.commit.c_str(), e.method.c_str(), e.integrity.c_str());
  }
  lock_update_dep(lock, "bare", "", nullptr, nullptr, nullptr);
  // The second name holds a quote, a backslash and a multibyte character, and its source holds a
  // tab, so escaping must survive the round trip.
  lock_update_dep(lock, "quoted \"\\ \xc3\xa9", "../p\tq", nullptr, "~0.1", nullptr);

  ASSERT_EQ(lock_save(dir / "felk.lock.json", lock), 0);
  const std::string text = read_file(dir / "felk.lock.json");
  felk_lock_t again = load(dir / "felk.lock.json");
  EXPECT_EQ(again.items, lock.items);
  ASSERT_EQ(lock_save(dir / "second.json", again), 0);
  // Loading and saving again must reproduce the first file byte for byte.
  EXPECT_EQ(read_file(dir / "second.json"), text);

  const std::string uart =
      "{\n"
      "\t\t\t\"name\":\t\"uart\",\n"
      "\t\t\t\"source\":\t\"https://example.org/uart.git\",\n"
      "\t\t\t\"version\":\t\"^1.2\",\n"
      "\t\t\t\"branch\":\t\"dev\",\n"
      "\t\t\t\"commit\":\t\"0123456789abcdef0123456789abcdef01234567\",\n"
      "\t\t\t\"method\":\t\"tarball\",\n"
      "\t\t\t\"integrity\":\t\"sha256-abc\"\n"
      "\t\t}";
  // rfind with position 0 tests whether the text starts with this. The member order is name,
  // source, version, branch, commit, method, integrity.
  EXPECT_EQ(text.rfind("{\n\t\"dependencies\":\t[" + uart + ", {", 0), 0u) << text;
  // An empty source is left out, so "bare" writes its name only.
  EXPECT_NE(text.find("{\n\t\t\t\"name\":\t\"bare\"\n\t\t}"), std::string::npos) << text;
  EXPECT_EQ(text.substr(text.size() - 4), "]\n}\n");
}

TEST(LockSave, NewMembersFollowTheOldOnesAndAnOlderTarballEntryIsNoCommit) {
  felk_lock_t lock;
  ASSERT_EQ(lock_parse(R"({"dependencies": [
      {"tree": "t1", "tag": "v1.0.0", "resolved": "1.0.0", "method": "tarball", "name": "a"},
      {"name": "old", "commit": "1.2.0", "method": "tarball"},
      {"name": "git", "commit": "0123456789abcdef0123456789abcdef01234567", "tag": "v2"}]})",
                       "felk.lock.json", lock),
            0);
  scratch_dir dir;
  ASSERT_EQ(lock_save(dir / "felk.lock.json", lock), 0);
  // Unknown members are kept and written after the known ones, here as resolved, tag, tree.
  EXPECT_NE(read_file(dir / "felk.lock.json")
                .find("\"name\":\t\"a\",\n\t\t\t\"method\":\t\"tarball\",\n\t\t\t\"resolved\":\t"
                      "\"1.0.0\",\n\t\t\t\"tag\":\t\"v1.0.0\",\n\t\t\t\"tree\":\t\"t1\"\n"),
            std::string::npos);
  const struct {
    std::size_t index;
    const char* git_commit;
    const char* unpacked;
  } cases[] = {
      {0, "", "1.0.0"},
      {1, "", "1.2.0"},
      {2, "0123456789abcdef0123456789abcdef01234567", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lock.items[c.index].git_commit(), c.git_commit) << c.index;
    // A tarball entry has no git commit. Its unpacked version comes from "resolved" or, in the
    // older form, from "commit". The git entry gives its commit and no unpacked version.
    EXPECT_EQ(lock.items[c.index].unpacked_version(), c.unpacked) << c.index;
  }
}

TEST(LockUpdate, ReplacingDiscardsOldFieldsAndKeepsThePosition) {
  felk_lock_t lock;
  lock_update(lock, "first", "f.git", nullptr, nullptr, nullptr, nullptr, nullptr);
  lock_update(lock, "uart", "old.git", "dev", "^1.0", "abc", "tarball", "sha256-x");
  lock_update(lock, "last", "l.git", nullptr, nullptr, nullptr, nullptr, nullptr);

  // Passing "" or nullptr leaves a field empty, and method and integrity, which this call does not
  // take, are cleared too.
  ASSERT_EQ(lock_update_dep(lock, "uart", "new.git", "", "^2.0", nullptr), 0);
  ASSERT_EQ(names(lock), (std::vector<std::string>{"first", "uart", "last"}));
  felk_lock_entry_t expected;
  expected.name = "uart";
  expected.source = "new.git";
  expected.version = "^2.0";
  EXPECT_EQ(lock.items[1], expected);

  // Names match case-sensitively, so "UART" is appended as a new entry and "Uart" is not found.
  ASSERT_EQ(lock_update_dep(lock, "UART", "u.git", nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(names(lock), (std::vector<std::string>{"first", "uart", "last", "UART"}));
  EXPECT_EQ(lock_find(lock, "uart"), 1);
  EXPECT_EQ(lock_find(lock, "UART"), 3);
  EXPECT_EQ(lock_find(lock, "Uart"), -1);
}

TEST(LockUpdate, ManyEntriesKeepTheirOrder) {
  felk_lock_t lock;
  std::vector<std::string> expected;
  for (int i = 0; i < 9; ++i) {
    expected.push_back("dep" + std::to_string(i));
    ASSERT_EQ(lock_update_dep(lock, expected.back().c_str(), "s", nullptr, nullptr, nullptr), 0);
  }
  EXPECT_EQ(names(lock), expected);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(lock_find(lock, expected[i]), i);
  // Freeing empties items, after which lookups return -1.
  felk_lock_free(lock);
  EXPECT_TRUE(lock.items.empty());
  EXPECT_EQ(lock_find(lock, "dep0"), -1);
}

TEST(LockUpdate, ALongNameIsCutBeforeItIsLookedUp) {
  felk_lock_t lock;
  const std::string long_name(200, 'n');
  lock_update_dep(lock, long_name.c_str(), "one.git", nullptr, nullptr, nullptr);
  // The name is cut to 127 characters before lookup, so the second call replaces the first entry.
  lock_update_dep(lock, long_name.c_str(), "two.git", nullptr, nullptr, nullptr);
  ASSERT_EQ(lock.items.size(), 1u);
  EXPECT_EQ(lock.items[0].name.str(), long_name.substr(0, 127));
  EXPECT_EQ(lock.items[0].source, "two.git");
  // lock_find does not cut its argument, so the full name is not found.
  EXPECT_EQ(lock_find(lock, long_name), -1);
  EXPECT_EQ(lock_find(lock, long_name.substr(0, 127)), 0);
}

TEST(LockUpdate, TextsTakenFromTheLockItselfMayBePassed) {
  felk_lock_t lock;
  for (int i = 0; i < 8; ++i) {
    auto e = full_entry("dep" + std::to_string(i));
    lock_update(lock, e.name.c_str(), e.source.c_str(), e.branch.c_str(), e.version.c_str(),
                e.commit.c_str(), e.method.c_str(), e.integrity.c_str());
  }
  // Capacity now equals size, so the append below must reallocate, and the arguments point into
  // the storage being moved. The code must copy them before growing.
  lock.items.shrink_to_fit();
  // Appending moves the entries; the arguments point into the old ones.
  const felk_lock_entry_t& first = lock.items[0];
  const std::string source = first.source.str();
  ASSERT_EQ(lock_update_dep(lock, "new", first.source.c_str(), first.branch.c_str(),
                            first.version.c_str(), first.commit.c_str()),
            0);
  EXPECT_EQ(lock.items.back().source.str(), source);
  // Replacing an entry with its own texts keeps them.
  const felk_lock_entry_t before = lock.items[3];
  const felk_lock_entry_t& self = lock.items[3];
  lock_update(lock, self.name.c_str(), self.source.c_str(), self.branch.c_str(),
              self.version.c_str(), self.commit.c_str(), self.method.c_str(),
              self.integrity.c_str());
  // The arguments alias the very fields being overwritten.
  EXPECT_EQ(lock.items[3], before);
}

TEST(LockSave, ReplacesALockFileWithoutWritePermission) {
  scratch_dir dir;
  const std::string path = dir / "felk.lock.json";
  write_file(path, "old\n");
  ASSERT_EQ(chmod(path.c_str(), 0444), 0);
  felk_lock_t lock;
  lock_update_dep(lock, "uart", "u.git", nullptr, nullptr, nullptr);
  // Saving replaces a file the process may not write to, and no other file is left in the
  // directory.
  ASSERT_EQ(lock_save(path, lock), 0);
  EXPECT_EQ(load(path).items, lock.items);
  EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"felk.lock.json"}));
}

TEST(LockSave, AFailedWriteKeepsWhatWasThereAndSaysWhy) {
  scratch_dir dir;
  felk_lock_t lock;
  for (int i = 0; i < 20; ++i) {
    auto e = full_entry("dep" + std::to_string(i) + std::string(900, 'x'));
    // Names are cut to 127 characters, but twenty such entries still make the text larger than the
    // 4096-byte limit set below.
    lock_update(lock, e.name.c_str(), e.source.c_str(), nullptr, nullptr, nullptr, nullptr,
                nullptr);
  }

  // A directory where the file should be.
  const std::string taken = dir / "taken";
  ASSERT_EQ(mkdir(taken.c_str(), 0755), 0);
  write_file(taken + "/inside", "kept\n");
  testing::internal::CaptureStderr();
  // A directory at the path fails with EISDIR and is left untouched.
  EXPECT_EQ(lock_save(taken, lock), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "felk: cannot write '" + taken + "' (errno=" + std::to_string(EISDIR) + ")\n");
  EXPECT_EQ(read_file(taken + "/inside"), "kept\n");

  // A write that runs out of room half-way.
  const std::string path = dir / "felk.lock.json";
  const std::string old_text = "{\n\t\"dependencies\":\t[]\n}\n";
  write_file(path, old_text);
  std::string err;
  {
    // The limit lives only in this block, so it is lifted before the file is read back below.
    file_size_limit limit(4096);
    testing::internal::CaptureStderr();
    EXPECT_EQ(lock_save(path, lock), -1);
    err = testing::internal::GetCapturedStderr();
  }
  EXPECT_EQ(err, "felk: cannot write '" + path + "' (errno=" + std::to_string(EFBIG) + ")\n");
  EXPECT_EQ(read_file(path), old_text);
  // No partly written or extra file remains beside the old one.
  EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"felk.lock.json", "taken"}));
}
