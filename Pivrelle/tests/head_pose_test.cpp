/*
 * Runs the head-pose algorithm against a scripted runtime that counts the references it hands out,
 * and checks results, outputs, call order and cache contents. FakePlatform answers each Step as
 * its answers array says and logs what it was asked; a test scripts it, runs LocateHead or
 * GetHeadTransform with a Cache and an Outputs, then reads the logs. Misuse, such as an
 * over-release or a call on the wrong object, makes no test fail by itself: it goes into errors,
 * which a test has to compare with an empty list. Two hooks let the racing test hold both threads
 * at a chosen query.
 */
#include "Pivrelle/head_pose.h"

#include <gtest/gtest.h>

#include <array>
#include <barrier>
#include <bit>
#include <cmath>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Pivrelle::Cache;
using Pivrelle::HResult;
using Pivrelle::Outcome;
using Pivrelle::PoseOutputs;
namespace abi = Pivrelle::abi;

// Every runtime call the algorithm makes, in the order it makes them.
enum class Step {
  // The values index the answers and calls arrays, and ResultTable takes a smaller value to mean
  // an earlier call. A new step therefore belongs at the place where the algorithm makes the call,
  // not at the end.
  kInspectable,
  kCoordinateSystem,
  kCalendarFactory,
  kActivate,
  kCalendarQuery,
  kSetToNow,
  kAddNanoseconds,
  kGetDateTime,
  kTimestampStatics,
  kFromHistoricalTargetTime,
  kLocatorStatics,
  kGetDefault,
  kTryLocate,
  kOrientation,
  kPosition,
  // Gives the array size and also stands for "no step": an unexpected interface or class in the
  // fake, and the case in which nothing is scripted to go wrong.
  kCount
};
constexpr int kSteps = static_cast<int>(Step::kCount);

enum class Answer {
  kGive,       // succeeds and hands out its object
  kFail,       // fails
  kFailDirty,  // fails but leaves an object in the out place (which must not be taken)
  kNull,       // succeeds and hands out nothing
};

// One object of the fake runtime. Unlike a real object with several interfaces behind one pointer,
// each facet is an object of its own with its own count, so a reference released through the wrong
// pointer is noticed.
struct FakeObject {
  std::string name;
  int held = 0;  // references handed to the library and not yet released
  // A query on a poisoned object is refused and counted in touched. It marks an argument that the
  // library should not look at.
  bool poisoned = false;
  int touched = 0;
  std::map<std::string, FakeObject*> facets;  // interface name -> object the query gives
};

// Turns an identifier into the name used as key in facets and as text in the logs. One that is not
// listed becomes "unknown", which QueryInterface reports as an error.
std::string IidName(const abi::Guid& iid) {
  if (iid == abi::IInspectable::kIid) return "IInspectable";
  if (iid == abi::ISpatialCoordinateSystem::kIid) return "ISpatialCoordinateSystem";
  if (iid == abi::ICalendar::kIid) return "ICalendar";
  if (iid == abi::IActivationFactory::kIid) return "IActivationFactory";
  if (iid == abi::IPerceptionTimestampHelperStatics::kIid) return "IPerceptionTimestampHelperStatics";
  if (iid == abi::ISpatialLocatorStatics::kIid) return "ISpatialLocatorStatics";
  return "unknown";
}

std::string Narrow(std::u16string_view s) { return std::string(s.begin(), s.end()); }

constexpr int64_t kNowTicks = 133'500'000'000'000'000;  // some time in 2024

// A runtime with scripted answers, counting every reference it hands out.
class FakePlatform final : public Pivrelle::Platform {
 public:
  FakePlatform() { answers.fill(Answer::kGive); }

  // A caller's object: gives IInspectable, whose facet gives ISpatialCoordinateSystem.
  FakeObject* NewCaller(const std::string& name) {
    // The three objects start with held at 0, since the library has been given no reference to
    // them yet. The count rises when a query hands one out, so the test's own hold on them never
    // shows up in Outstanding.
    FakeObject* caller = New(name, 0);
    FakeObject* inspectable = New(name + ".IInspectable", 0);
    caller->facets["IInspectable"] = inspectable;
    inspectable->facets["ISpatialCoordinateSystem"] = New(name + ".cs", 0);
    return caller;
  }
  // Needs an object made by NewCaller: for any other, the facet lookup would insert a null pointer
  // and then follow it.
  FakeObject* CoordinateSystemOf(FakeObject* caller) {
    return caller->facets["IInspectable"]->facets["ISpatialCoordinateSystem"];
  }

