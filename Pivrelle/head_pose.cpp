/*
 * Finds the head pose at a past moment by a chain of runtime calls: coordinate system, calendar,
 * target time, timestamp, locator, location, then rotation and position. The first step that fails
 * ends the chain with its own Outcome, which ResultOf turns into the exported boolean. References
 * gained on the way sit in holders that release them on return, except the two moved into the
 * shared cache. Cache slots are read and filled atomically, but a call uses the cached objects
 * without a reference of its own, so ReleaseCache must not run while a call is in progress.
 */
#include "Pivrelle/head_pose.h"

#include <atomic>
#include <bit>
#include <initializer_list>

namespace Pivrelle {

namespace {

using abi::Failed;

// One reference obtained during a call, released when the call ends whatever the outcome.
class Held {
 public:
  explicit Held(Platform& platform) : platform_(platform) {}
  // A copy would release the same reference a second time.
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() {
    if (object_) platform_.Release(object_);
  }

  // Runs a call that hands out one object through its last argument. The object is taken only
  // when the call succeeds: a failed call owns nothing it may have left in the out place.
  template <class Call>
  HResult Receive(Call&& call) {
    // Starts as null, so a call that succeeds without giving an object leaves the holder empty.
    // Use Receive once per holder: a second success would overwrite the first object without
    // releasing it.
    void* got = nullptr;
    HResult hr = call(&got);
    if (!Failed(hr)) object_ = got;
    return hr;
  }

  void* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  // Hands the reference to the caller and empties the holder, so the destructor has nothing left
  // to release.
  void* release() {
    void* object = object_;
    object_ = nullptr;
    return object;
  }

