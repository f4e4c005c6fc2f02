// The DLL: the GetHeadTransform export, the runtime's activation function behind the Platform
// seam, and the unload entry point. Windows only.
#include <windows.h>

#include <cstdint>

#include "Pivrelle/com_platform.h"
#include "Pivrelle/head_pose.h"

namespace {

// Our own declarations of the runtime's string and activation functions (api-ms-win-core-winrt
// and api-ms-win-core-winrt-string).
struct HStringData;
using HStringHandle = HStringData*;

extern "C" {
__declspec(dllimport) Pivrelle::HResult __stdcall WindowsCreateString(
    const char16_t* text, uint32_t length, HStringHandle* string);
__declspec(dllimport) Pivrelle::HResult __stdcall WindowsDeleteString(HStringHandle string);
__declspec(dllimport) Pivrelle::HResult __stdcall RoGetActivationFactory(
    HStringHandle activatableClassId, const Pivrelle::abi::Guid* iid, void** factory);
}

Pivrelle::HResult ActivateRuntimeClass(std::u16string_view className,
                                       const Pivrelle::abi::Guid& iid, void** factory) {
  HStringHandle name = nullptr;
  Pivrelle::HResult hr =
      WindowsCreateString(className.data(), static_cast<uint32_t>(className.size()), &name);
  if (Pivrelle::abi::Failed(hr)) return hr;
  hr = RoGetActivationFactory(name, &iid, factory);
  WindowsDeleteString(name);
  return hr;
}

// Plain pointers, constant-initialised: nothing of ours runs at process exit.
constinit Pivrelle::Cache g_cache{};

}  // namespace

extern "C" bool __cdecl GetHeadTransform(void* coordinateSystem, int32_t nanosecondsAgo,
                                         float* rotX, float* rotY, float* rotZ, float* rotW,
                                         float* posX, float* posY, float* posZ) {
  Pivrelle::ComPlatform platform(&ActivateRuntimeClass);
  return Pivrelle::GetHeadTransform(platform, g_cache, coordinateSystem, nanosecondsAgo,
                                    {rotX, rotY, rotZ, rotW, posX, posY, posZ});
}

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  // Released only when the caller unloads us (FreeLibrary: reserved is null). At process exit
  // the runtime that owns the cached objects may already be torn down, so they are left alone.
  if (reason == DLL_PROCESS_DETACH && reserved == nullptr) {
    Pivrelle::ComPlatform platform(&ActivateRuntimeClass);
    Pivrelle::ReleaseCache(platform, g_cache);
  }
  return TRUE;
}