  HResult QueryInterface(void* object, const abi::Guid& iid, void** out) override {
    // Known takes and frees the mutex itself, so it has to run before the lock below; the mutex is
    // not recursive.
    auto* o = Known(object, "QueryInterface");
    if (!o) return abi::kFail;
    {
      // The lock ends with this block because the arrive hooks below must run without it. A thread
      // waiting in a hook with the mutex held would keep the other thread from ever getting there.
      std::lock_guard lock(mu_);
      queries.push_back(IidName(iid));
      if (o->poisoned) {
        ++o->touched;
        return abi::kNoInterface;
      }
    }
    Step step = IidName(iid) == "IInspectable"               ? Step::kInspectable
                : IidName(iid) == "ISpatialCoordinateSystem" ? Step::kCoordinateSystem
                : IidName(iid) == "ICalendar"                ? Step::kCalendarQuery
                                                             : Step::kCount;
    if (step == Step::kCount) {
      Error("query for an unexpected interface");
      return abi::kFail;
    }
    // The wait comes before the answer is given, so in the racing test neither thread has its
    // object yet, and neither can have filled the cache, until both have reached this query.
    if (step == Step::kCoordinateSystem && arriveAtCoordinateSystem) arriveAtCoordinateSystem();
    if (step == Step::kCalendarQuery && arriveAtCalendar) arriveAtCalendar();
    std::lock_guard lock(mu_);
    // A name that is not in the map yields a null pointer (and a null entry), which is then
    // reported as an error rather than treated as a scripted refusal.
    FakeObject* give = o->facets[IidName(iid)];
    if (!give) {
      errors.push_back("query on an object without that interface");
      return abi::kFail;
    }
    return AnswerLocked(step, give, out);
  }

  void Release(void* object) override {
    auto* o = Known(object, "Release");
    if (!o) return;
    std::lock_guard lock(mu_);
    ++releases;
    // Refused and recorded without lowering the count, so held never goes below 0. Junk objects
    // and objects that were never handed out have held at 0 and end up here.
    if (o->held <= 0) {
      errors.push_back("over-release of " + o->name);
      return;
    }
    --o->held;
  }

  HResult GetActivationFactory(std::u16string_view className, const abi::Guid& iid,
                               void** factory) override {
    std::lock_guard lock(mu_);
    activations.push_back(Narrow(className) + " as " + IidName(iid));
    // Chosen by class name alone. A wrong interface shows in the activations log, where the class
    // is written together with the interface asked for.
    Step step = className == abi::kCalendarClass       ? Step::kCalendarFactory
                : className == abi::kTimestampHelperClass ? Step::kTimestampStatics
                : className == abi::kSpatialLocatorClass  ? Step::kLocatorStatics
                                                          : Step::kCount;
    if (step == Step::kCount) {
      errors.push_back("unknown class");
      return abi::kClassNotRegistered;
    }
    // A fresh factory object for each request, so fetching the statics again in a later call is
    // counted apart from the first time. If the scripted answer is a failure, the object stays at
    // held 0 and is not seen as outstanding.
    return AnswerLocked(step, NewLocked(Narrow(className) + " factory"), factory);
  }

  HResult ActivateInstance(void* factory, void** instance) override {
    // Expect locks for itself, so here and in the methods below it runs before the lock_guard.
    if (!Expect(factory, "Windows.Globalization.Calendar factory")) return abi::kFail;
    std::lock_guard lock(mu_);
    // Instance and ICalendar are two objects: the instance's reference has to be released after
    // the query, while the one on "calendar" is what the cache keeps.
    FakeObject* calendarInstance = NewLocked("calendar instance");
    calendarInstance->facets["ICalendar"] = NewLocked("calendar");
    return AnswerLocked(Step::kActivate, calendarInstance, instance);
  }

  HResult CalendarSetToNow(void* calendar) override {
    if (!Expect(calendar, "calendar")) return abi::kFail;
    std::lock_guard lock(mu_);
    calendarCalls.push_back("SetToNow");
    // Starts again from now. Without this, the offsets of successive calls on the cached calendar
    // would add up.
    calendarNs_ = 0;
    return AnswerLocked(Step::kSetToNow);
  }
  HResult CalendarAddNanoseconds(void* calendar, int32_t nanoseconds) override {
    if (!Expect(calendar, "calendar")) return abi::kFail;
    std::lock_guard lock(mu_);
    calendarCalls.push_back("AddNanoseconds");
    addedNanoseconds.push_back(nanoseconds);
    calendarNs_ += nanoseconds;
    return AnswerLocked(Step::kAddNanoseconds);
  }
  HResult CalendarGetDateTime(void* calendar, abi::DateTime* result) override {
    if (!Expect(calendar, "calendar")) return abi::kFail;
    std::lock_guard lock(mu_);
    calendarCalls.push_back("GetDateTime");
    // Whole ticks, rounded down.
    int64_t ticks = calendarNs_ >= 0 ? calendarNs_ / 100 : -((-calendarNs_ + 99) / 100);
    // Written even if the answer below is a failure, so the caller has to go by the result, not by
    // the value.
    result->universalTime = kNowTicks + ticks;
    return AnswerLocked(Step::kGetDateTime);
  }

