/*
 * Tests Channel, which passes values between threads with or without a buffer, and Select, which
 * waits on several channels and runs the handler of the one that is ready. Blocking calls run in
 * helper threads while the test thread supplies the event that should release them: a value, room
 * in the buffer, a close or a cancellation. Results written by a helper are read after it is
 * joined, which also orders the accesses. Several tests end by probing the channel without
 * blocking, to show that an abandoned wait left nothing registered on it.
 */
#include "core/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace vmwp {
namespace {

using namespace std::chrono_literals;

// Retries TrySend (bounded) until a receiver is parked on `ch`: only then can it succeed.
template <class T>
bool TrySendUntilReceiverWaits(Channel<T>& ch, const T& v) {
  // Each failed try is followed by a 1 ms sleep, so the loop gives up after roughly ten seconds or
  // a little more. A receiver that does not arrive then fails the test instead of hanging it.
  for (int i = 0; i < 10000; ++i) {
    if (ch.TrySend(v)) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

TEST(Channel, UnbufferedSendCompletesOnlyWhenReceived) {
  Channel<int> ch;
  EXPECT_EQ(ch.Capacity(), 0u);
  // With no buffer a value can only go straight to a waiting receiver, so the attempt fails at
  // once and keeps nothing for the TryReceive that follows.
  EXPECT_FALSE(ch.TrySend(1));  // nobody receiving
  EXPECT_EQ(ch.TryReceive(), std::nullopt);

  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_TRUE(ch.Send(7));
    sent = true;
  });
  std::this_thread::sleep_for(50ms);  // give a wrongly buffered send the chance to complete
  EXPECT_FALSE(sent);
  EXPECT_EQ(ch.Receive(), 7);
  // The join must follow the Receive: until the value is taken the sender is blocked and would not
  // finish. Only after the join is the flag certain to be set, as the sender writes it once Send
  // has returned.
  sender.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(ch.Size(), 0u);
}

TEST(Channel, TrySendHandsToAWaitingReceiver) {
  Channel<std::string> ch;
  std::optional<std::string> got;
  std::thread receiver([&] { got = ch.Receive(); });
  EXPECT_TRUE(TrySendUntilReceiverWaits(ch, std::string("hello")));
  receiver.join();
  EXPECT_EQ(got, "hello");
}

// With 1 and 2 filling the buffer, 3 is refused; taking 1 frees a slot, 3 then fits, and the rest
// comes out as 2, 3.
TEST(Channel, BufferedHoldsCapacityInOrder) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.Send(2));
  EXPECT_FALSE(ch.TrySend(3));
  EXPECT_EQ(ch.Size(), 2u);
  EXPECT_EQ(ch.TryReceive(), 1);
  EXPECT_TRUE(ch.TrySend(3));
  EXPECT_EQ(ch.Receive(), 2);
  EXPECT_EQ(ch.Receive(), 3);
  EXPECT_EQ(ch.TryReceive(), std::nullopt);
}

// The sender may reach its Send before or after the first Receive. Both timings must give 1 and
// then 2, so the test needs no sleep.
TEST(Channel, BlockedSenderOnFullBufferCompletesWhenRoomOpens) {
  Channel<int> ch(1);
  ASSERT_TRUE(ch.Send(1));
  std::atomic<bool> done{false};
  std::thread sender([&] {
    EXPECT_TRUE(ch.Send(2));
    done = true;
  });
  EXPECT_EQ(ch.Receive(), 1);
  EXPECT_EQ(ch.Receive(), 2);  // the blocked value follows, in order
  sender.join();
  EXPECT_TRUE(done);
}

