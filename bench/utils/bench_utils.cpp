// Throughput of the content hash on 4 MiB blocks (the largest block the file store cuts) and
// of the JSON text writer on a scene-sized document, against nlohmann's dump of the same
// document.
#include <benchmark/benchmark.h>

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "utils/hash.h"
#include "utils/json.h"

namespace {

// 4 << 20 is 4194304 bytes. Block() fills its string in 8-byte steps, so this must stay a multiple
// of 8 or the last memcpy would run past the end.
constexpr size_t kBlock = 4 << 20;
constexpr int kRecords = 5000;

// Stand-in for a scene object: the shape the live-sync archive writes.
struct Vec3 {
  float x = 0, y = 0, z = 0;
  // Hands each key and member to the visitor f in the order written here. Nested members such as
  // SceneObject's position go to f whole, so f has to accept these structs as values too.
  template <class F>
  void JsonFields(F& f) const {
    f("x", x);
    f("y", y);
    f("z", z);
  }
};

struct Quat {
  float x = 0, y = 0, z = 0, w = 1;
  template <class F>
  void JsonFields(F& f) const {
    f("x", x);
    f("y", y);
    f("z", z);
    f("w", w);
  }
};

struct Attachment {
  std::string kind;
  std::string uri;
  int version = 0;
  template <class F>
  void JsonFields(F& f) const {
    f("kind", kind);
    f("uri", uri);
    f.OmitEmpty("version", version);
  }
};

struct SceneObject {
  std::string id;
  std::string name;
  std::string owner;
  Vec3 position;
  Quat rotation;
  Vec3 scale;
  bool visible = true;
  int64_t updated = 0;
  std::optional<Attachment> attachment;
  std::map<std::string, std::string> meta;
  template <class F>
  void JsonFields(F& f) const {
    f("id", id);
    f("name", name);
    f("owner", owner);
    f("position", position);
    f("rotation", rotation);
    f("scale", scale);
    f("visible", visible);
    f.OmitEmpty("updated", updated);
    f("attachment", attachment);
    f("meta", meta);
  }
};

// The fixed seed makes every call within one build return the same scene, so benchmarks that each
// keep their own copy still work on equal data.
std::vector<SceneObject> MakeScene() {
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> pos(-50.f, 50.f), unit(-1.f, 1.f), sc(0.1f, 3.f);
  std::vector<SceneObject> v(kRecords);
  for (int i = 0; i < kRecords; ++i) {
    auto& o = v[i];
    // 10000 + i runs from 10000 to 14999, always five digits, so all ids have the same length.
    o.id = "7c9e6679-7425-40de-944b-e07fc1f9" + std::to_string(10000 + i);
    o.name = "Object " + std::to_string(i) + (i % 7 == 0 ? " <marker>" : "");
    o.owner = "device-" + std::to_string(i % 16);
    // Braced initializers evaluate left to right, which fixes the order of the random draws.
    o.position = {pos(rng), pos(rng), pos(rng)};
    o.rotation = {unit(rng), unit(rng), unit(rng), unit(rng)};
    o.scale = {sc(rng), sc(rng), sc(rng)};
    o.updated = 1700000000000 + i;
    // Even records only: i = 4 gets "models/part4.glb" with version 1, i = 5 gets no attachment.
    // When i is a multiple of 6 the version is 0, the value OmitEmpty is there for.
    if (i % 2 == 0) o.attachment = Attachment{"model", "models/part" + std::to_string(i) + ".glb", i % 3};
    o.meta = {{"color", "#33aaff"}, {"layer", std::to_string(i % 4)}, {"tag", "furniture"}};
  }
  return v;
}

// The texts of the two writers need not match byte for byte: nlohmann's default object sorts its
// keys, holds floats as doubles and so prints them with more digits, and version is set here even
// when it is 0.
nlohmann::json ToNlohmann(const std::vector<SceneObject>& scene) {
  auto vec = [](const Vec3& p) { return nlohmann::json{{"x", p.x}, {"y", p.y}, {"z", p.z}}; };
  nlohmann::json arr = nlohmann::json::array();
  for (const auto& o : scene) {
    nlohmann::json j;
    j["id"] = o.id;
    j["name"] = o.name;
    j["owner"] = o.owner;
    j["position"] = vec(o.position);
    // A braced list whose elements are all pairs starting with a string becomes a JSON object, not
    // an array.
    j["rotation"] = {{"x", o.rotation.x}, {"y", o.rotation.y}, {"z", o.rotation.z}, {"w", o.rotation.w}};
    j["scale"] = vec(o.scale);
    j["visible"] = o.visible;
    j["updated"] = o.updated;
    if (o.attachment) {
      j["attachment"] = {{"kind", o.attachment->kind}, {"uri", o.attachment->uri}, {"version", o.attachment->version}};
    } else {
      j["attachment"] = nullptr;
    }
    j["meta"] = o.meta;
    arr.push_back(std::move(j));
  }
  return arr;
}

// Built once, on the first call, and returned by reference, so callers share one 4 MiB block
// without copying it.
const std::string& Block() {
  static const std::string b = [] {
    std::mt19937_64 rng(2);
    std::string s(kBlock, '\0');
    for (size_t i = 0; i < kBlock; i += 8) {
      uint64_t v = rng();
      std::memcpy(s.data() + i, &v, 8);
    }
    return s;
  }();
  return b;
}

void BM_CalcBlockHash(benchmark::State& state) {
  const std::string& b = Block();
  for (auto _ : state) {
    std::string h = utils::CalcBlockHash(b);
    benchmark::DoNotOptimize(h);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBlock));
}
BENCHMARK(BM_CalcBlockHash)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_JsonEncode(benchmark::State& state) {
  // The library may call this function several times while it settles on an iteration count; the
  // static keeps the scene from being rebuilt each time.
  static const auto scene = MakeScene();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string s = utils::JsonEncode(scene);
    // The scene never changes, so the last length holds for every iteration and can be multiplied
    // by their number below.
    bytes = s.size();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
  state.counters["text_bytes"] = double(bytes);
}
BENCHMARK(BM_JsonEncode)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_JsonEncodePretty(benchmark::State& state) {
  static const auto scene = MakeScene();
  for (auto _ : state) {
    std::string s = utils::JsonEncode(scene, true, true, true);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_JsonEncodePretty)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_NlohmannDump(benchmark::State& state) {
  // Conversion happens before the timed loop, so only dump() is measured, whereas JsonEncode walks
  // the structs themselves.
  static const auto doc = ToNlohmann(MakeScene());
  size_t bytes = 0;
  for (auto _ : state) {
    std::string s = doc.dump();
    bytes = s.size();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
  state.counters["text_bytes"] = double(bytes);
}
BENCHMARK(BM_NlohmannDump)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_NlohmannDumpPretty(benchmark::State& state) {
  static const auto doc = ToNlohmann(MakeScene());
  for (auto _ : state) {
    std::string s = doc.dump(4);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_NlohmannDumpPretty)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