  HResult FromHistoricalTargetTime(void* statics, abi::DateTime targetTime,
                                   void** timestamp) override {
    if (!Expect(statics, "Windows.Perception.PerceptionTimestampHelper factory")) return abi::kFail;
    std::lock_guard lock(mu_);
    targetTimes.push_back(targetTime.universalTime);
    return AnswerLocked(Step::kFromHistoricalTargetTime, NewLocked("timestamp"), timestamp);
  }

  HResult GetDefaultLocator(void* statics, void** locator) override {
    if (!Expect(statics, "Windows.Perception.Spatial.SpatialLocator factory")) return abi::kFail;
    std::lock_guard lock(mu_);
    return AnswerLocked(Step::kGetDefault, NewLocked("locator"), locator);
  }

  HResult TryLocateAtTimestamp(void* locator, void* timestamp, void* coordinateSystem,
                               void** location) override {
    if (!Expect(locator, "locator") || !Expect(timestamp, "timestamp")) return abi::kFail;
    auto* cs = Known(coordinateSystem, "TryLocateAtTimestamp");
    std::lock_guard lock(mu_);
    // The library must still own a reference while it passes the coordinate system on; held at 0
    // means it was released too early or never handed out.
    if (cs && cs->held <= 0) errors.push_back("located in a released coordinate system");
    // An unknown pointer is logged as null, so the list has one entry for each call that gets this
    // far.
    locatedIn.push_back(cs);
    return AnswerLocked(Step::kTryLocate, NewLocked("location"), location);
  }

  HResult GetOrientation(void* location, abi::Quaternion* value) override {
    if (!Expect(location, "location")) return abi::kFail;
    std::lock_guard lock(mu_);
    *value = orientation;
    // The value has been filled in already even when this answers with a failure. A library that
    // copied it out before checking the result would show up as outputs that differ from 42.
    return AnswerLocked(Step::kOrientation);
  }
  HResult GetPosition(void* location, abi::Vector3* value) override {
    if (!Expect(location, "location")) return abi::kFail;
    std::lock_guard lock(mu_);
    *value = position;
    return AnswerLocked(Step::kPosition);
  }

  // Objects the library still holds references to, by name.
  std::map<std::string, int> Outstanding() {
    std::lock_guard lock(mu_);
    std::map<std::string, int> out;
    for (auto& o : objects_) {
      if (o.held) out[o.name] += o.held;
    }
    return out;
  }
  // Reads without the lock, as do the tests when they look at the logs, so worker threads must
  // have been joined first.
  int Calls(Step s) const { return calls[static_cast<int>(s)]; }
  void Answer_(Step s, Answer a) { answers[static_cast<int>(s)] = a; }

  // Indexed by Step and read at the moment of each call, so a test can change an answer between
  // two calls on the same fake.
  std::array<Answer, kSteps> answers;
  std::array<int, kSteps> calls{};
  std::vector<std::string> activations, queries, calendarCalls, errors;
  std::vector<int32_t> addedNanoseconds;
  std::vector<int64_t> targetTimes;
  std::vector<FakeObject*> locatedIn;
  int releases = 0;
  abi::Quaternion orientation{0.1f, 0.2f, 0.3f, 0.9f};
  abi::Vector3 position{1.0f, 2.0f, 3.0f};
  // Empty unless a test sets them; QueryInterface checks that before calling. They run on the
  // calling thread with the mutex free.
  std::function<void()> arriveAtCoordinateSystem, arriveAtCalendar;

 private:
  FakeObject* New(const std::string& name, int held) {
    std::lock_guard lock(mu_);
    FakeObject* o = NewLocked(name);
    o->held = held;
    return o;
  }
  // The caller must hold mu_. The returned pointer stays good because a deque does not move its
  // elements when it grows at the end, and no object is ever removed.
  FakeObject* NewLocked(const std::string& name) {
    objects_.emplace_back();
    objects_.back().name = name;
    return &objects_.back();
  }
  FakeObject* Known(void* p, const char* what) {
    std::lock_guard lock(mu_);
    // Compares addresses and does not follow p, so a stray or null pointer is reported as an error
    // instead of being read.
    for (auto& o : objects_) {
      if (&o == p) return &o;
    }
    errors.push_back(std::string(what) + " on an unknown object");
    return nullptr;
  }
  // Checks that a call reaches the kind of object it belongs to, for instance that SetToNow gets
  // "calendar" and not "calendar instance". The name also serves as the text of the error for an
  // unknown pointer.
  bool Expect(void* p, const std::string& name) {
    FakeObject* o = Known(p, name.c_str());
    if (o && o->name != name) {
      std::lock_guard lock(mu_);
      errors.push_back("expected " + name + ", got " + o->name);
      return false;
    }
    return o != nullptr;
  }
  void Error(const std::string& e) {
    std::lock_guard lock(mu_);
    errors.push_back(e);
  }
  // The caller must hold mu_. Counts the call first, so failed calls count too, then does what the
  // script says. A step without an out place, such as SetToNow, passes neither give nor out; for
  // it kNull is a success like kGive, and kFailDirty a plain failure.
  HResult AnswerLocked(Step step, FakeObject* give = nullptr, void** out = nullptr) {
    ++calls[static_cast<int>(step)];
    switch (answers[static_cast<int>(step)]) {
      case Answer::kGive:
        if (out) {
          // The one place where a reference is handed to the library; Release is its counterpart.
          ++give->held;
          *out = give;
        }
        return abi::kOk;
      case Answer::kFail:
        return abi::kFail;
      case Answer::kFailDirty:
        if (out) *out = NewLocked("junk");  // held stays 0: releasing it is an error
        return abi::kFail;
      case Answer::kNull:
        if (out) *out = nullptr;
        return abi::kOk;
    }
    return abi::kFail;
  }

