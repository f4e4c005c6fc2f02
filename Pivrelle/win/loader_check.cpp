// Loads Pivrelle.dll through the Windows loader, finds GetHeadTransform by name and by ordinal and
// calls it with coordinate-system objects of our own, the way a client application would.
// Without the perception runtime (as under wine) every platform call fails, so a call that gets
// past the coordinate system answers true and writes nothing.
//   pivrelle_loader_check.exe Pivrelle.dll
#include <windows.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "Pivrelle/abi.h"

namespace abi = Pivrelle::abi;

namespace {

// Decides the exit status; a failed check only adds to it, so one run reports further failures
// too.
int g_failures = 0;

void Check(bool ok, const char* what) {
  std::printf("%s: %s\n", ok ? "ok  " : "FAIL", what);
  if (!ok) ++g_failures;
}

// A caller's coordinate-system object: answers IUnknown always, IInspectable and
// ISpatialCoordinateSystem when told to, and counts what is done to it.
struct FakeCoordinateSystem {
  // Has to stay the first field: a COM caller reads the method table pointer from the start of the
  // object.
  const abi::Method* methods;
  // Starts at 1 for the test's own reference, so 2 means the DLL holds one.
  long refs;
  // Refused queries count too, so 0 means the object was never asked for an interface.
  long queries;
  bool givesInspectable;
  bool givesCoordinateSystem;
};

abi::HResult PIVRELLE_ABI QueryInterfaceImpl(void* self, const abi::Guid* iid, void** out);
uint32_t PIVRELLE_ABI AddRefImpl(void* self) {
  return static_cast<uint32_t>(++static_cast<FakeCoordinateSystem*>(self)->refs);
}
uint32_t PIVRELLE_ABI ReleaseImpl(void* self) {
  return static_cast<uint32_t>(--static_cast<FakeCoordinateSystem*>(self)->refs);
}
abi::HResult PIVRELLE_ABI NotImplemented0(void*) { return abi::kNotImplemented; }

abi::HResult PIVRELLE_ABI QueryInterfaceImpl(void* self, const abi::Guid* iid, void** out) {
  auto* object = static_cast<FakeCoordinateSystem*>(self);
  ++object->queries;
  bool gives = *iid == abi::IUnknown::kIid ||
               (*iid == abi::IInspectable::kIid && object->givesInspectable) ||
               (*iid == abi::ISpatialCoordinateSystem::kIid && object->givesCoordinateSystem);
  // COM wants the output null on refusal, so that the caller has no stale pointer to release.
  if (!gives) {
    *out = nullptr;
    return abi::kNoInterface;
  }
  // A granted query hands out a counted reference: refs goes from 1 to 2 and falls back only when
  // the caller releases it.
  AddRefImpl(self);
  *out = self;
  return abi::kOk;
}

struct MethodTable {
  abi::Method entries[abi::ISpatialCoordinateSystem::kMethodCount];
  MethodTable() {
    // Fills the whole table before the three real methods overwrite their slots; a call to another
    // method then gets an error code instead of jumping through an unset pointer.
    for (auto& e : entries) e = reinterpret_cast<abi::Method>(&NotImplemented0);
    abi::Put<abi::IUnknown::QueryInterface>(entries, &QueryInterfaceImpl);
    abi::Put<abi::IUnknown::AddRef>(entries, &AddRefImpl);
    abi::Put<abi::IUnknown::Release>(entries, &ReleaseImpl);
  }
};

// The object keeps a pointer into the table, so the table has to outlive it.
FakeCoordinateSystem MakeObject(const MethodTable& table, bool inspectable, bool coordinateSystem) {
  return {table.entries, 1, 0, inspectable, coordinateSystem};
}

// Calls the export with nine arguments as a cdecl caller does and reports how far the stack
// pointer moved beyond the caller's own clean-up (0 when the export keeps the convention).
extern "C" uint32_t CallExportChecked(void* fn, void* const* args, int32_t* stackDelta);
// Pushes args[8] down to args[0], leaving the first argument on top. EBX keeps the stack pointer
// from before the pushes, since a callee must preserve it. A cdecl export leaves the 36 argument
// bytes in place, so ESP + 36 - EBX is 0; one that popped them itself would give 36. ESP is then
// restored from EBX, so even an unbalanced export cannot break the return. Only AL is defined for
// a bool result, hence the zero extension.
asm(R"(
  .text
  .globl _CallExportChecked
_CallExportChecked:
  pushl %ebp
  movl %esp, %ebp
  pushl %ebx
  pushl %esi
  pushl %edi
  movl 12(%ebp), %esi
  movl %esp, %ebx
  movl $8, %ecx
1:
  pushl (%esi,%ecx,4)
  decl %ecx
  jns 1b
  call *8(%ebp)
  leal 36(%esp), %edx
  subl %ebx, %edx
  movl %ebx, %esp
  movl 16(%ebp), %ecx
  movl %edx, (%ecx)
  movzbl %al, %eax
  popl %edi
  popl %esi
  popl %ebx
  popl %ebp
  ret
)");

struct Outputs {
  float v[7];
};

// Means something only after Call, which fills the floats with 42; that value is exact in a float,
// so plain comparison works.
bool Untouched(const Outputs& o) {
  for (float f : o.v) {
    if (f != 42.0f) return false;
  }
  return true;
}

// One call through the checked thunk; returns the export's answer.
bool Call(void* fn, void* coordinateSystem, int32_t nanosecondsAgo, Outputs& out,
          const char* what) {
  for (float& f : out.v) f = 42.0f;
  // Slot 0 is the object, slot 1 the offset widened to a pointer-sized word; the loop below fills
  // slots 2 to 8 with the output addresses.
  void* args[9] = {coordinateSystem, reinterpret_cast<void*>(static_cast<intptr_t>(nanosecondsAgo))};
  for (int i = 0; i < 7; ++i) args[2 + i] = &out.v[i];
  // Not 0, so a delta that was never written fails the check.
  int32_t delta = -1;
  bool result = CallExportChecked(fn, args, &delta) != 0;
  char line[160];
  std::snprintf(line, sizeof line, "%s: stack balanced (delta %ld)", what, static_cast<long>(delta));
  Check(delta == 0, line);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : "Pivrelle.dll";
  MethodTable table;

  HMODULE module = LoadLibraryA(path);
  Check(module != nullptr, "LoadLibrary");
  if (!module) return 1;
  void* byName = reinterpret_cast<void*>(GetProcAddress(module, "GetHeadTransform"));
  // A small integer in place of the name pointer makes GetProcAddress look up by ordinal.
  void* byOrdinal = reinterpret_cast<void*>(GetProcAddress(module, MAKEINTRESOURCEA(1)));
  Check(byName != nullptr, "export found by name");
  Check(byOrdinal == byName, "ordinal 1 is GetHeadTransform");
  Check(GetProcAddress(module, MAKEINTRESOURCEA(2)) == nullptr, "no ordinal 2");
  if (!byName) return 1;

  Outputs out;
  // Has to run before an object is cached: later the same null argument answers true.
  Check(!Call(byName, nullptr, 1000000, out, "null object"), "null object answers false");
  Check(Untouched(out), "null object writes nothing");

  FakeCoordinateSystem noInspectable = MakeObject(table, false, false);
  Check(!Call(byName, &noInspectable, 1000000, out, "no IInspectable"),
        "object refusing IInspectable answers false");
  Check(noInspectable.queries > 0 && noInspectable.refs == 1, "refusing object: references kept");

  FakeCoordinateSystem refused = MakeObject(table, true, false);
  Check(Call(byName, &refused, 1000000, out, "refused"),
        "ISpatialCoordinateSystem refused answers true");
  Check(refused.queries >= 2 && refused.refs == 1, "refused object: references released");
  Check(Untouched(out), "refused object: nothing written");

  // The DLL keeps a pointer to this object until it is unloaded, so it must stay alive past
  // FreeLibrary.
  FakeCoordinateSystem valid = MakeObject(table, true, true);
  Check(Call(byName, &valid, 1000000, out, "valid"), "valid object answers true");
  Check(Untouched(out), "valid object without a perception runtime: nothing written");
  Check(valid.refs == 2, "valid object cached with one reference");

  // Covers both signs, zero and the extremes; INT32_MIN has no positive counterpart in 32 bits, so
  // negating it there would overflow.
  for (int32_t ns : {-1000000, INT32_MIN, 0, INT32_MAX}) {
    char what[64];
    std::snprintf(what, sizeof what, "cached, offset %ld", static_cast<long>(ns));
    Check(Call(byName, nullptr, ns, out, what), "cached object, null argument answers true");
  }

  FakeCoordinateSystem poisoned = MakeObject(table, true, true);
  Check(Call(byName, &poisoned, 1000000, out, "second object"), "second object answers true");
  Check(poisoned.queries == 0 && poisoned.refs == 1, "second object never touched");
  Check(valid.refs == 2, "first object still cached");

  Check(FreeLibrary(module) != 0, "FreeLibrary");
  // A count of 2 would mean a leaked reference, 0 a double release.
  Check(valid.refs == 1, "unloading released the cached object once");
  Check(noInspectable.refs == 1 && refused.refs == 1 && poisoned.refs == 1,
        "other objects' references where they were");

  std::printf("%s (%d failure%s)\n", g_failures ? "FAILED" : "PASSED", g_failures,
              g_failures == 1 ? "" : "s");
  return g_failures ? 1 : 0;
}