 private:
  Platform& platform_;
  void* object_ = nullptr;
};

// The acquire load pairs with the release side of the exchange in FillCache, so a thread that sees
// the pointer also sees the work done before it was stored.
void* LoadCached(void*& slot) {
  return std::atomic_ref<void*>(slot).load(std::memory_order_acquire);
}

// Puts a freshly obtained object into an empty cache slot and gives the object to use from now
// on. When another thread filled the slot first, its object stays and ours is released.
void* FillCache(Platform& platform, void*& slot, void* object) {
  void* expected = nullptr;
  if (std::atomic_ref<void*>(slot).compare_exchange_strong(expected, object,
                                                           std::memory_order_acq_rel,
                                                           std::memory_order_acquire)) {
    return object;
  }
  platform.Release(object);
  // The failed exchange has put the winning thread's pointer into expected.
  return expected;
}

void Write(float* place, float value) {
  if (place) *place = value;
}

// Step 1: the coordinate system, from the cache or from the caller's object.
Outcome GetCoordinateSystem(Platform& platform, Cache& cache, void* argument, void** result) {
  // Checked before the argument, so a null argument is fine once the cache is filled.
  if (void* cached = LoadCached(cache.coordinateSystem)) {
    *result = cached;
    return Outcome::kLocated;
  }
  if (!argument) return Outcome::kNoCoordinateSystem;
  Held inspectable(platform);
  // The result code is dropped on purpose of the outcome table: a failed query and a null object
  // both leave the holder empty and end the same way.
  inspectable.Receive([&](void** out) {
    return platform.QueryInterface(argument, abi::IInspectable::kIid, out);
  });
  if (!inspectable) return Outcome::kNoInspectable;
  Held coordinateSystem(platform);
  coordinateSystem.Receive([&](void** out) {
    return platform.QueryInterface(inspectable.get(), abi::ISpatialCoordinateSystem::kIid, out);
  });
  if (!coordinateSystem) return Outcome::kCoordinateSystemRefused;
  *result = FillCache(platform, cache.coordinateSystem, coordinateSystem.release());
  return Outcome::kLocated;
}

// Step 2: the calendar, from the cache or newly activated.
Outcome GetCalendar(Platform& platform, Cache& cache, void** result) {
  if (void* cached = LoadCached(cache.calendar)) {
    *result = cached;
    return Outcome::kLocated;
  }
  Held factory(platform);
  HResult hr = factory.Receive([&](void** out) {
    return platform.GetActivationFactory(abi::kCalendarClass, abi::IActivationFactory::kIid, out);
  });
  if (Failed(hr) || !factory) return Outcome::kFactoryLookupFailed;
  Held instance(platform);
  hr = instance.Receive([&](void** out) { return platform.ActivateInstance(factory.get(), out); });
  // Kept apart from an empty instance, because ResultOf answers true for a failed activation and
  // false for a missing calendar.
  if (Failed(hr)) return Outcome::kActivationFailed;
  if (!instance) return Outcome::kNoCalendar;
  // The query adds a reference of its own. That one moves into the cache, while the activation's
  // reference is released on return.
  Held calendar(platform);
  calendar.Receive([&](void** out) {
    return platform.QueryInterface(instance.get(), abi::ICalendar::kIid, out);
  });
  if (!calendar) return Outcome::kNoCalendar;
  *result = FillCache(platform, cache.calendar, calendar.release());
  return Outcome::kLocated;
}

}  // namespace

bool ResultOf(Outcome outcome) {
  // Without a default label, a compiler can warn when a new Outcome is not sorted into either
  // group. The return after the switch serves values outside the enumerators.
  switch (outcome) {
    case Outcome::kNoCoordinateSystem:
    case Outcome::kNoInspectable:
    case Outcome::kNoCalendar:
    case Outcome::kNoLocator:
      return false;
    case Outcome::kLocated:
    case Outcome::kCoordinateSystemRefused:
    case Outcome::kFactoryLookupFailed:
    case Outcome::kActivationFailed:
    case Outcome::kCalendarCallFailed:
    case Outcome::kTimestampCallFailed:
    case Outcome::kNoTimestamp:
    case Outcome::kLocatorCallFailed:
    case Outcome::kNoLocation:
    case Outcome::kOrientationFailed:
    case Outcome::kPositionFailed:
      return true;
  }
  return true;
}

float FlipSign(float value) {
  // Works on the bits, so 3.0f (0x40400000) becomes -3.0f (0xC0400000) and the other 31 bits stay
  // as they are.
  return std::bit_cast<float>(std::bit_cast<uint32_t>(value) ^ 0x80000000u);
}

Outcome LocateHead(Platform& platform, Cache& cache, void* coordinateSystemArgument,
                   int32_t nanosecondsAgo, const PoseOutputs& out) {
  void* coordinateSystem = nullptr;
  if (Outcome o = GetCoordinateSystem(platform, cache, coordinateSystemArgument, &coordinateSystem);
      o != Outcome::kLocated) {
    return o;
  }
  void* calendar = nullptr;
  if (Outcome o = GetCalendar(platform, cache, &calendar); o != Outcome::kLocated) return o;

  abi::DateTime target{};
  // The order matters: the cached calendar still holds the time of an earlier call, so it is set
  // to now before the offset is added and the result read. Both 2'000'000 and -2'000'000 give a
  // target 2 ms in the past. The first failure skips the remaining calls.
  if (Failed(platform.CalendarSetToNow(calendar)) ||
      Failed(platform.CalendarAddNanoseconds(calendar, TargetOffset(nanosecondsAgo))) ||
      Failed(platform.CalendarGetDateTime(calendar, &target))) {
    return Outcome::kCalendarCallFailed;
  }

  // The helpers' statics are fetched afresh on every call.
  Held timestampStatics(platform);
  HResult hr = timestampStatics.Receive([&](void** o) {
    return platform.GetActivationFactory(abi::kTimestampHelperClass,
                                         abi::IPerceptionTimestampHelperStatics::kIid, o);
  });
  if (Failed(hr) || !timestampStatics) return Outcome::kFactoryLookupFailed;
  Held timestamp(platform);
  hr = timestamp.Receive([&](void** o) {
    return platform.FromHistoricalTargetTime(timestampStatics.get(), target, o);
  });
  if (Failed(hr)) return Outcome::kTimestampCallFailed;
  if (!timestamp) return Outcome::kNoTimestamp;

  Held locatorStatics(platform);
  hr = locatorStatics.Receive([&](void** o) {
    return platform.GetActivationFactory(abi::kSpatialLocatorClass,
                                         abi::ISpatialLocatorStatics::kIid, o);
  });
  if (Failed(hr) || !locatorStatics) return Outcome::kFactoryLookupFailed;
  Held locator(platform);
  hr = locator.Receive([&](void** o) { return platform.GetDefaultLocator(locatorStatics.get(), o); });
  // A failed call answers true in the end, but a call that succeeds without a locator answers
  // false, so the two checks must stay separate and in this order.
  if (Failed(hr)) return Outcome::kLocatorCallFailed;
  if (!locator) return Outcome::kNoLocator;

  Held location(platform);
  hr = location.Receive([&](void** o) {
    return platform.TryLocateAtTimestamp(locator.get(), timestamp.get(), coordinateSystem, o);
  });
  if (Failed(hr)) return Outcome::kLocatorCallFailed;
  if (!location) return Outcome::kNoLocation;

  // Mirrored in z: the caller's frame is left-handed.
  abi::Quaternion orientation{};
  // Read before anything is written, so a failure up to here leaves the caller's outputs
  // untouched.
  if (Failed(platform.GetOrientation(location.get(), &orientation))) {
    return Outcome::kOrientationFailed;
  }
  // Mirroring in z reverses turns about x and y and keeps those about z: (0.1, 0.2, 0.3, 0.9)
  // becomes (-0.1, -0.2, 0.3, 0.9).
  Write(out.rotX, FlipSign(orientation.x));
  Write(out.rotY, FlipSign(orientation.y));
  Write(out.rotZ, orientation.z);
  Write(out.rotW, orientation.w);

  abi::Vector3 position{};
  // The rotation is already with the caller by now and stays there if this fails.
  if (Failed(platform.GetPosition(location.get(), &position))) return Outcome::kPositionFailed;
  Write(out.posX, position.x);
  Write(out.posY, position.y);
  Write(out.posZ, FlipSign(position.z));
  return Outcome::kLocated;
}

void ReleaseCache(Platform& platform, Cache& cache) {
  for (void** slot : {&cache.coordinateSystem, &cache.calendar}) {
    // The exchange takes the pointer and empties the slot in one step, so two overlapping releases
    // cannot both get the same object. An empty slot is skipped, and a later call may fill it
    // again.
    if (void* object = std::atomic_ref<void*>(*slot).exchange(nullptr, std::memory_order_acq_rel)) {
      platform.Release(object);
    }
  }
}

}  // namespace Pivrelle
