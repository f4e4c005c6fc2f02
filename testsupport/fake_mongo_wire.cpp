// The wire side of the stand-in: the loopback listener, one thread per connection, the
// framing of OP_QUERY (the first handshake) and OP_MSG, and the listener that never answers.
#include "testsupport/fake_mongo_internal.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace testsupport {
namespace fakemongo {
namespace {

// memcpy is used because the offsets into a received body need not be aligned for an int32. The
// macro swaps bytes on big-endian hosts, so 10 00 00 00 (hex) reads as 16 on any machine.
int32_t ReadI32(const uint8_t* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return int32_t(BSON_UINT32_FROM_LE(uint32_t(v)));
}
void PutI32(std::string& out, int32_t v) {
  uint32_t le = BSON_UINT32_TO_LE(uint32_t(v));
  out.append(reinterpret_cast<const char*>(&le), 4);
}
void PutI64(std::string& out, int64_t v) {
  uint64_t le = BSON_UINT64_TO_LE(uint64_t(v));
  out.append(reinterpret_cast<const char*>(&le), 8);
}

// recv may hand over less than asked for, so the loop goes on until n bytes are in. False means
// the peer closed or the read failed, and buf may then be partly filled.
bool ReadFull(int fd, uint8_t* buf, size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, buf, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    buf += r;
    n -= size_t(r);
  }
  return true;
}
bool WriteFull(int fd, const std::string& data) {
  const char* p = data.data();
  size_t n = data.size();
  while (n > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return. Without it SIGPIPE would
    // end the whole test process.
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

}  // namespace

// The caller owns the returned descriptor and must close it. On failure nothing is left open and
// the function throws.
int ListenLoopback(uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    throw std::runtime_error("bind/listen on loopback failed");
  }
  // Binding to port 0 lets the kernel pick a free port, so the number has to be read back from the
  // socket.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace fakemongo

using namespace fakemongo;

FakeMongo::FakeMongo() {
  // The port is set before the thread starts, so Uri() is usable as soon as the constructor
  // returns.
  listenFd_ = ListenLoopback(&port_);
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

FakeMongo::~FakeMongo() { Stop(); }

std::string FakeMongo::Uri() const { return "mongodb://127.0.0.1:" + std::to_string(port_); }

void FakeMongo::Stop() {
  // A second call, such as the destructor's after an explicit Stop(), returns here. The flag is
  // raised before the shutdown wakes accept4, so acceptLoop() sees it and ends. The descriptor is
  // closed after the join because its number could otherwise be reused while the loop still
  // accepts on it.
  if (stopping_.exchange(true)) return;
  ::shutdown(listenFd_, SHUT_RDWR);
  if (acceptThread_.joinable()) acceptThread_.join();
  ::close(listenFd_);
  // Thread handles are moved out under the lock but joined without it, since serve() takes connMu_
  // on its way out and a join under the lock would deadlock. The loop ends when a pass finds no
  // threads left.
  for (;;) {
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lk(connMu_);
      for (auto& [fd, t] : conns_) {
        ::shutdown(fd, SHUT_RDWR);
        threads.push_back(std::move(t));
      }
      conns_.clear();
      for (auto& t : finished_) threads.push_back(std::move(t));
      finished_.clear();
    }
    if (threads.empty()) break;
    for (auto& t : threads)
      if (t.joinable()) t.join();
  }
}

void FakeMongo::acceptLoop() {
  for (;;) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      // An interrupted call or a client that gave up before being accepted must not end the
      // listener; other errors do.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    accepted_++;
    std::vector<std::thread> done;
    {
      std::lock_guard<std::mutex> lk(connMu_);
      if (stopping_) {
        ::close(fd);
        return;
      }
      // The thread starts while connMu_ is held, so even a connection that ends at once can't
      // reach the end of serve() before its entry is in conns_.
      conns_.emplace(fd, std::thread([this, fd] { serve(fd); }));
      // A thread can't join itself, so serve() parks its handle in finished_ and the next accepted
      // connection, or Stop(), joins it.
      done.swap(finished_);
    }
    for (auto& t : done)
      if (t.joinable()) t.join();
  }
}

// Handles one message after another, in order. Malformed framing leaves the loop and closes the
// connection instead of being answered with an error.
void FakeMongo::serve(int fd) {
  const int32_t connectionId = nextConnectionId_++;
  for (;;) {
    uint8_t header[16];
    if (!ReadFull(fd, header, sizeof header)) break;
    int32_t len = ReadI32(header), requestId = ReadI32(header + 4), opCode = ReadI32(header + 12);
    // The length includes the 16 header bytes, so 16 means an empty body. The upper bound is
    // checked before the body is allocated.
    if (len < 16 || len > kMaxMessageSize + 16 * 1024) break;
    std::vector<uint8_t> body(size_t(len) - 16);
    if (!body.empty() && !ReadFull(fd, body.data(), body.size())) break;

    Request req;
    bool reply = true;
    std::string out;
    if (opCode == kOpQuery) {
      // flags, full collection name, skip, number to return, the query document.
      size_t p = 4;
      const char* ns = reinterpret_cast<const char*>(body.data() + p);
      size_t nsLen = strnlen(ns, body.size() - p);
      if (p + nsLen >= body.size()) break;
      std::string nsName(ns, nsLen);
      // Skips the name's terminator and two int32 fields. For "admin.$cmd" p goes from 4 to 4 + 10
      // + 1 + 8 = 23, where the query document starts.
      p += nsLen + 1 + 8;
      if (p + 4 > body.size()) break;
      int32_t dlen = ReadI32(body.data() + p);
      // Five bytes is the smallest BSON document: its int32 length and the closing zero.
      if (dlen < 5 || p + size_t(dlen) > body.size()) break;
      auto q = BsonDoc::FromData(body.data() + p, size_t(dlen));
      if (!q) break;
      // A query may arrive wrapped; the command name is the first key of the inner document.
      if (q->Has("$query")) q = q->Sub("$query");
      auto keys = q->Keys();
      req.body = *q;
      req.name = keys.empty() ? "" : keys[0];
      req.db = nsName.substr(0, nsName.find('.'));
      BsonDoc answer;
      const bool isHello = req.name == "hello" || req.name == "isMaster" || req.name == "ismaster";
      if (isHello && nsName.size() > 5 && nsName.compare(nsName.size() - 5, 5, ".$cmd") == 0) {
        {
          std::lock_guard<std::mutex> lk(mu_);
          commands_.push_back("hello");
        }
        answer = helloReply(req.name != "hello");
        // connectionId is per connection.
        bson_t patched = BSON_INITIALIZER;
        // The old field is dropped before the new one is appended, so the reply holds connectionId
        // once.
        bson_copy_to_excluding_noinit(answer.get(), &patched, "connectionId", nullptr);
        BSON_APPEND_INT32(&patched, "connectionId", connectionId);
        answer = BsonDoc(&patched);
        bson_destroy(&patched);
        legacyHellos_++;
      } else {
        // The refusal is recorded and answered as a normal reply, so the connection stays open.
        std::lock_guard<std::mutex> lk(mu_);
        commands_.push_back(req.name);
        refused_.push_back("OP_QUERY " + req.name);
        answer = ErrorDoc(59, "OP_QUERY is only answered for the first hello, not '" + req.name + "'");
      }
      // The fixed fields take 20 bytes. With a 40-byte document msg is 60 bytes and the header
      // announces 76.
      std::string msg;
      PutI32(msg, 0);  // response flags
      PutI64(msg, 0);  // cursor id
      PutI32(msg, 0);  // starting from
      PutI32(msg, 1);  // number returned
      msg.append(reinterpret_cast<const char*>(bson_get_data(answer.get())), answer.Size());
      PutI32(out, int32_t(16 + msg.size()));
      PutI32(out, nextRequestId_++);
      PutI32(out, requestId);
      PutI32(out, kOpReply);
      out += msg;
    } else if (opCode == kOpMsg) {
      if (body.size() < 5) break;
      uint32_t flags = uint32_t(ReadI32(body.data()));
      // The mask covers bits 2 to 15. Bits from 16 up are optional and pass, so 0x10000 is
      // accepted.
      if (flags & 0xFFFCu) break;  // an unknown required flag: the server closes
      size_t end = body.size();
      if (flags & kMsgChecksumPresent) {
        // With a checksum the least is 4 bytes of flags, 1 kind byte and the 4 checksum bytes. The
        // checksum is cut off, not verified.
        if (end < 9) break;
        end -= 4;
      }
      // With moreToCome the client expects no answer. The command still runs, but its reply is not
      // sent.
      reply = !(flags & kMsgMoreToCome);
      size_t p = 4;
      bool bad = false, haveBody = false;
      while (p < end && !bad) {
        uint8_t kind = body[p++];
        if (kind == 0) {
          if (p + 4 > end) { bad = true; break; }
          int32_t dlen = ReadI32(body.data() + p);
          if (dlen < 5 || p + size_t(dlen) > end) { bad = true; break; }
          auto d = BsonDoc::FromData(body.data() + p, size_t(dlen));
          if (!d) { bad = true; break; }
          req.body = *d;
          haveBody = true;
          p += size_t(dlen);
        } else if (kind == 1) {
          if (p + 4 > end) { bad = true; break; }
          int32_t slen = ReadI32(body.data() + p);
          if (slen < 5 || p + size_t(slen) > end) { bad = true; break; }
          // The section length counts its own 4 bytes, the identifier with its terminator and the
          // documents.
          size_t sEnd = p + size_t(slen), q = p + 4;
          const char* id = reinterpret_cast<const char*>(body.data() + q);
          size_t idLen = strnlen(id, sEnd - q);
          if (q + idLen >= sEnd) { bad = true; break; }
          std::string ident(id, idLen);
          q += idLen + 1;
          // This creates the entry even when no document follows, so Docs() then returns an empty
          // list without looking in the body.
          auto& list = req.seqs[ident];
          while (q < sEnd) {
            // This break leaves the inner loop only; the flag then stops the outer loop and closes
            // the connection.
            if (q + 4 > sEnd) { bad = true; break; }
            int32_t dlen = ReadI32(body.data() + q);
            if (dlen < 5 || q + size_t(dlen) > sEnd) { bad = true; break; }
            auto d = BsonDoc::FromData(body.data() + q, size_t(dlen));
            if (!d) { bad = true; break; }
            list.push_back(*d);
            q += size_t(dlen);
          }
          p = sEnd;
        } else {
          bad = true;
        }
      }
      if (bad || !haveBody) break;
      auto keys = req.body.Keys();
      req.name = keys.empty() ? "" : keys[0];
      req.db = req.body.Str("$db");
      BsonDoc answer = dispatch(req);
      // dispatch() is handed the request alone, so the connection's number is put in here.
      if (req.name == "hello" || req.name == "isMaster" || req.name == "ismaster") {
        bson_t patched = BSON_INITIALIZER;
        bson_copy_to_excluding_noinit(answer.get(), &patched, "connectionId", nullptr);
        BSON_APPEND_INT32(&patched, "connectionId", connectionId);
        answer = BsonDoc(&patched);
        bson_destroy(&patched);
      }
      std::string msg;
      PutI32(msg, 0);  // flags
      msg.push_back(0);
      msg.append(reinterpret_cast<const char*>(bson_get_data(answer.get())), answer.Size());
      PutI32(out, int32_t(16 + msg.size()));
      PutI32(out, nextRequestId_++);
      PutI32(out, requestId);
      PutI32(out, kOpMsg);
      out += msg;
    } else {
      break;  // OP_COMPRESSED and the retired op codes are never negotiated
    }
    if (reply && !WriteFull(fd, out)) break;
  }
  // The lock is held through the close. An fd in conns_ is therefore still open when Stop() shuts
  // it down, and a new connection that gets the same number finds the key free. If Stop() has
  // already cleared conns_, it holds this thread's handle.
  std::lock_guard<std::mutex> lk(connMu_);
  auto it = conns_.find(fd);
  if (it != conns_.end()) {
    finished_.push_back(std::move(it->second));
    conns_.erase(it);
  }
  ::close(fd);
}

// ---------------- SilentListener ----------------

SilentListener::SilentListener() {
  listenFd_ = ListenLoopback(&port_);
  // Clients can connect, but wait for an answer until their own timeout ends it.
  acceptThread_ = std::thread([this] {
    for (;;) {
      int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stopping_) return;
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      accepted_++;
      std::lock_guard<std::mutex> lk(mu_);
      fds_.push_back(fd);  // held open, never read, never answered
    }
  });
}

SilentListener::~SilentListener() {
  stopping_ = true;
  ::shutdown(listenFd_, SHUT_RDWR);
  // Once the accept thread is joined nothing more is added to fds_, so the loop below closes all
  // of them.
  if (acceptThread_.joinable()) acceptThread_.join();
  ::close(listenFd_);
  std::lock_guard<std::mutex> lk(mu_);
  for (int fd : fds_) ::close(fd);
}

}  // namespace testsupport
