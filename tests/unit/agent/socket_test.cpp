/*
 * Exercises DialPipe against real Unix sockets in temporary directories, covering a dial that has
 * to wait, one that times out and ones that fail at once. The fixture fills the listener's queue
 * first, so a further dial cannot complete until something accepts. The tests tell the outcomes
 * apart by the error text, so its wording matters here.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <filesystem>
#include <future>
#include <thread>

#include "agent/socket.h"

namespace vmwp::agent {
namespace {

using std::chrono::milliseconds;
using ::testing::HasSubstr;
using ::testing::Not;

// A listener whose backlog is full: backlog 0 admits one pending connection, held here.
class FullBacklog : public ::testing::Test {
 protected:
  // The order counts: the listener must exist before the first dial, and that dial must take the
  // only queue place before a test dials again. mkdtemp overwrites the X characters in place,
  // hence the writable array.
  void SetUp() override {
    char tmpl[] = "/tmp/vmwp-socket-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/listener";
    auto l = ListenPipe(path_, 0);
    ASSERT_TRUE(l) << ErrorText(l.error());
    listener_ = std::move(*l);
    auto pending = DialPipe(path_, milliseconds(5000));
    ASSERT_TRUE(pending) << ErrorText(pending.error());
    pending_ = std::move(*pending);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string dir_, path_;
  // Both descriptors are members so that they stay open for the whole test.
  UniqueFd listener_, pending_;
};

// Two accepts are needed: the first takes the fixture's pending connection and frees the place the
// waiting dial needs, the second takes the dialled one.
TEST_F(FullBacklog, DialWaitsUntilTheListenerAccepts) {
  auto accepted = std::async(std::launch::async, [this] {
    std::this_thread::sleep_for(milliseconds(300));  // the dial is waiting by then
    return UniqueFd(::accept(listener_.get(), nullptr, nullptr));
  });
  auto fd = DialPipe(path_, milliseconds(20'000));
  ASSERT_TRUE(fd) << ErrorText(fd.error());
  // Waiting for the future here ensures the first accept is over before the second starts on the
  // same listener.
  EXPECT_TRUE(accepted.get().valid());
  // The dialled socket is connected: what it writes arrives at the listener's side.
  UniqueFd second(::accept(listener_.get(), nullptr, nullptr));
  ASSERT_TRUE(second.valid());
  // With MSG_NOSIGNAL a closed peer makes send fail instead of raising a signal that would end the
  // test program.
  ASSERT_EQ(::send(fd->get(), "x", 1, MSG_NOSIGNAL), 1);
  char c = 0;
  EXPECT_EQ(::recv(second.get(), &c, 1, 0), 1);
  EXPECT_EQ(c, 'x');
}

TEST_F(FullBacklog, DialThatIsNeverAcceptedTimesOut) {
  auto fd = DialPipe(path_, milliseconds(300));
  ASSERT_FALSE(fd);
  const std::string text = ErrorText(fd.error());
  EXPECT_THAT(text, HasSubstr("dial unix " + path_));
  EXPECT_THAT(text, HasSubstr("timed out"));
  EXPECT_THAT(text, Not(HasSubstr("peer of user")));
}

// The limit is 60 seconds, yet neither error may mention a timeout: a missing file and a socket
// file without a listener are final, unlike a full queue, which is worth waiting for.
TEST(DialPipe, MissingOrRefusingSocketFailsAtOnce) {
  char tmpl[] = "/tmp/vmwp-socket-test-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  {
    auto l = ListenPipe(dir + "/closed");
    ASSERT_TRUE(l);
  }  // the socket file stays, nobody listens: connection refused
  for (const char* name : {"/absent", "/closed"}) {
    auto fd = DialPipe(dir + name, milliseconds(60'000));
    ASSERT_FALSE(fd) << name;
    EXPECT_THAT(ErrorText(fd.error()), HasSubstr("dial unix " + dir + name));
    EXPECT_THAT(ErrorText(fd.error()), Not(HasSubstr("timed out"))) << name;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vmwp::agent
