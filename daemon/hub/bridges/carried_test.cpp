#include "hub/bridges/carried.h"

#include "base/tasks.h"
#include "base/testing/testing.h"

namespace orvane::hub {
namespace {

using Place = CarriedConnections::Place;

// Forwards, by their addresses.
int a = 0, b = 0, c = 0;

std::vector<std::unique_ptr<Place>> take(CarriedConnections& carried, const void* forward, size_t count) {
  std::vector<std::unique_ptr<Place>> places;
  while (places.size() < count) {
    places.push_back(carried.Take(Timeout(1s), forward));
    EXPECT_NE(places.back(), nullptr) << places.size();
  }
  return places;
}

void idleFor(Place& place, Duration idle) { place.traffic().last_data = MonotonicNow() - idle; }

TEST(CarriedConnections, OneForwardHoldsAllButAnEighthAndNoneThatCarriedBytesLatelyMakesRoom) {
  CarriedConnections carried(16, 1h);
  EXPECT_EQ(carried.share(), 14);
  auto held = take(carried, &a, 14);
  EXPECT_EQ(carried.Take(Timeout(50ms), &a), nullptr) << "beyond its share";
  auto others = take(carried, &b, 2);
  EXPECT_EQ(carried.Take(Timeout(50ms), &c), nullptr) << "beyond all";
  for (const auto& place : held) EXPECT_FALSE(place->closing().Done());

  held.pop_back();
  held.push_back(carried.Take(Timeout(1s), &a));
  EXPECT_NE(held.back(), nullptr) << "in the place given back";
  EXPECT_EQ(carried.Take(Timeout(50ms), &b), nullptr);
}

// Bytes that wait for a slow reader to take them keep their connection from being asked while the reader takes some
// now and then, however long ago they were read; once it has taken none of them for two minutes, it takes nothing, and
// the connection is as quiet as any other.
TEST(CarriedConnections, BytesThatWaitForTheirReaderKeepTheirPlaceWhileItTakesSome) {
  CarriedConnections carried(2, 300ms);
  auto held = take(carried, &a, 1);
  auto others = take(carried, &b, 1);
  others[0]->traffic().last_data = MonotonicNow();
  idleFor(*held[0], 30s);
  ++held[0]->traffic().handing_on;
  EXPECT_EQ(carried.Take(Timeout(1s), &c), nullptr);
  EXPECT_FALSE(held[0]->closing().Done()) << "while its bytes wait";
  EXPECT_TRUE(others[0]->closing().Done()) << "once the other has been idle long enough";

  CarriedConnections stuck(2, 300ms);
  auto waiting = take(stuck, &a, 1);
  auto busy = take(stuck, &b, 1);
  idleFor(*waiting[0], 3min);
  ++waiting[0]->traffic().handing_on;
  busy[0]->traffic().last_data = MonotonicNow();
  EXPECT_EQ(stuck.Take(Timeout(100ms), &c), nullptr);
  EXPECT_TRUE(waiting[0]->closing().Done()) << "once its reader has taken nothing for two minutes";
  EXPECT_FALSE(busy[0]->closing().Done());
}

// Each newcomer asks one, which has been idle long enough: of all, or of its own forward when that holds its share.
TEST(CarriedConnections, TheLongestIdleMakesRoomForEachNewcomer) {
  CarriedConnections carried(8, 4s);
  ASSERT_EQ(carried.share(), 7);
  auto held = take(carried, &a, 7);
  auto others = take(carried, &b, 1);
  idleFor(*held[3], 10s);
  idleFor(*held[5], 6s);
  idleFor(*others[0], 20s);

  const struct {
    const void* forward;
    Place* asked;
  } newcomers[] = {{&a, held[3].get()}, {&c, others[0].get()}, {&c, held[5].get()}};
  std::vector<std::unique_ptr<Place>> taken;
  for (const auto& newcomer : newcomers) {
    std::unique_ptr<Place> place;
    TaskGroup taking;
    taking.Go("take", [&](const Context&) { place = carried.Take(Timeout(10s), newcomer.forward); });
    ASSERT_TRUE(Eventually([&] { return newcomer.asked->closing().Done(); }));
    EXPECT_EQ(std::ranges::count_if(held, [](const auto& held) { return held && held->closing().Done(); }) +
                  std::ranges::count_if(others, [](const auto& held) { return held && held->closing().Done(); }),
              1)
        << "one asked for one newcomer";
    for (auto* list : {&held, &others})
      std::erase_if(*list, [&](const auto& held) { return held.get() == newcomer.asked; });
    ASSERT_TRUE(taking.Wait(Patiently()));
    ASSERT_NE(place, nullptr);
    taken.push_back(std::move(place));
  }
  EXPECT_EQ(carried.Take(Timeout(200ms), &c), nullptr) << "none has been idle long enough";
  for (const auto& place : held) EXPECT_FALSE(place->closing().Done());
}

}  // namespace
}  // namespace orvane::hub