  // Guards the logs, the counts and objects_, which two threads use at once in the racing test.
  // Not recursive: methods whose name ends in Locked expect it to be held, while New, Known,
  // Expect and Error take it themselves.
  std::mutex mu_;
  std::deque<FakeObject> objects_;
  // One time for all calendars of this fake, in nanoseconds from now.
  int64_t calendarNs_ = 0;
};

// Seven output places, each starting at 42 so that an output left alone can be told from a written
// one. The pointers from Places lead into v, so the object must outlive the call.
struct Outputs {
  std::array<float, 7> v;
  Outputs() { v.fill(42.0f); }
  PoseOutputs Places() { return {&v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6]}; }
};

// Compares floats by their bits: == holds 0 and -0 to be equal and a NaN to be unequal even to
// itself, and the sign tests depend on both.
uint32_t Bits(float f) { return std::bit_cast<uint32_t>(f); }

// What the fake's default orientation and position become: rotation x and y and position z have
// their sign flipped, the other four pass through.
const std::array<float, 7> kLocated = {-0.1f, -0.2f, 0.3f, 0.9f, 1.0f, 2.0f, -3.0f};

// kRotation means the first four outputs, the state left behind when the position call fails after
// the rotation has been written.
enum class Written { kNothing, kRotation, kAll };

// The result table, case by case: which call answers how, and how GetHeadTransform ends.
struct ResultCase {
  const char* name;
  Step step;
  Answer answer;
  Outcome outcome;
  bool result;
  Written written;
  bool coordinateSystemCached;
  bool calendarCached;
};