TEST(Channel, CloseWakesAllWaitersAndDrainsBuffer) {
  Channel<int> unbuffered;
  Channel<int> full(1);
  // Fills the single slot beforehand, so the three senders started below have no room and can end
  // only through the close.
  ASSERT_TRUE(full.Send(0));
  std::atomic<int> receivers_woken{0}, senders_failed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      if (!unbuffered.Receive()) ++receivers_woken;
    });
    // The loop counter is captured by value, because the thread may run after the loop has moved
    // on.
    threads.emplace_back([&, i] {
      if (!full.Send(i + 1)) ++senders_failed;
    });
  }
  std::this_thread::sleep_for(20ms);  // let them block (the outcome is the same if they don't)
  unbuffered.Close();
  full.Close();
  unbuffered.Close();  // idempotent
  for (auto& t : threads) t.join();
  EXPECT_EQ(receivers_woken, 3);
  EXPECT_EQ(senders_failed, 3);
  EXPECT_TRUE(full.Closed());
  // The 0 was accepted before the close and is still handed out. The next call finding nothing
  // proves that none of the three failed senders slipped a value in.
  EXPECT_EQ(full.Receive(), 0);  // buffered before the close: still delivered
  EXPECT_EQ(full.Receive(), std::nullopt);
  EXPECT_FALSE(full.Send(9));
  EXPECT_FALSE(full.TrySend(9));
}

TEST(Channel, CancellationInterruptsSendAndReceive) {
  Channel<int> ch;
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Both results start out as the opposite of what is expected, so the checks cannot pass unless
  // the threads really stored an answer.
  std::optional<int> received = 42;
  bool send_ok = true;
  std::thread receiver([&, ctx = ctx] { received = ch.Receive(ctx); });
  std::thread sender([&, ctx = ctx] {
    // Nothing ever receives from this local channel, so the cancellation is the only thing that
    // can end the Send.
    Channel<int> other;
    send_ok = other.Send(ctx, 1);
  });
  cancel();
  receiver.join();
  sender.join();
  EXPECT_EQ(received, std::nullopt);
  EXPECT_FALSE(send_ok);
  EXPECT_FALSE(ch.Send(ctx, 5));  // already cancelled, no receiver

  // A cancelled sender leaves nothing behind.
  Channel<int> c2;
  auto [ctx2, cancel2] = WithCancel(Context::Background());
  std::thread s2([&, ctx2 = ctx2] { EXPECT_FALSE(c2.Send(ctx2, 3)); });
  std::this_thread::sleep_for(10ms);
  cancel2();
  s2.join();
  // Had the cancelled sender stayed registered, this call could still pick up its 3.
  EXPECT_EQ(c2.TryReceive(), std::nullopt);
}

TEST(Select, PicksTheReadyChannelOfAnyType) {
  Channel<int> ints(1);
  Channel<std::string> strings;
  ASSERT_TRUE(ints.Send(5));
  std::optional<int> got_int;
  bool string_handler_ran = false;
  int which = Select(Context::Background(),
                     Recv(strings, [&](std::optional<std::string>) { string_handler_ran = true; }),
                     Recv(ints, [&](std::optional<int> v) { got_int = v; }));
  // The result is the position of the chosen case in the argument list, counted from 0 after the
  // context.
  EXPECT_EQ(which, 1);
  EXPECT_EQ(got_int, 5);
  EXPECT_FALSE(string_handler_ran);
}

TEST(Select, WaitsForAnUnbufferedSender) {
  Channel<int> ints;
  Channel<std::string> strings;
  std::thread sender([&] { EXPECT_TRUE(strings.Send("up")); });
  std::optional<std::string> got;
  int which = Select(Context::Background(), Recv(ints, [](std::optional<int>) {}),
                     Recv(strings, [&](std::optional<std::string> v) { got = v; }));
  sender.join();
  EXPECT_EQ(which, 1);
  EXPECT_EQ(got, "up");
}

