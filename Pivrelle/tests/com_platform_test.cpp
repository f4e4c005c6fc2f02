// The binding of the seam to runtime objects: fake runtime objects built from the method-table
// positions of abi.h, driven through ComPlatform and the head-pose algorithm.
#include "Pivrelle/com_platform.h"

#include <gtest/gtest.h>

#include <bit>
#include <deque>
#include <string>
#include <vector>

#include "Pivrelle/head_pose.h"

namespace {

namespace abi = Pivrelle::abi;
using Pivrelle::HResult;

struct Runtime;

// One fake runtime object: its method table, its reference count (1 = its creator's) and the
// interface queries it answers.
struct ComFake {
  // Stays the first member: Invoke treats an object pointer as an abi::Object and reads the method
  // table from its very start, so a field placed ahead of this one would be taken for the table.
  const abi::Method* methods;
  std::string kind;
  Runtime* runtime;
  // Signed, so that one release too many shows as -1 instead of wrapping round to a large count.
  int refs = 1;
  std::vector<abi::Guid> answers;  // interfaces a query gives (the object itself)
};

// The runtime of one test. It owns the fake objects, records the calls they receive and holds the
// switches that make them fail. The fakes reach it through their runtime pointer, the activation
// function through g_runtime.
struct Runtime {
  // A deque, because push_back leaves earlier elements where they are: their addresses are handed
  // out as object pointers and sit in the cache. An object stays here after its count reaches 0,
  // so the count can still be checked at the end.
  std::deque<ComFake> objects;
  std::vector<std::string> errors;
  std::vector<std::string> activations;
  std::vector<int32_t> addedNanoseconds;
  std::vector<int64_t> targetTimes;
  std::vector<std::pair<void*, void*>> locatedWith;  // (timestamp, coordinate system)
  bool failCalendarActivation = false;
  bool noDefaultLocator = false;
  bool failPosition = false;
  ComFake* calendarFactory = nullptr;
  ComFake* timestampStatics = nullptr;
  ComFake* locatorStatics = nullptr;
  ComFake* lastTimestamp = nullptr;