// False is expected for three outcomes here: kNoInspectable, kNoCalendar and kNoLocator. A success
// that hands out nothing must end the call like a failure, though not always with the same
// outcome: a failing GetDefault answers true, one that gives null answers false. In the dirty rows
// a junk object is left in the out place, and releasing it would be recorded as an error. From
// SetToNow on, the calendar is expected to stay cached although the call failed.
const ResultCase kResultCases[] = {
    {"all succeed", Step::kCount, Answer::kGive, Outcome::kLocated, true, Written::kAll, true, true},
    {"IInspectable refused", Step::kInspectable, Answer::kFail, Outcome::kNoInspectable, false, Written::kNothing, false, false},
    {"IInspectable refused, dirty", Step::kInspectable, Answer::kFailDirty, Outcome::kNoInspectable, false, Written::kNothing, false, false},
    {"IInspectable null", Step::kInspectable, Answer::kNull, Outcome::kNoInspectable, false, Written::kNothing, false, false},
    {"coordinate system refused", Step::kCoordinateSystem, Answer::kFail, Outcome::kCoordinateSystemRefused, true, Written::kNothing, false, false},
    {"coordinate system refused, dirty", Step::kCoordinateSystem, Answer::kFailDirty, Outcome::kCoordinateSystemRefused, true, Written::kNothing, false, false},
    {"coordinate system null", Step::kCoordinateSystem, Answer::kNull, Outcome::kCoordinateSystemRefused, true, Written::kNothing, false, false},
    {"calendar factory fails", Step::kCalendarFactory, Answer::kFail, Outcome::kFactoryLookupFailed, true, Written::kNothing, true, false},
    {"calendar factory fails, dirty", Step::kCalendarFactory, Answer::kFailDirty, Outcome::kFactoryLookupFailed, true, Written::kNothing, true, false},
    {"calendar factory null", Step::kCalendarFactory, Answer::kNull, Outcome::kFactoryLookupFailed, true, Written::kNothing, true, false},
    {"activation fails", Step::kActivate, Answer::kFail, Outcome::kActivationFailed, true, Written::kNothing, true, false},
    {"activation gives nothing", Step::kActivate, Answer::kNull, Outcome::kNoCalendar, false, Written::kNothing, true, false},
    {"ICalendar refused", Step::kCalendarQuery, Answer::kFail, Outcome::kNoCalendar, false, Written::kNothing, true, false},
    {"ICalendar null", Step::kCalendarQuery, Answer::kNull, Outcome::kNoCalendar, false, Written::kNothing, true, false},
    {"SetToNow fails", Step::kSetToNow, Answer::kFail, Outcome::kCalendarCallFailed, true, Written::kNothing, true, true},
    {"AddNanoseconds fails", Step::kAddNanoseconds, Answer::kFail, Outcome::kCalendarCallFailed, true, Written::kNothing, true, true},
    {"GetDateTime fails", Step::kGetDateTime, Answer::kFail, Outcome::kCalendarCallFailed, true, Written::kNothing, true, true},
    {"timestamp statics fail", Step::kTimestampStatics, Answer::kFail, Outcome::kFactoryLookupFailed, true, Written::kNothing, true, true},
    {"timestamp statics null", Step::kTimestampStatics, Answer::kNull, Outcome::kFactoryLookupFailed, true, Written::kNothing, true, true},
    {"FromHistoricalTargetTime fails", Step::kFromHistoricalTargetTime, Answer::kFail, Outcome::kTimestampCallFailed, true, Written::kNothing, true, true},
    {"FromHistoricalTargetTime fails, dirty", Step::kFromHistoricalTargetTime, Answer::kFailDirty, Outcome::kTimestampCallFailed, true, Written::kNothing, true, true},
    {"no timestamp", Step::kFromHistoricalTargetTime, Answer::kNull, Outcome::kNoTimestamp, true, Written::kNothing, true, true},
    {"locator statics fail", Step::kLocatorStatics, Answer::kFail, Outcome::kFactoryLookupFailed, true, Written::kNothing, true, true},
    {"locator statics null", Step::kLocatorStatics, Answer::kNull, Outcome::kFactoryLookupFailed, true, Written::kNothing, true, true},
    {"GetDefault fails", Step::kGetDefault, Answer::kFail, Outcome::kLocatorCallFailed, true, Written::kNothing, true, true},
    {"no default locator", Step::kGetDefault, Answer::kNull, Outcome::kNoLocator, false, Written::kNothing, true, true},
    {"TryLocateAtTimestamp fails", Step::kTryLocate, Answer::kFail, Outcome::kLocatorCallFailed, true, Written::kNothing, true, true},
    {"TryLocateAtTimestamp fails, dirty", Step::kTryLocate, Answer::kFailDirty, Outcome::kLocatorCallFailed, true, Written::kNothing, true, true},
    {"no location", Step::kTryLocate, Answer::kNull, Outcome::kNoLocation, true, Written::kNothing, true, true},
    {"Orientation fails", Step::kOrientation, Answer::kFail, Outcome::kOrientationFailed, true, Written::kNothing, true, true},
    {"Position fails", Step::kPosition, Answer::kFail, Outcome::kPositionFailed, true, Written::kRotation, true, true},
};

TEST(PivrelleHeadPose, ResultTable) {
  for (const ResultCase& c : kResultCases) {
    SCOPED_TRACE(c.name);
    FakePlatform fake;
    Cache cache{};
    // kCount is no valid index into answers, so the all-succeed row must not be scripted.
    if (c.step != Step::kCount) fake.Answer_(c.step, c.answer);
    FakeObject* caller = fake.NewCaller("caller");
    Outputs out;

    Outcome outcome = Pivrelle::LocateHead(fake, cache, caller, 1'000'000, out.Places());
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(Pivrelle::ResultOf(outcome), c.result);

    for (int i = 0; i < 7; ++i) {
      bool written = c.written == Written::kAll || (c.written == Written::kRotation && i < 4);
      EXPECT_EQ(Bits(out.v[i]), Bits(written ? kLocated[i] : 42.0f)) << "output " << i;
    }
    // The call stops at the step that ended it: nothing later is asked.
    for (int s = 0; s < kSteps; ++s) {
      // Relies on the order of Step. With SetToNow failing, for example, the steps up to and
      // including kSetToNow have been called once and the rest not at all.
      bool reached = c.step == Step::kCount || s <= static_cast<int>(c.step);
      EXPECT_EQ(fake.calls[s], reached ? 1 : 0) << "step " << s;
    }
    // Only the caches hold references once the call is over.
    std::map<std::string, int> expected;
    // Anything else still held, such as a factory, the calendar instance or the caller's
    // IInspectable, would appear as an extra entry and fail the comparison.
    if (c.coordinateSystemCached) expected["caller.cs"] = 1;
    if (c.calendarCached) expected["calendar"] = 1;
    EXPECT_EQ(fake.Outstanding(), expected);
    EXPECT_EQ(cache.coordinateSystem != nullptr, c.coordinateSystemCached);
    EXPECT_EQ(cache.calendar != nullptr, c.calendarCached);
    if (c.coordinateSystemCached) {
      EXPECT_EQ(cache.coordinateSystem, fake.CoordinateSystemOf(caller));
    }

    // What was cached is kept and used by the next call, which now succeeds.
    fake.answers.fill(Answer::kGive);
    fake.calls.fill(0);
    // A different caller object tells the two situations apart: if the first call cached its
    // coordinate system, the second locates in that one and ignores this object; if not, this
    // object's is used.
    FakeObject* second = fake.NewCaller("second");
    Outputs again;
    EXPECT_EQ(Pivrelle::LocateHead(fake, cache, second, 1'000'000, again.Places()),
              Outcome::kLocated);
    for (int i = 0; i < 7; ++i) EXPECT_EQ(Bits(again.v[i]), Bits(kLocated[i])) << "output " << i;
    EXPECT_EQ(fake.Calls(Step::kInspectable), c.coordinateSystemCached ? 0 : 1);
    EXPECT_EQ(fake.Calls(Step::kCalendarFactory), c.calendarCached ? 0 : 1);
    ASSERT_FALSE(fake.locatedIn.empty());
    EXPECT_EQ(fake.locatedIn.back(),
              fake.CoordinateSystemOf(c.coordinateSystemCached ? caller : second));

    // Unloading releases each cached object exactly once.
    int releasesBefore = fake.releases;
    Pivrelle::ReleaseCache(fake, cache);
    // Two in each row, because the successful second call has filled whichever cache was still
    // empty. The repeated ReleaseCache finds both pointers null and must add nothing.
    EXPECT_EQ(fake.releases - releasesBefore, 2);
    Pivrelle::ReleaseCache(fake, cache);
    EXPECT_EQ(fake.releases - releasesBefore, 2);
    EXPECT_TRUE(fake.Outstanding().empty());
    EXPECT_EQ(cache.coordinateSystem, nullptr);
    EXPECT_EQ(cache.calendar, nullptr);
    EXPECT_EQ(fake.errors, std::vector<std::string>{});
  }
}

