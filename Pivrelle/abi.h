// Our own declarations of the runtime objects Pivrelle talks to: their value types, interface
// identifiers, activatable class names and method-table positions.
//
// This is the one place that says where each method sits in an object's method table. A runtime
// object is a pointer to a pointer to that table; every interface starts with the three IUnknown
// methods (0-2) and, for runtime interfaces, the three IInspectable methods (3-5), followed by its
// own methods in declaration order. The positions below were counted from the interfaces'
// published member order and still need confirming on a device; nothing on the build machine
// can check them (the fakes in the tests are built from this same table).
#pragma once

#include <cstdint>
#include <string_view>

#if defined(_WIN32) && defined(__i386__)
#define PIVRELLE_ABI __attribute__((stdcall))
#else
#define PIVRELLE_ABI
#endif

namespace Pivrelle::abi {

using HResult = int32_t;
inline constexpr HResult kOk = 0;
inline constexpr HResult kNotImplemented = static_cast<HResult>(0x80004001u);
inline constexpr HResult kNoInterface = static_cast<HResult>(0x80004002u);
inline constexpr HResult kFail = static_cast<HResult>(0x80004005u);
inline constexpr HResult kClassNotRegistered = static_cast<HResult>(0x80040154u);
constexpr bool Failed(HResult hr) { return hr < 0; }

struct Guid {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];
  friend constexpr bool operator==(const Guid&, const Guid&) = default;
};
static_assert(sizeof(Guid) == 16);

// Windows.Foundation.DateTime: 100-ns ticks since 1601-01-01 UTC. Passed by value as this
// 64-bit struct.
struct DateTime {
  int64_t universalTime;
};
static_assert(sizeof(DateTime) == 8);

// Windows.Foundation.Numerics.Vector3 and Quaternion.
struct Vector3 {
  float x, y, z;
};
struct Quaternion {
  float x, y, z, w;
};
static_assert(sizeof(Vector3) == 12 && sizeof(Quaternion) == 16);

// Runtime class names handed to the activation function.
inline constexpr std::u16string_view kCalendarClass = u"Windows.Globalization.Calendar";
inline constexpr std::u16string_view kTimestampHelperClass =
    u"Windows.Perception.PerceptionTimestampHelper";
inline constexpr std::u16string_view kSpatialLocatorClass =
    u"Windows.Perception.Spatial.SpatialLocator";

// One entry of a method table; cast to the slot's signature before calling.
using Method = void (*)();

// Any runtime object as seen through one of its interfaces.
struct Object {
  const Method* methods;
};

// A method-table position together with the signature of the method found there.
template <int Index, class Signature>
struct Slot {
  static constexpr int kIndex = Index;
  using Fn = Signature;
};

template <class S, class... Args>
auto Invoke(void* object, Args... args) {
  auto fn = reinterpret_cast<typename S::Fn>(static_cast<Object*>(object)->methods[S::kIndex]);
  return fn(object, args...);
}

// Fills one entry of a method table (fakes and test peers), checked against the slot's signature.
template <class S>
void Put(Method* table, typename S::Fn fn) {
  table[S::kIndex] = reinterpret_cast<Method>(fn);
}

struct IUnknown {
  static constexpr Guid kIid = {0x00000000, 0x0000, 0x0000,
                                {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
  using QueryInterface = Slot<0, HResult(PIVRELLE_ABI*)(void* self, const Guid* iid, void** out)>;
  using AddRef = Slot<1, uint32_t(PIVRELLE_ABI*)(void* self)>;
  using Release = Slot<2, uint32_t(PIVRELLE_ABI*)(void* self)>;
  static constexpr int kMethodCount = 3;
};

// 3 GetIids, 4 GetRuntimeClassName, 5 GetTrustLevel: never called by Pivrelle.
struct IInspectable {
  static constexpr Guid kIid = {0xAF86E2E0, 0xB12D, 0x4C6A,
                                {0x9C, 0x5A, 0xD7, 0xAA, 0x65, 0x10, 0x1E, 0x90}};
  static constexpr int kMethodCount = 6;
};

struct IActivationFactory {
  static constexpr Guid kIid = {0x00000035, 0x0000, 0x0000,
                                {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
  using ActivateInstance = Slot<6, HResult(PIVRELLE_ABI*)(void* self, void** instance)>;
  static constexpr int kMethodCount = 7;
};

// Windows.Globalization.ICalendar. Its members before GetDateTime: Clone, SetToMin, SetToMax,
// Languages, NumeralSystem (get, put), GetCalendarSystem, ChangeCalendarSystem, GetClock,
// ChangeClock (6-15); then GetDateTime 16, SetDateTime 17, SetToNow 18; then the era, year, month,
// week, day, day-of-week, period, hour, minute and second members (19-87); then Nanosecond
// (get 88, put 89) and AddNanoseconds 90.
struct ICalendar {
  static constexpr Guid kIid = {0xCA30221D, 0x86D9, 0x40FB,
                                {0xA2, 0x6B, 0xD4, 0x4E, 0xB7, 0xCF, 0x08, 0xEA}};
  using GetDateTime = Slot<16, HResult(PIVRELLE_ABI*)(void* self, DateTime* result)>;
  using SetToNow = Slot<18, HResult(PIVRELLE_ABI*)(void* self)>;
  using AddNanoseconds = Slot<90, HResult(PIVRELLE_ABI*)(void* self, int32_t nanoseconds)>;
  static constexpr int kMethodCount = 91;
};

struct IPerceptionTimestampHelperStatics {
  static constexpr Guid kIid = {0x47A611D4, 0xA9DF, 0x4EDC,
                                {0x85, 0x5D, 0xF4, 0xD3, 0x39, 0xD9, 0x67, 0xAC}};
  // Gives an IPerceptionTimestamp.
  using FromHistoricalTargetTime =
      Slot<6, HResult(PIVRELLE_ABI*)(void* self, DateTime targetTime, void** timestamp)>;
  static constexpr int kMethodCount = 7;
};

struct ISpatialLocatorStatics {
  static constexpr Guid kIid = {0xB76E3340, 0xA7C2, 0x361B,
                                {0xBB, 0x82, 0x56, 0xE9, 0x3B, 0x89, 0xB1, 0xBB}};
  // Gives an ISpatialLocator.
  using GetDefault = Slot<6, HResult(PIVRELLE_ABI*)(void* self, void** locator)>;
  static constexpr int kMethodCount = 7;
};

// ISpatialLocator: Locatability (get) and the add/remove pairs of LocatabilityChanged and
// PositionalTrackingDeactivating take 6-10.
struct ISpatialLocator {
  // Gives an ISpatialLocation.
  using TryLocateAtTimestamp = Slot<11, HResult(PIVRELLE_ABI*)(void* self, void* timestamp,
                                                               void* coordinateSystem,
                                                               void** location)>;
  static constexpr int kMethodCount = 12;
};

struct ISpatialLocation {
  using Position = Slot<6, HResult(PIVRELLE_ABI*)(void* self, Vector3* value)>;
  using Orientation = Slot<7, HResult(PIVRELLE_ABI*)(void* self, Quaternion* value)>;
  static constexpr int kMethodCount = 8;
};

struct ISpatialCoordinateSystem {
  static constexpr Guid kIid = {0x69EBCA4B, 0x60A3, 0x3586,
                                {0xA6, 0x53, 0x59, 0xA7, 0xBD, 0x67, 0x6D, 0x07}};
  // 6 TryGetTransformTo: never called by Pivrelle.
  static constexpr int kMethodCount = 7;
};

}  // namespace Pivrelle::abi