  // The new object starts with one reference, which belongs to whoever asked for it: the fixture
  // for the statics and the caller, the library for a calendar, timestamp, locator or location.
  // With an empty answers list the object refuses every query.
  ComFake* New(const abi::Method* table, std::string kind, std::vector<abi::Guid> answers = {}) {
    objects.push_back(ComFake{table, std::move(kind), this, 1, std::move(answers)});
    return &objects.back();
  }
  // Objects still referenced beyond what their creator holds (transient objects created for the
  // library have refs 0 once released).
  std::vector<std::string> Leaks() {
    std::vector<std::string> out;
    for (auto& o : objects) {
      if (o.refs < 0) out.push_back(o.kind + " over-released");
    }
    return out;
  }
};

// ActivationFunction is a plain function pointer and carries no context, so Activate finds the
// current test's Runtime here. SetUp sets it and TearDown clears it.
Runtime* g_runtime = nullptr;

ComFake* Self(void* self) { return static_cast<ComFake*>(self); }

// A listed interface is answered with self and one more reference; a refusal nulls the out place
// and leaves the count alone. Since the pointer is the same for each interface, the tests can
// compare the cached coordinate system directly with the caller object.
HResult PIVRELLE_ABI QueryInterface(void* self, const abi::Guid* iid, void** out) {
  for (const abi::Guid& g : Self(self)->answers) {
    if (g == *iid) {
      ++Self(self)->refs;
      *out = self;
      return abi::kOk;
    }
  }
  *out = nullptr;
  return abi::kNoInterface;
}
uint32_t PIVRELLE_ABI AddRef(void* self) { return ++Self(self)->refs; }
// Only lowers the count. The object lives as long as its Runtime, so a late release changes a
// number that can be checked rather than touching freed memory.
uint32_t PIVRELLE_ABI Release(void* self) { return --Self(self)->refs; }
// Any other position: calling it means the binding used the wrong place in the table.
HResult PIVRELLE_ABI WrongSlot(void* self) {
  Self(self)->runtime->errors.push_back("wrong method-table position on " + Self(self)->kind);
  return abi::kFail;
}

// Declared ahead because the body needs GetTables, while Tables takes the address of this method
// to fill its entry. The same holds for the other declarations without a body below.
HResult PIVRELLE_ABI ActivateInstance(void* self, void** instance);
HResult PIVRELLE_ABI SetToNow(void* self) { return abi::kOk; }
HResult PIVRELLE_ABI AddNanoseconds(void* self, int32_t ns) {
  Self(self)->runtime->addedNanoseconds.push_back(ns);
  return abi::kOk;
}
HResult PIVRELLE_ABI GetDateTime(void* self, abi::DateTime* result) {
  // Reads the latest recorded offset, so AddNanoseconds must have run before this. A tick is 100
  // ns: an offset of -2'000'000 gives a time 20'000 ticks earlier.
  result->universalTime = 133'500'000'000'000'000 + Self(self)->runtime->addedNanoseconds.back() / 100;
  return abi::kOk;
}
HResult PIVRELLE_ABI FromHistoricalTargetTime(void* self, abi::DateTime target, void** timestamp);
HResult PIVRELLE_ABI GetDefault(void* self, void** locator);
HResult PIVRELLE_ABI TryLocateAtTimestamp(void* self, void* timestamp, void* coordinateSystem,
                                          void** location);
HResult PIVRELLE_ABI Position(void* self, abi::Vector3* value) {
  if (Self(self)->runtime->failPosition) return abi::kFail;
  *value = {1.0f, 2.0f, 3.0f};
  return abi::kOk;
}
HResult PIVRELLE_ABI Orientation(void* self, abi::Quaternion* value) {
  *value = {0.1f, 0.2f, 0.3f, 0.9f};
  return abi::kOk;
}

// Method tables sized and filled from abi.h's positions; every other entry is WrongSlot.
template <int N>
struct Table {
  abi::Method entries[N];
  Table() {
    // Must come before any Put, or it would wipe the real methods. Tables relies on this too: its
    // members are constructed, and so filled with WrongSlot, before its own constructor body runs.
    for (auto& e : entries) e = reinterpret_cast<abi::Method>(&WrongSlot);
    abi::Put<abi::IUnknown::QueryInterface>(entries, &QueryInterface);
    abi::Put<abi::IUnknown::AddRef>(entries, &AddRef);
    abi::Put<abi::IUnknown::Release>(entries, &Release);
  }
};

struct Tables {
  Table<abi::IActivationFactory::kMethodCount> factory;
  Table<abi::ICalendar::kMethodCount> calendar;
  Table<abi::IPerceptionTimestampHelperStatics::kMethodCount> timestampStatics;
  Table<abi::ISpatialLocatorStatics::kMethodCount> locatorStatics;
  Table<abi::ISpatialLocator::kMethodCount> locator;
  Table<abi::ISpatialLocation::kMethodCount> location;
  Table<abi::ISpatialCoordinateSystem::kMethodCount> coordinateSystem;
  // Platform has no method that calls into a timestamp, so this table needs no positions beyond
  // those of IInspectable.
  Table<abi::IInspectable::kMethodCount> timestamp;
  Tables() {
    abi::Put<abi::IActivationFactory::ActivateInstance>(factory.entries, &ActivateInstance);
    abi::Put<abi::ICalendar::SetToNow>(calendar.entries, &SetToNow);
    abi::Put<abi::ICalendar::AddNanoseconds>(calendar.entries, &AddNanoseconds);
    abi::Put<abi::ICalendar::GetDateTime>(calendar.entries, &GetDateTime);
    abi::Put<abi::IPerceptionTimestampHelperStatics::FromHistoricalTargetTime>(
        timestampStatics.entries, &FromHistoricalTargetTime);
    abi::Put<abi::ISpatialLocatorStatics::GetDefault>(locatorStatics.entries, &GetDefault);
    abi::Put<abi::ISpatialLocator::TryLocateAtTimestamp>(locator.entries, &TryLocateAtTimestamp);
    abi::Put<abi::ISpatialLocation::Position>(location.entries, &Position);
    abi::Put<abi::ISpatialLocation::Orientation>(location.entries, &Orientation);
  }
};
const Tables& GetTables() {
  // Built on first use and shared by the tests of the process. The fake objects point into it, so
  // it has to outlive each Runtime.
  static const Tables tables;
  return tables;
}

HResult PIVRELLE_ABI ActivateInstance(void* self, void** instance) {
  Runtime* rt = Self(self)->runtime;
  if (rt->failCalendarActivation) return abi::kFail;
  ComFake* calendar = rt->New(GetTables().calendar.entries, "calendar",
                              {abi::IUnknown::kIid, abi::IInspectable::kIid, abi::ICalendar::kIid});
  *instance = calendar;  // handed over with its creation reference
  return abi::kOk;
}
HResult PIVRELLE_ABI FromHistoricalTargetTime(void* self, abi::DateTime target, void** timestamp) {
  Runtime* rt = Self(self)->runtime;
  rt->targetTimes.push_back(target.universalTime);
  rt->lastTimestamp = rt->New(GetTables().timestamp.entries, "timestamp");
  *timestamp = rt->lastTimestamp;
  return abi::kOk;
}
HResult PIVRELLE_ABI GetDefault(void* self, void** locator) {
  Runtime* rt = Self(self)->runtime;
  *locator = rt->noDefaultLocator ? nullptr : rt->New(GetTables().locator.entries, "locator");
  return abi::kOk;
}
HResult PIVRELLE_ABI TryLocateAtTimestamp(void* self, void* timestamp, void* coordinateSystem,
                                          void** location) {
  Runtime* rt = Self(self)->runtime;
  rt->locatedWith.emplace_back(timestamp, coordinateSystem);
  *location = rt->New(GetTables().location.entries, "location");
  return abi::kOk;
}

// Cuts each 16-bit unit down to a char, which keeps the text intact for ASCII names such as the
// three class names in abi.h.
std::string Narrow(std::u16string_view s) { return std::string(s.begin(), s.end()); }

// Class name and interface must both match, so the right class asked for as the wrong interface is
// refused as well. Each request is recorded, refused ones included, and a success hands over one
// new reference to the long-lived object.
HResult Activate(std::u16string_view className, const abi::Guid& iid, void** factory) {
  Runtime* rt = g_runtime;
  ComFake* f = nullptr;
  std::string name = Narrow(className);
  if (className == abi::kCalendarClass && iid == abi::IActivationFactory::kIid) {
    f = rt->calendarFactory;
  } else if (className == abi::kTimestampHelperClass &&
             iid == abi::IPerceptionTimestampHelperStatics::kIid) {
    f = rt->timestampStatics;
  } else if (className == abi::kSpatialLocatorClass && iid == abi::ISpatialLocatorStatics::kIid) {
    f = rt->locatorStatics;
  }
  rt->activations.push_back(name);
  if (!f) return abi::kClassNotRegistered;
  ++f->refs;
  *factory = f;
  return abi::kOk;
}

class PivrelleComPlatform : public ::testing::Test {
 protected:
  void SetUp() override {
    g_runtime = &rt;
    const Tables& t = GetTables();
    rt.calendarFactory = rt.New(t.factory.entries, "calendar factory");
    rt.timestampStatics = rt.New(t.timestampStatics.entries, "timestamp statics");
    rt.locatorStatics = rt.New(t.locatorStatics.entries, "locator statics");
    caller = rt.New(t.coordinateSystem.entries, "caller",
                    {abi::IUnknown::kIid, abi::IInspectable::kIid,
                     abi::ISpatialCoordinateSystem::kIid});
  }
  void TearDown() override { g_runtime = nullptr; }

