/*
 * Checks how a session text is stored in a file and how it is encoded. The file tests work in a
 * directory of their own: they put something at the session path, call load_session or
 * save_session, and then inspect the content, the mode bits and the number of directory entries. A
 * failed save has to throw, keep what was there and leave nothing extra behind. The last tests
 * cover the text encoding without touching the disk.
 */
#include "signin/session_store.hpp"
#include "telegram/error.hpp"
#include "telegram/session_text.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

class SessionStore : public testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep parallel runs and neighbouring tests apart. Leftovers
    // under the same name are removed first, since several tests count the directory's entries.
    dir_ = fs::temp_directory_path() / ("tgate-store-" + std::to_string(::getpid()) + "-" +
                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    file_ = (dir_ / "42_session_0.txt").string();
  }
  void TearDown() override {
    // Removal needs write and search permission on the directory, so the owner's rights are
    // restored first.
    fs::permissions(dir_, fs::perms::owner_all);
    fs::remove_all(dir_);
  }
  // The temporary stream closes at the end of the statement, so the bytes are in the file before
  // the caller goes on.
  void write(const std::string& content) { std::ofstream(file_, std::ios::binary) << content; }
  std::string read() {
    std::ifstream in(file_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path dir_;
  std::string file_;
};

TEST(SessionFileName, NamedAfterTheApplicationId) {
  EXPECT_EQ(signin::session_file_name(42), "42_session_0.txt");
  EXPECT_EQ(signin::session_file_name(1234567), "1234567_session_0.txt");
}

TEST_F(SessionStore, AbsentFileGivesNothing) { EXPECT_FALSE(signin::load_session(file_).has_value()); }

TEST_F(SessionStore, LoadStripsSurroundingWhitespace) {
  struct Case {
    const char* content;
    const char* loaded;
  };
  // Whitespace inside the text stays, as in "ab c". A blank or empty file still gives a value, the
  // empty string, which keeps it distinct from an absent file.
  const Case cases[] = {{"abc", "abc"}, {"  abc\n", "abc"}, {"\r\n\tab c \n\n", "ab c"}, {" \n\n \t", ""}, {"", ""}};
  for (const auto& c : cases) {
    write(c.content);
    auto loaded = signin::load_session(file_);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(*loaded, c.loaded) << '"' << c.content << '"';
  }
}

TEST_F(SessionStore, UnreadableFileIsAFailureNotAnAbsence) {
  fs::create_directories(file_);  // a directory where the file should be
  EXPECT_ANY_THROW(signin::load_session(file_));
}

// A FIFO would block the reader until some writer came; it is refused at once instead.
TEST_F(SessionStore, FifoIsRefusedWithoutWaiting) {
  ASSERT_EQ(::mkfifo(file_.c_str(), 0600), 0);
  try {
    signin::load_session(file_);
    FAIL() << "a FIFO was read";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find("not a regular file"), std::string::npos) << error.what();
  }
}

TEST_F(SessionStore, SaveWritesTheTextExactlyWithOwnerOnlyPermissions) {
  signin::save_session(file_, "tgate1:AAAA");
  EXPECT_EQ(read(), "tgate1:AAAA");
  struct stat info {};
  ASSERT_EQ(::stat(file_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600);
}

TEST_F(SessionStore, SaveReplacesAWorldReadableFileAndLeavesNoTemporaries) {
  write("old session that is much longer than the new one");
  fs::permissions(file_, fs::perms::all);
  signin::save_session(file_, "new");
  EXPECT_EQ(read(), "new");
  struct stat info {};
  ASSERT_EQ(::stat(file_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600);
  // One entry means the session file itself and no temporary next to it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(SessionStore, FailedSaveLeavesNoTemporaryBehind) {
  fs::create_directories(fs::path(file_) / "occupied");  // rename over a non-empty directory fails
  EXPECT_ANY_THROW(signin::save_session(file_, "next"));
  // The remaining entry is the directory standing at the session path.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(SessionStore, FailedWriteKeepsThePreviousSession) {
  write("previous");
  // A child whose files may not grow past 4 bytes: the new session cannot be written.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // By default SIGXFSZ would kill the child at the size limit. Ignored, it lets the write fail
    // with EFBIG, which save_session can report.
    signal(SIGXFSZ, SIG_IGN);
    const rlimit small{4, 4};
    setrlimit(RLIMIT_FSIZE, &small);
    try {
      signin::save_session(file_, "a session text longer than four bytes");
    } catch (const std::exception&) {
      // _exit skips gtest's teardown and the exit handlers, so the child cannot remove the
      // directory the parent is about to inspect. Status 0 means the save threw, 1 that it claimed
      // success.
      _exit(0);
    }
    _exit(1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the failed write was not reported";
  EXPECT_EQ(read(), "previous");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST(SessionText, RoundTripsAnyBinlog) {
  // Lengths 0 to 3 cover every remainder modulo three, where padding differs. The binary case
  // passes its length, 3 + 7 = 10, because a plain literal would end at the leading NUL; it is
  // split so that the b of "binary" is not read as part of \x10.
  for (std::string binlog : {std::string(), std::string("a"), std::string("ab"), std::string("abc"),
                             std::string("\0\xff\x10"
                                         "binary\n",
                                         10),
                             std::string(1000, '\x7f')})
    EXPECT_EQ(telegram::decode_session_text(telegram::encode_session_text(binlog)), binlog);
}

TEST(SessionText, TextsThatDoNotDecodeAreInvalidSessions) {
  // Covers a missing prefix, an incomplete group, a character outside the alphabet, another prefix
  // and too much padding.
  for (const char* text :
       {"garbage", "tgate1:abc", "tgate1:ab!d", "tgate2:AAAA", "tgate1:A===", "tgate1:AAAA====", "1BVtsOK8Bu3Z"})
    EXPECT_THROW(telegram::decode_session_text(text), telegram::InvalidSession) << text;
}

}  // namespace