// A closed channel counts as ready: its case is chosen and its handler gets an empty optional.
// Cancellation chooses no case, so the result is -1 and no handler runs.
TEST(Select, ReportsCloseAndCancellation) {
  Channel<int> a, b;
  b.Close();
  std::optional<int> got = 1;
  EXPECT_EQ(Select(Context::Background(), Recv(a, [](std::optional<int>) {}),
                   Recv(b, [&](std::optional<int> v) { got = v; })),
            1);
  EXPECT_EQ(got, std::nullopt);

  Channel<int> c;
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([cancel = cancel] { cancel(); });
  bool ran = false;
  EXPECT_EQ(Select(ctx, Recv(a, [&](std::optional<int>) { ran = true; }),
                   Recv(c, [&](std::optional<int>) { ran = true; })),
            -1);
  canceller.join();
  EXPECT_FALSE(ran);
  // The cancelled select left no receiver behind for a sender to hand to.
  EXPECT_FALSE(a.TrySend(1));
  EXPECT_FALSE(c.TrySend(1));
}

TEST(Select, TimesOutOrPollsWithoutWaiting) {
  Channel<int> a, buffered(1);
  bool ran = false;
  auto mark = [&](std::optional<int>) { ran = true; };
  EXPECT_EQ(SelectFor(Context::Background(), 10ms, Recv(a, mark)), kSelectTimeout);
  // A deadline already in the past turns SelectUntil into a poll. It reports a timeout while
  // nothing is ready, but a value that is already buffered is still delivered.
  const auto past = std::chrono::steady_clock::now() - 1s;
  EXPECT_EQ(SelectUntil(Context::Background(), past, Recv(a, mark), Recv(buffered, mark)),
            kSelectTimeout);
  EXPECT_FALSE(ran);
  ASSERT_TRUE(buffered.TrySend(3));
  EXPECT_EQ(SelectUntil(Context::Background(), past, Recv(a, mark), Recv(buffered, mark)), 1);
  EXPECT_TRUE(ran);
  EXPECT_FALSE(a.TrySend(1));  // no receiver left parked by the polls
}

// Both buffers hold 100 values and 100 are taken in total, so neither channel can run dry before
// the loop ends. A Select that preferred its first case would therefore leave the second count at
// 0.
TEST(Select, RotatesBetweenReadyCases) {
  Channel<int> a(100), b(100);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(a.TrySend(i) && b.TrySend(i));
  int hits[2] = {0, 0};
  for (int i = 0; i < 100; ++i) {
    int w = Select(Context::Background(), Recv(a, [](std::optional<int>) {}),
                   Recv(b, [](std::optional<int>) {}));
    ASSERT_GE(w, 0);
    ++hits[w];
  }
  EXPECT_GT(hits[0], 0);
  EXPECT_GT(hits[1], 0);
}

// Several producers on two unbuffered channels, several consumers selecting over both: every
// completed send is received exactly once, and no value appears that was not sent.
TEST(Select, ConcurrentDeliveryIsExactlyOnce) {
  constexpr int kPerProducer = 2000;
  Channel<int> a, b;
  // One counter per value, 4 * 2000 = 8000 in all. Producer p sends p * 2000 + i, so producer 3
  // with i = 5 sends 6005 and no two sends share a counter.
  std::vector<std::atomic<int>> seen(4 * kPerProducer);
  std::atomic<int> sent{0};
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::vector<std::thread> consumers;
  for (int c = 0; c < 3; ++c) {
    consumers.emplace_back([&, ctx = ctx] {
      auto take = [&](std::optional<int> v) {
        if (v) seen[*v].fetch_add(1);
      };
      // The handler does the counting, so the loop body is empty; it runs until the cancellation
      // makes Select return a negative number.
      while (Select(ctx, Recv(a, take), Recv(b, take)) >= 0) {
      }
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&, p] {
      Channel<int>& ch = p % 2 == 0 ? a : b;
      for (int i = 0; i < kPerProducer; ++i) {
        if (ch.Send(p * kPerProducer + i)) sent.fetch_add(1);
      }
    });
  }
  // The order matters. Cancelling before the producers are done would let the consumers leave and
  // strand producers in Send, which takes no context here. The consumers are joined before
  // counting because a handler may still be running when the matching Send has returned.
  for (auto& t : producers) t.join();
  cancel();
  for (auto& t : consumers) t.join();
  EXPECT_EQ(sent, 4 * kPerProducer);
  for (std::size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], 1) << "value " << i;
}

}  // namespace
}  // namespace vmwp
