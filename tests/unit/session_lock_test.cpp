/*
 * Checks that a session can have one holder at a time, both when locked through a lock file and
 * when claimed by its text. In both tests a first holder lives in an inner scope, a second attempt
 * must throw SessionInUse, and after the scope ends the same attempt must succeed.
 */
#include "signin/session_lock.hpp"

#include <gtest/gtest.h>

#include <unistd.h>
#include <filesystem>

namespace {

namespace fs = std::filesystem;

class SessionLockTest : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test binaries that run at the same time out of each other's directory.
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
    // Both holders are in one process, so a lock owned by the process as a whole, such as an fcntl
    // record lock, would let the second one in.
    EXPECT_THROW(signin::SessionLock(lock_path, path("42_session_0.txt")), signin::SessionInUse);
  }
  // Released with its holder.
  EXPECT_NO_THROW(signin::SessionLock(lock_path, path("42_session_0.txt")));
}

TEST(SessionClaim, OneHolderPerSessionTextNamedByItsDigest) {
  const std::string text = "tgate1:c2Vzc2lvbi10ZXh0";
  const auto name = signin::session_claim_name(text);
  EXPECT_TRUE(name.starts_with("tgate-session-")) << name;
  // The name must not reveal the session text it stands for.
  EXPECT_EQ(name.find("c2Vzc2lvbi10ZXh0"), std::string::npos);
  EXPECT_NE(name, signin::session_claim_name("tgate1:b3RoZXI="));
  {
    const signin::SessionClaim first(text);
    EXPECT_THROW(signin::SessionClaim{text}, signin::SessionInUse);
    EXPECT_NO_THROW(signin::SessionClaim{"tgate1:b3RoZXI="});
  }
  // Released with its holder.
  EXPECT_NO_THROW(signin::SessionClaim{text});
}

}  // namespace
