// Zip extraction: entries land below the directory with one callback per file; hostile, oversized
// and damaged archives write nothing outside and leave no partial file.
#include "drivers/archive_extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <vxtof/log.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

// One archive member as make_zip writes it. The defaults make {"a.bin", "alpha"} a regular file,
// while a directory or a symlink has to name its type, and link is used just for AE_IFLNK.
struct Entry {
  Entry(std::string n, std::string d = "", mode_t t = AE_IFREG, std::string l = "")
      : name(std::move(n)), data(std::move(d)), type(t), link(std::move(l)) {}
  std::string name;
  std::string data;
  mode_t type;
  std::string link;  // symlink target
};

// Write callback for libarchive: client is the string handed to archive_write_open. Returning len
// reports the whole block as consumed; a negative value would fail the write.
la_ssize_t append(struct archive*, void* client, const void* buf, size_t len) {
  auto* out = static_cast<std::string*>(client);
  out->append(static_cast<const char*>(buf), len);
  return static_cast<la_ssize_t>(len);
}

// A stored zip of the entries, written as given (no name clean-up).
std::string make_zip(const std::vector<Entry>& entries) {
  std::string out;
  struct archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  // Stored data keeps its full length in the zip, so the 5000-byte entry of the damaged-archive
  // test really takes up 5000 bytes.
  archive_write_set_options(a, "zip:compression=store");
  // Without this libarchive pads the last block with zeros, and a cut at half of the string would
  // no longer be half of the zip.
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open(a, &out, nullptr, append, nullptr);
  for (const Entry& e : entries) {
    struct archive_entry* ae = archive_entry_new();
    archive_entry_set_pathname(ae, e.name.c_str());
    archive_entry_set_filetype(ae, e.type);
    archive_entry_set_perm(ae, 0644);
    if (e.type == AE_IFLNK) archive_entry_set_symlink(ae, e.link.c_str());
    // Directories and symlinks carry no data here, so their size is declared as 0; a regular file
    // must declare its size before the data is written.
    archive_entry_set_size(ae, e.type == AE_IFREG ? static_cast<la_int64_t>(e.data.size()) : 0);
    archive_write_header(a, ae);
    if (!e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(ae);
  }
  // Closing writes the central directory through append, so out is a complete zip only after this
  // call.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// Callback for zip_extract that copies each path into the vector behind arg. Returning 0 lets the
// extraction go on; a non-zero result stops it, as the last test shows.
int collect(const char* path, void* arg) {
  static_cast<std::vector<std::string>*>(arg)->push_back(path);
  return 0;
}

// Gives each test a scratch tree with two siblings: "out" is the target of the extraction and
// "side" is a place outside it where a stray write would show up.
class ArchiveExtractTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vx_log_disable();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The test name and the process id keep tests that run in parallel processes out of each
    // other's directories.
    root_ = fs::absolute("scratch") / (std::string(info->name()) + "_" + std::to_string(getpid()));
    // Process ids are reused, so an aborted run may have left a directory of the same name behind.
    fs::remove_all(root_);
    fs::create_directories(root_ / "out");
    fs::create_directories(root_ / "side");
    // The tests build the expected callback paths as out_ + "a.bin", which needs the slash at the
    // end.
    out_ = (root_ / "out").string() + "/";
  }
  void TearDown() override { fs::remove_all(root_); }

  // Saves the zip beside "out", where tree() of the target does not see it, and extracts it with
  // collect. The result is the number of files or a negative code; found_ holds the paths of this
  // call alone.
  int extract(const std::string& zip, const vxtof::ExtractLimits& limits = {}) {
    const fs::path p = root_ / "a.zip";
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before zip_extract opens it.
    std::ofstream(p, std::ios::binary) << zip;
    found_.clear();
    return vxtof::zip_extract(p.c_str(), out_.c_str(), collect, &found_, limits);
  }
  // Every path below a directory, relative to it, sorted.
  static std::vector<std::string> tree(const fs::path& dir) {
    std::vector<std::string> names;
    // The iterator does not follow directory symlinks by default, and its order is unspecified,
    // hence the sort below.
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      names.push_back(fs::relative(e.path(), dir).generic_string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path root_;
  std::string out_;
  std::vector<std::string> found_;
};

TEST_F(ArchiveExtractTest, EntriesLandBelowTheDirectoryWithOneCallbackPerFile) {
  const std::string zip = make_zip(
      {{"a.bin", "alpha"}, {"sub/", "", AE_IFDIR}, {"sub/deep/b.bin", "beta"}, {"./c.bin", ""}});
  // Four entries but three files: "sub/" is a directory and is not counted. "sub/deep" has no
  // entry of its own and must be created for b.bin, and "./c.bin" has to lose its "./".
  EXPECT_EQ(extract(zip), 3);
  EXPECT_EQ(tree(root_ / "out"),
            (std::vector<std::string>{"a.bin", "c.bin", "sub", "sub/deep", "sub/deep/b.bin"}));
  // The callbacks come in archive order, so c.bin is last here although the sorted tree lists it
  // second.
  EXPECT_EQ(found_,
            (std::vector<std::string>{out_ + "a.bin", out_ + "sub/deep/b.bin", out_ + "c.bin"}));
  std::ifstream in(root_ / "out/sub/deep/b.bin");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "beta");
  // Extracting again replaces the files.
  EXPECT_EQ(extract(make_zip({{"a.bin", "again"}})), 1);
  EXPECT_EQ(fs::file_size(root_ / "out/a.bin"), 5u);
}

TEST_F(ArchiveExtractTest, HostileEntriesRefuseTheWholeArchive) {
  // The absolute path points into "side", so writing it would be caught by the same check as the
  // dot-dot cases.
  const std::string side = (root_ / "side" / "x.bin").string();
  struct Case {
    const char* what;
    Entry bad;
  } cases[] = {
      {"dot-dot", {"../side/x.bin", "x"}},
      {"nested dot-dot", {"sub/../../side/x.bin", "x"}},
      {"absolute", {side, "x"}},
      {"symlink", {"link", "", AE_IFLNK, "../side"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A good entry first: a refusal anywhere means nothing at all is written.
    EXPECT_EQ(extract(make_zip({{"good.bin", "ok"}, c.bad, {"after.bin", "ok"}})), -2);
    EXPECT_TRUE(tree(root_ / "out").empty());
    EXPECT_TRUE(tree(root_ / "side").empty());
    EXPECT_TRUE(found_.empty());
  }
}

TEST_F(ArchiveExtractTest, LimitsOnEntriesAndBytes) {
  vxtof::ExtractLimits limits;
  // The limit is inclusive: two entries pass with max_entries = 2, three are refused.
  limits.max_entries = 2;
  EXPECT_EQ(extract(make_zip({{"1", "a"}, {"2", "b"}}), limits), 2);
  // The accepted archive left "1" and "2" behind; they must go before an empty tree can prove that
  // the next one wrote nothing.
  fs::remove_all(root_ / "out");
  fs::create_directories(root_ / "out");
  EXPECT_EQ(extract(make_zip({{"1", "a"}, {"2", "b"}, {"3", "c"}}), limits), -2);
  EXPECT_TRUE(tree(root_ / "out").empty());

  limits = {};
  limits.max_total_bytes = 10;
  // The limit applies to the sum: 5 + 6 = 11 bytes exceed 10, though each file alone would fit.
  EXPECT_EQ(extract(make_zip({{"1", "12345"}, {"2", "123456"}}), limits), -2);
  EXPECT_TRUE(tree(root_ / "out").empty());
}

TEST_F(ArchiveExtractTest, SymlinkOnDiskDoesNotRedirectAFile) {
  // Opening out/link/x.bin in the ordinary way would follow this link and create side/x.bin.
  fs::create_directory_symlink(root_ / "side", root_ / "out" / "link");
  EXPECT_LT(extract(make_zip({{"link/x.bin", "x"}})), 0);
  EXPECT_TRUE(tree(root_ / "side").empty());
}

TEST_F(ArchiveExtractTest, DamagedArchivesFailWithoutPartialFiles) {
  // The first entry makes up nearly the whole zip, so the cut at half its size falls inside the
  // data of a.bin and also removes the central directory.
  const std::string zip = make_zip({{"a.bin", std::string(5000, 'a')}, {"b.bin", "bbbb"}});
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"garbage", std::string(300, '\x5a')},
      {"cut", zip.substr(0, zip.size() / 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_LT(extract(c.bytes), 0);
    // Looks for leftover temporary names only; it does not demand that the directory is empty.
    for (const std::string& name : tree(root_ / "out")) {
      EXPECT_EQ(name.find(".part"), std::string::npos) << name;
    }
  }
  // An archive that cannot be opened has its own code, and the callback may be null.
  EXPECT_EQ(vxtof::zip_extract((root_ / "missing.zip").c_str(), out_.c_str(), nullptr, nullptr),
            -1);
}

TEST_F(ArchiveExtractTest, CallbackCanStopTheExtraction) {
  // extract() is tied to collect, so this test writes the zip itself to pass another callback.
  const fs::path p = root_ / "a.zip";
  std::ofstream(p, std::ios::binary) << make_zip({{"1", "a"}, {"2", "b"}});
  auto stop = [](const char*, void*) { return 1; };
  // The callback runs after its file is in place: "1" stays on disk, "2" is never written, and the
  // result is -4 instead of a count.
  EXPECT_EQ(vxtof::zip_extract(p.c_str(), out_.c_str(), stop, nullptr), -4);
  EXPECT_EQ(tree(root_ / "out"), std::vector<std::string>{"1"});
}

}  // namespace