  // Every object the runtime made for the library has been released; the singletons and the
  // caller are back to their creator's reference (plus the cache's, when cached).
  void ExpectBalanced(bool coordinateSystemCached, bool calendarCached) {
    // Objects that match no branch, such as a timestamp, locator or location, must be back at 0.
    // The kind comparison is exact, so "calendar" does not catch "calendar factory", and a
    // calendar other than the cached one must be at 0 too.
    for (auto& o : rt.objects) {
      int expected = 0;
      if (&o == caller) expected = 1 + (coordinateSystemCached ? 1 : 0);
      else if (&o == rt.calendarFactory || &o == rt.timestampStatics || &o == rt.locatorStatics)
        expected = 1;
      else if (o.kind == "calendar") expected = cache.calendar == &o ? 1 : 0;
      EXPECT_EQ(o.refs, expected) << o.kind;
    }
    EXPECT_EQ(cache.coordinateSystem, coordinateSystemCached ? caller : nullptr);
    EXPECT_EQ(cache.calendar != nullptr, calendarCached);
  }

  Runtime rt;
  ComFake* caller = nullptr;
  Pivrelle::ComPlatform platform{&Activate};
  Pivrelle::Cache cache{};
  // 42 marks an output as not written; none of the values the fakes lead to equals it.
  float v[7] = {42, 42, 42, 42, 42, 42, 42};
  Pivrelle::PoseOutputs Places() { return {&v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6]}; }
};