TEST(PivrelleHeadPose, NullFirstCallCachesNothingThenValidCallSucceeds) {
  FakePlatform fake;
  Cache cache{};
  Outputs out;
  EXPECT_FALSE(Pivrelle::GetHeadTransform(fake, cache, nullptr, 1'000'000, out.Places()));
  EXPECT_EQ(cache.coordinateSystem, nullptr);
  EXPECT_EQ(cache.calendar, nullptr);
  // A null argument with an empty cache ends the call before the runtime is asked for anything.
  for (int s = 0; s < kSteps; ++s) EXPECT_EQ(fake.calls[s], 0) << "step " << s;
  for (float f : out.v) EXPECT_EQ(f, 42.0f);

  FakeObject* caller = fake.NewCaller("caller");
  EXPECT_TRUE(Pivrelle::GetHeadTransform(fake, cache, caller, 1'000'000, out.Places()));
  for (int i = 0; i < 7; ++i) EXPECT_EQ(Bits(out.v[i]), Bits(kLocated[i]));
  EXPECT_EQ(cache.coordinateSystem, fake.CoordinateSystemOf(caller));
  Pivrelle::ReleaseCache(fake, cache);
  EXPECT_TRUE(fake.Outstanding().empty());
  EXPECT_EQ(fake.errors, std::vector<std::string>{});
}

TEST(PivrelleHeadPose, CachedCoordinateSystemIgnoresLaterArguments) {
  FakePlatform fake;
  Cache cache{};
  Outputs out;
  FakeObject* first = fake.NewCaller("first");
  ASSERT_TRUE(Pivrelle::GetHeadTransform(fake, cache, first, 0, out.Places()));

  FakeObject* poisoned = fake.NewCaller("poisoned");
  poisoned->poisoned = true;
  // The inner object is poisoned as well, so a query made on it would be noticed too.
  poisoned->facets["IInspectable"]->poisoned = true;
  // A null argument and a poisoned object both still locate in the first coordinate system,
  // without a query (and so without a reference) on what is passed.
  for (void* argument : {static_cast<void*>(nullptr), static_cast<void*>(poisoned)}) {
    Outputs o;
    EXPECT_TRUE(Pivrelle::GetHeadTransform(fake, cache, argument, 0, o.Places()));
    for (int i = 0; i < 7; ++i) EXPECT_EQ(Bits(o.v[i]), Bits(kLocated[i]));
    EXPECT_EQ(fake.locatedIn.back(), fake.CoordinateSystemOf(first));
  }
  EXPECT_EQ(poisoned->touched, 0);
  EXPECT_EQ(poisoned->facets["IInspectable"]->touched, 0);
  // The single IInspectable query comes from the first call; the two later ones add none.
  EXPECT_EQ(fake.Calls(Step::kInspectable), 1);
  EXPECT_EQ((fake.Outstanding()), (std::map<std::string, int>{{"calendar", 1}, {"first.cs", 1}}));
  Pivrelle::ReleaseCache(fake, cache);
  EXPECT_EQ(fake.errors, std::vector<std::string>{});
}

