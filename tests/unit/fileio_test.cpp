// Writing through a temporary file renamed into place, and reading regular files only: what
// stands at the target name is replaced or refused, never written through or waited on.
#include "base/fileio.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

namespace fs = std::filesystem;

// Follows links and returns an empty string when the file cannot be opened, so a missing file
// fails the comparisons with non-empty text below.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Gives each test a fresh folder with two parts: data, where the code under test writes, and
// outside, whose file victim shows whether a write went through a link.
class FileIoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's folders.
    dir_ = fs::temp_directory_path() / ("vxtof_fileio_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "data");
    fs::create_directories(dir_ / "outside");
    // The unnamed stream is closed at the end of this statement, so the text is in the file before
    // the test starts.
    std::ofstream(dir_ / "outside" / "victim") << "keep";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The data folder holds only `expected` entries: no temporary file is left behind.
  void expect_entries(size_t expected) {
    // Counting through the directory also finds temporary files whatever their names are.
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir_ / "data")) {
      (void)e;
      ++n;
    }
    EXPECT_EQ(n, expected);
  }

  fs::path dir_;
};

// Each kind of existing entry is tried with both writers, fopen_replace and write_file_atomic.
// Afterwards the name must hold a regular file with the new text and whatever a link pointed to
// must be unchanged.
TEST_F(FileIoTest, WritesReplaceWhatStandsAtTheName) {
  const fs::path target = dir_ / "data" / "file.bin";
  struct Case {
    const char* what;
    void (*make)(const fs::path& at, const fs::path& victim);
  } cases[] = {
      {"nothing", [](const fs::path&, const fs::path&) {}},
      {"a file", [](const fs::path& at, const fs::path&) { std::ofstream(at) << "old"; }},
      {"a link", [](const fs::path& at, const fs::path& v) { fs::create_symlink(v, at); }},
      {"a dangling link",
       [](const fs::path& at, const fs::path& v) { fs::create_symlink(v.string() + "2", at); }},
      {"a FIFO", [](const fs::path& at, const fs::path&) { ::mkfifo(at.c_str(), 0644); }},
  };
  for (const Case& c : cases) {
    for (const bool through_stdio : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (through_stdio ? ", stdio" : ", whole"));
      // Removes the entry of the previous round. For a link this deletes the link and not its
      // target, and a missing name is no error.
      fs::remove(target);
      c.make(target, dir_ / "outside" / "victim");
      std::string error;
      if (through_stdio) {
        FILE* f = vxtof::fopen_replace(target.string(), &error);
        ASSERT_NE(f, nullptr) << error;
        std::fputs("new", f);
        // The result is inspected only after fclose, because until then the text may still sit in
        // the stdio buffer.
        EXPECT_EQ(std::fclose(f), 0);
      } else {
        EXPECT_TRUE(vxtof::write_file_atomic(target.string(), "new", 3, &error)) << error;
      }
      // symlink_status looks at the name itself. Following a surviving link would find the regular
      // file victim and hide the failure.
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
      EXPECT_EQ(slurp(target), "new");
      EXPECT_EQ(slurp(dir_ / "outside" / "victim"), "keep");
      // Writing through the dangling link would have created victim2.
      EXPECT_FALSE(fs::exists(dir_ / "outside" / "victim2"));
      expect_entries(1);
    }
  }
}

// Covers an AtomicFile dropped before its commit, a directory at the target name and a missing
// parent folder.
TEST_F(FileIoTest, UnfinishedOrRefusedWritesLeaveTheTargetAlone) {
  const fs::path target = dir_ / "data" / "file.bin";
  std::ofstream(target) << "old";
  {
    // The inner scope ends the object's life without a commit; its destructor has to discard the
    // half-written temporary file and leave the old text in place.
    vxtof::AtomicFile f;
    ASSERT_TRUE(f.open(target.string()));
    f.write("half", 4);
  }  // never committed
  EXPECT_EQ(slurp(target), "old");
  expect_entries(1);

  const fs::path dir = dir_ / "data" / "dir";
  fs::create_directory(dir);
  std::string error;
  EXPECT_FALSE(vxtof::write_file_atomic(dir.string(), "x", 1, &error));
  EXPECT_EQ(error, dir.string() + " is a directory");
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_FALSE(vxtof::write_file_atomic((dir_ / "missing" / "f").string(), "x", 1, &error));
  EXPECT_NE(error.find("cannot be written"), std::string::npos) << error;
  // The two entries are file.bin and dir, so the refused writes left no temporary file either.
  expect_entries(2);
}

// A link to a regular file is accepted, since what counts is the file it leads to; a FIFO and a
// directory are refused with a message that starts with the path.
TEST_F(FileIoTest, ReadsTakeRegularFilesOnly) {
  const fs::path data = dir_ / "data";
  std::ofstream(data / "plain") << "abc";
  fs::create_symlink(data / "plain", data / "link");
  ::mkfifo((data / "fifo").c_str(), 0644);  // nobody writes: opening it must not wait
  fs::create_directory(data / "dir");
  struct Case {
    const char* name;
    bool ok;
    const char* error;
  } cases[] = {{"plain", true, ""},
               {"link", true, ""},
               {"fifo", false, " is not a regular file"},
               {"dir", false, " is not a regular file"},
               {"missing", false, " cannot be opened: "}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    const std::string path = (data / c.name).string();
    FILE* f = vxtof::open_regular_read(path, &error);
    EXPECT_EQ(f != nullptr, c.ok);
    if (f) {
      // The zeroed buffer is larger than the 3-byte file, so the read ends at the end of the file
      // and the text is already terminated for the string comparison.
      char buf[8] = {};
      EXPECT_EQ(std::fread(buf, 1, sizeof buf, f), 3u);
      EXPECT_STREQ(buf, "abc");
      std::fclose(f);
    } else {
      // rfind with position 0 matches only at the start, so this is a prefix test. For the missing
      // file the system's reason follows the prefix and is left open.
      EXPECT_EQ(error.rfind(path + c.error, 0), 0u) << error;
    }
  }
}

}  // namespace