TEST_F(PivrelleComPlatform, LocatesThroughTheMethodTables) {
  ASSERT_TRUE(Pivrelle::GetHeadTransform(platform, cache, caller, -2'000'000, Places()));
  const float expected[7] = {-0.1f, -0.2f, 0.3f, 0.9f, 1.0f, 2.0f, -3.0f};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(std::bit_cast<uint32_t>(v[i]), std::bit_cast<uint32_t>(expected[i]));
  EXPECT_EQ(rt.activations,
            (std::vector<std::string>{"Windows.Globalization.Calendar",
                                      "Windows.Perception.PerceptionTimestampHelper",
                                      "Windows.Perception.Spatial.SpatialLocator"}));
  EXPECT_EQ(rt.addedNanoseconds, std::vector<int32_t>{-2'000'000});
  EXPECT_EQ(rt.targetTimes, std::vector<int64_t>{133'500'000'000'000'000 - 20'000});
  ASSERT_EQ(rt.locatedWith.size(), 1u);
  EXPECT_EQ(rt.locatedWith[0].first, rt.lastTimestamp);
  EXPECT_EQ(rt.locatedWith[0].second, caller);
  EXPECT_EQ(cache.coordinateSystem, caller);
  ExpectBalanced(true, true);

  // Null is enough here because the first call cached a coordinate system. The calendar is reused,
  // so this call adds two activations to the earlier three.
  ASSERT_TRUE(Pivrelle::GetHeadTransform(platform, cache, nullptr, 7, Places()));
  EXPECT_EQ(rt.activations.size(), 5u);  // the calendar is cached, the statics are not
  ExpectBalanced(true, true);

  Pivrelle::ReleaseCache(platform, cache);
  ExpectBalanced(false, false);
  // An empty list shows that no call landed on a WrongSlot entry.
  EXPECT_EQ(rt.errors, std::vector<std::string>{});
  EXPECT_EQ(rt.Leaks(), std::vector<std::string>{});
}

TEST_F(PivrelleComPlatform, FailuresThroughTheMethodTables) {
  struct {
    const char* name;
    bool failActivation, noLocator, failPosition;
    bool result;
    int written;  // outputs written, from the first
    bool calendarCached;
  } const cases[] = {
      {"activation fails", true, false, false, true, 0, false},
      {"no default locator", false, true, false, false, 0, true},
      {"position fails", false, false, true, true, 4, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rt.failCalendarActivation = c.failActivation;
    rt.noDefaultLocator = c.noLocator;
    rt.failPosition = c.failPosition;
    for (float& f : v) f = 42;
    EXPECT_EQ(Pivrelle::GetHeadTransform(platform, cache, caller, 0, Places()), c.result);
    // Outputs are counted from the first: when the position fails, written is 4, so v[0] to v[3]
    // must have changed while v[4] to v[6] still hold 42.
    for (int i = 0; i < 7; ++i) EXPECT_EQ(v[i] != 42.0f, i < c.written) << "output " << i;
    ExpectBalanced(true, c.calendarCached);
    // Empties the cache so that the next case starts as a first call; a calendar kept from this
    // case would let the next one skip activation.
    Pivrelle::ReleaseCache(platform, cache);
    ExpectBalanced(false, false);
  }
  EXPECT_EQ(rt.errors, std::vector<std::string>{});
}

TEST_F(PivrelleComPlatform, RefusedCoordinateSystemIsReleased) {
  // Gives IInspectable but not ISpatialCoordinateSystem. The first query takes a reference that
  // must be given back when the second is refused, so the count goes 1, 2, 1, and the call still
  // answers true.
  ComFake* refusing = rt.New(GetTables().coordinateSystem.entries, "refusing",
                             {abi::IUnknown::kIid, abi::IInspectable::kIid});
  EXPECT_TRUE(Pivrelle::GetHeadTransform(platform, cache, refusing, 0, Places()));
  EXPECT_EQ(refusing->refs, 1);
  EXPECT_EQ(cache.coordinateSystem, nullptr);
  // The coordinate system is settled before the first activation, so a refusal ends the call with
  // no class activated.
  EXPECT_TRUE(rt.activations.empty());
  // Refuses already the first query, for IInspectable, which is one of the endings that answer
  // false. No reference was taken, so there is none to give back.
  ComFake* opaque = rt.New(GetTables().coordinateSystem.entries, "opaque", {abi::IUnknown::kIid});
  EXPECT_FALSE(Pivrelle::GetHeadTransform(platform, cache, opaque, 0, Places()));
  EXPECT_EQ(opaque->refs, 1);
  for (float f : v) EXPECT_EQ(f, 42.0f);
}

}  // namespace