TEST(PivrelleHeadPose, ClassNamesAndIdentifiersAndStaticsOncePerCall) {
  FakePlatform fake;
  Cache cache{};
  Outputs out;
  FakeObject* caller = fake.NewCaller("caller");
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(Pivrelle::GetHeadTransform(fake, cache, caller, 5, out.Places()));
  }
  const std::string kCalendar = "Windows.Globalization.Calendar as IActivationFactory";
  const std::string kTimestamp =
      "Windows.Perception.PerceptionTimestampHelper as IPerceptionTimestampHelperStatics";
  const std::string kLocator = "Windows.Perception.Spatial.SpatialLocator as ISpatialLocatorStatics";
  // Three calls make seven lookups: the first fetches the calendar factory and both statics, the
  // other two fetch the statics again and reuse the cached calendar.
  EXPECT_EQ(fake.activations, (std::vector<std::string>{kCalendar, kTimestamp, kLocator,
                                                         kTimestamp, kLocator, kTimestamp,
                                                         kLocator}));
  EXPECT_EQ(fake.queries,
            (std::vector<std::string>{"IInspectable", "ISpatialCoordinateSystem", "ICalendar"}));
  // SetToNow must come first in each call, since the cached calendar still stands at the time the
  // previous call moved it to.
  EXPECT_EQ(fake.calendarCalls,
            (std::vector<std::string>{"SetToNow", "AddNanoseconds", "GetDateTime", "SetToNow",
                                      "AddNanoseconds", "GetDateTime", "SetToNow",
                                      "AddNanoseconds", "GetDateTime"}));
  Pivrelle::ReleaseCache(fake, cache);
  EXPECT_TRUE(fake.Outstanding().empty());
  EXPECT_EQ(fake.errors, std::vector<std::string>{});

  // The identifiers themselves, as the runtime knows them.
  EXPECT_EQ(abi::IInspectable::kIid,
            (abi::Guid{0xAF86E2E0, 0xB12D, 0x4C6A, {0x9C, 0x5A, 0xD7, 0xAA, 0x65, 0x10, 0x1E, 0x90}}));
  EXPECT_EQ(abi::ISpatialCoordinateSystem::kIid,
            (abi::Guid{0x69EBCA4B, 0x60A3, 0x3586, {0xA6, 0x53, 0x59, 0xA7, 0xBD, 0x67, 0x6D, 0x07}}));
  EXPECT_EQ(abi::IActivationFactory::kIid,
            (abi::Guid{0x00000035, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}}));
  EXPECT_EQ(abi::ICalendar::kIid,
            (abi::Guid{0xCA30221D, 0x86D9, 0x40FB, {0xA2, 0x6B, 0xD4, 0x4E, 0xB7, 0xCF, 0x08, 0xEA}}));
  EXPECT_EQ(abi::IPerceptionTimestampHelperStatics::kIid,
            (abi::Guid{0x47A611D4, 0xA9DF, 0x4EDC, {0x85, 0x5D, 0xF4, 0xD3, 0x39, 0xD9, 0x67, 0xAC}}));
  EXPECT_EQ(abi::ISpatialLocatorStatics::kIid,
            (abi::Guid{0xB76E3340, 0xA7C2, 0x361B, {0xBB, 0x82, 0x56, 0xE9, 0x3B, 0x89, 0xB1, 0xBB}}));
}

