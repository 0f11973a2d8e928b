// Storage a thread keeps from one call to the next: the next holder on the
// thread finds the capacity (empty), a holder inside a holder and a holder on
// another thread take vectors of their own, and what one writes no other
// sees.

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "runtime/thread_kept.hpp"

namespace {

struct Tag;

TEST(ThreadKept, TheNextHolderOnTheThreadFindsTheStorageAndNoOtherShares) {
  double const* first = nullptr;
  {
    ZLV::ThreadKept<double, Tag> holder;
    holder.get().assign(5000, 1.5);
    first = holder.get().data();
  }
  ZLV::ThreadKept<double, Tag> next;
  EXPECT_TRUE(next.get().empty());
  EXPECT_GE(next.get().capacity(), 5000u);
  EXPECT_EQ(next.get().data(), first);
  next.get().assign(100, 2.0);
  {
    // Inside a holder (a call inside a call): storage of its own.
    ZLV::ThreadKept<double, Tag> inner;
    EXPECT_TRUE(inner.get().empty());
    EXPECT_NE(inner.get().data(), first);
    inner.get().assign(300, 3.0);
  }
  double const* other = nullptr;
  std::thread([&] {
    ZLV::ThreadKept<double, Tag> on_other_thread;
    on_other_thread.get().assign(200, 4.0);
    other = on_other_thread.get().data();
  }).join();
  EXPECT_NE(other, first);
  ASSERT_EQ(next.get().size(), 100u);
  for (double v : next.get()) EXPECT_EQ(v, 2.0);
}

}  // namespace
