// The pool of idle curl handles and the connections they keep open between requests.
#include <curl/curl.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "utils/webpage_internal.h"

namespace utils::webpage_internal {

namespace {

class HandlePool {
 public:
  static HandlePool& Get() {
    static HandlePool* pool = new HandlePool;  // lives until the process ends
    return *pool;
  }

  CurlHandles Take(const std::string& key) {
    std::vector<CurlHandles> drop;
    CurlHandles h;
    {
      std::lock_guard<std::mutex> l(mu_);
      ExpireLocked(Clock::now(), drop);
      auto it = idle_.find(key);
      if (it != idle_.end() && !it->second.empty()) {
        h = it->second.back();
        it->second.pop_back();
        --total_;
        if (it->second.empty()) idle_.erase(it);
      }
    }
    for (CurlHandles& d : drop) Close(d);
    if (!h.easy) {
      h.easy = curl_easy_init();
      h.multi = curl_multi_init();
      // One connection per handle: never more sockets than exchanges plus idle handles.
      if (h.multi) curl_multi_setopt(h.multi, CURLMOPT_MAXCONNECTS, 1L);
    }
    return h;
  }

  void Give(const std::string& key, CurlHandles h) {
    if (!h.easy || !h.multi) {
      Close(h);
      return;
    }
    h.idleSince = Clock::now();
    std::vector<CurlHandles> drop;
    {
      std::lock_guard<std::mutex> l(mu_);
      auto& list = idle_[key];
      if (list.size() >= kPerKey) {
        drop.push_back(list.front());
        list.erase(list.begin());
        --total_;
      }
      list.push_back(h);
      ++total_;
      while (total_ > kTotal) {  // the longest idle one goes
        auto oldest = idle_.end();
        for (auto it = idle_.begin(); it != idle_.end(); ++it)
          if (!it->second.empty() &&
              (oldest == idle_.end() || it->second.front().idleSince < oldest->second.front().idleSince))
            oldest = it;
        drop.push_back(oldest->second.front());
        oldest->second.erase(oldest->second.begin());
        if (oldest->second.empty()) idle_.erase(oldest);
        --total_;
      }
      ExpireLocked(h.idleSince, drop);
    }
    for (CurlHandles& d : drop) Close(d);
  }

  static void Close(CurlHandles& h) {
    if (h.multi) curl_multi_cleanup(h.multi);
    if (h.easy) curl_easy_cleanup(h.easy);
    h = CurlHandles{};
  }

 private:
  static constexpr size_t kPerKey = 32;   // the widest worker pool talks to one peer
  static constexpr size_t kTotal = 128;
  static constexpr auto kMaxIdle = std::chrono::seconds(90);

  void ExpireLocked(Clock::time_point now, std::vector<CurlHandles>& drop) {
    for (auto it = idle_.begin(); it != idle_.end();) {
      auto& list = it->second;
      while (!list.empty() && now - list.front().idleSince > kMaxIdle) {
        drop.push_back(list.front());
        list.erase(list.begin());
        --total_;
      }
      it = list.empty() ? idle_.erase(it) : std::next(it);
    }
  }

  std::mutex mu_;
  std::map<std::string, std::vector<CurlHandles>> idle_;  // oldest first
  size_t total_ = 0;
};

}  // namespace

CurlHandles TakeHandles(const std::string& key) { return HandlePool::Get().Take(key); }

void GiveHandles(const std::string& key, CurlHandles h) { HandlePool::Get().Give(key, h); }

}  // namespace utils::webpage_internal
