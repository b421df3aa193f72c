#include "signin/session_lock.hpp"

#include <gtest/gtest.h>

#include <unistd.h>
#include <filesystem>

namespace {

namespace fs = std::filesystem;

class SessionLockTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tgate-lock-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  fs::path dir_;
};

TEST_F(SessionLockTest, ASecondHolderOfTheSameSessionIsRefused) {
  const auto lock_path = path("42_session_0.txt.lock");
  {
    signin::SessionLock first(lock_path, path("42_session_0.txt"));
    EXPECT_THROW(signin::SessionLock(lock_path, path("42_session_0.txt")), signin::SessionInUse);
  }
  // Released with its holder.
  EXPECT_NO_THROW(signin::SessionLock(lock_path, path("42_session_0.txt")));
}

TEST(SessionLockPath, NamesTheSessionNotItsText) {
  EXPECT_EQ(signin::session_lock_path("42_session_0.txt", ""), "42_session_0.txt.lock");
  const auto by_auth = signin::session_lock_path("42_session_0.txt", "tgate1:c2Vzc2lvbi10ZXh0");
  EXPECT_TRUE(by_auth.starts_with("tgate-session-")) << by_auth;
  EXPECT_EQ(by_auth.find("c2Vzc2lvbi10ZXh0"), std::string::npos);
  EXPECT_EQ(by_auth, signin::session_lock_path("other.txt", "tgate1:c2Vzc2lvbi10ZXh0"));
  EXPECT_NE(by_auth, signin::session_lock_path("42_session_0.txt", "tgate1:b3RoZXI="));
}

}  // namespace