TEST(PivrelleHeadPose, OffsetTargetsTheAbsoluteValueBack) {
  // Evaluated by the compiler, where a signed overflow is an error, so this also shows that the
  // smallest value is never negated.
  static_assert(Pivrelle::TargetOffset(std::numeric_limits<int32_t>::min()) ==
                std::numeric_limits<int32_t>::min());
  struct {
    int32_t nanosecondsAgo;
    int32_t added;
    // The offset in 100-ns ticks, rounded down: 1'000'000 ns back is -10'000, INT32_MAX back is
    // -21'474'836.47 and so -21'474'837, and a single nanosecond back already gives -1.
    int64_t targetTicks;  // relative to now
  } const cases[] = {
      {1'000'000, -1'000'000, -10'000},
      {-1'000'000, -1'000'000, -10'000},
      {std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::min(), -21'474'837},
      {std::numeric_limits<int32_t>::max(), -std::numeric_limits<int32_t>::max(), -21'474'837},
      {0, 0, 0},
      {1, -1, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nanosecondsAgo);
    FakePlatform fake;
    Cache cache{};
    Outputs out;
    ASSERT_TRUE(Pivrelle::GetHeadTransform(fake, cache, fake.NewCaller("c"), c.nanosecondsAgo,
                                           out.Places()));
    EXPECT_EQ(fake.addedNanoseconds, std::vector<int32_t>{c.added});
    EXPECT_EQ(fake.targetTimes, std::vector<int64_t>{kNowTicks + c.targetTicks});
    Pivrelle::ReleaseCache(fake, cache);
  }
}

// The zero rows tell a flipped sign bit from a subtraction: 0 - 0 would give 0, while the expected
// output is -0. The NaN row checks that the other bits of the value come through unchanged.
TEST(PivrelleHeadPose, OutputSignsFlipOnlyTheSignBit) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct {
    abi::Quaternion orientation;
    abi::Vector3 position;
    std::array<float, 7> expected;
  } const cases[] = {
      {{0.1f, 0.2f, 0.3f, 0.9f}, {1, 2, 3}, {-0.1f, -0.2f, 0.3f, 0.9f, 1, 2, -3}},
      {{0.0f, 0.0f, 0.0f, 1.0f}, {0, 0, 0}, {-0.0f, -0.0f, 0.0f, 1.0f, 0.0f, 0.0f, -0.0f}},
      {{-0.0f, -0.0f, -0.0f, -0.0f}, {-0.0f, -0.0f, -0.0f}, {0.0f, 0.0f, -0.0f, -0.0f, -0.0f, -0.0f, 0.0f}},
      {{-0.5f, 0.5f, -0.5f, -0.5f}, {-1.5f, 2.5f, -4.0f}, {0.5f, -0.5f, -0.5f, -0.5f, -1.5f, 2.5f, 4.0f}},
      {{nan, 0, 0, 1}, {0, 0, nan}, {-nan, -0.0f, 0, 1, 0, 0, -nan}},
  };
  for (const auto& c : cases) {
    FakePlatform fake;
    fake.orientation = c.orientation;
    fake.position = c.position;
    Cache cache{};
    Outputs out;
    ASSERT_TRUE(Pivrelle::GetHeadTransform(fake, cache, fake.NewCaller("c"), 0, out.Places()));
    for (int i = 0; i < 7; ++i) {
      EXPECT_EQ(Bits(out.v[i]), Bits(c.expected[i])) << "output " << i << " = " << out.v[i];
    }
    Pivrelle::ReleaseCache(fake, cache);
  }
}

TEST(PivrelleHeadPose, NullOutputPlacesAreSkipped) {
  FakePlatform fake;
  Cache cache{};
  float rotY = 42, posX = 42;
  // The places are in the order of PoseOutputs, so these two are the second and the fifth. The
  // nulls around them check that skipping one output does not shift or stop the others.
  EXPECT_TRUE(Pivrelle::GetHeadTransform(fake, cache, fake.NewCaller("c"), 0,
                                         {nullptr, &rotY, nullptr, nullptr, &posX, nullptr, nullptr}));
  EXPECT_EQ(rotY, -0.2f);
  EXPECT_EQ(posX, 1.0f);
  Pivrelle::ReleaseCache(fake, cache);
}

// Two first calls racing: each cache ends with one object, the loser's object is released, and
// both calls use the winner's.
TEST(PivrelleHeadPose, RacingFirstCallsFillEachCacheOnce) {
  FakePlatform fake;
  // Each barrier opens when both threads have arrived. This works because neither thread can fill
  // a cache while it waits, so the other still finds it empty and makes the same query; if one
  // thread skipped the query, the test would hang instead of failing.
  std::barrier atCoordinateSystem(2), atCalendar(2);
  fake.arriveAtCoordinateSystem = [&] { atCoordinateSystem.arrive_and_wait(); };
  fake.arriveAtCalendar = [&] { atCalendar.arrive_and_wait(); };
  Cache cache{};
  FakeObject* a = fake.NewCaller("a");
  FakeObject* b = fake.NewCaller("b");
  Outputs outA, outB;
  bool resultA = false, resultB = false;
  std::thread ta([&] { resultA = Pivrelle::GetHeadTransform(fake, cache, a, 0, outA.Places()); });
  std::thread tb([&] { resultB = Pivrelle::GetHeadTransform(fake, cache, b, 0, outB.Places()); });
  // Both threads must be finished before the results and the fake's logs are read, as those reads
  // take no lock.
  ta.join();
  tb.join();
  EXPECT_TRUE(resultA);
  EXPECT_TRUE(resultB);
  ASSERT_EQ(fake.locatedIn.size(), 2u);
  EXPECT_EQ(fake.locatedIn[0], fake.locatedIn[1]);
  // The losing thread must go on with the object it finds in the cache, not with the one it
  // queried itself.
  EXPECT_EQ(fake.locatedIn[0], cache.coordinateSystem);
  // Two queries show that both threads really got past the empty calendar cache.
  EXPECT_EQ(fake.Calls(Step::kCalendarQuery), 2);
  std::map<std::string, int> outstanding = fake.Outstanding();
  EXPECT_EQ(outstanding.size(), 2u);
  // Both calendars carry this name and their counts are added, so 1 means that the loser's has
  // been released.
  EXPECT_EQ(outstanding["calendar"], 1);
  // Either thread may win, so the test accepts a.cs or b.cs, but not both.
  EXPECT_EQ(outstanding.count("a.cs") + outstanding.count("b.cs"), 1u);
  Pivrelle::ReleaseCache(fake, cache);
  EXPECT_TRUE(fake.Outstanding().empty());
  EXPECT_EQ(fake.errors, std::vector<std::string>{});
}

}  // namespace
