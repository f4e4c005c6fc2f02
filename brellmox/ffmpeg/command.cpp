/*
 * Builds command lines from formats and runs them as child processes without a shell. A command
 * normally travels as quoted text that is split again just before it runs; when a value contains a
 * double quote, a ready argument list goes along and is used instead. The runner forks, redirects
 * the standard streams, executes the program and waits for its end, so a call blocks for the whole
 * run. The processor mask saved when the service is narrowed at start-up is shared with the
 * runner, which gives it back to the children.
 */
#include "brellmox/ffmpeg/command.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "brellmox/ffmpeg/hls.h"
#include "brellmox/kvlog/kvlog.h"

extern char** environ;

namespace ffmpeg {

using utils::Result;
using utils::Status;

// Nothing is escaped, so a text with a double quote inside would end early when split.
// FormatCommand avoids that case by filling `argv`.
std::string addQuote(std::string_view s) { return fmt::format("\"{}\"", s); }

namespace {

// Replaces the "%v" of one piece of a format with values from `next`.
std::string Fill(std::string_view format, const std::vector<CmdValue>& values, size_t& next,
                 bool quote) {
  std::string out;
  for (size_t i = 0; i < format.size(); ++i) {
    // Only "%%" and "%v" are special. Any other "%", one at the very end included, is copied as it
    // is. "%vk" with the value 2000 becomes "2000k".
    if (format[i] == '%' && i + 1 < format.size()) {
      if (format[i + 1] == '%') {
        out += '%';
        ++i;
        continue;
      }
      if (format[i + 1] == 'v') {
        if (next < values.size()) {
          // `next` belongs to the caller and moves on across calls, so consecutive tokens draw
          // consecutive values. Inserted text is not scanned again, which lets a value such as
          // "clip%d.ts" keep its "%d" for ffmpeg.
          const CmdValue& v = values[next++];
          out += quote && v.quoted ? addQuote(v.text) : v.text;
        } else {
          // Too few values leave a visible mark in the command and do not stop the build.
          out += "%!v(MISSING)";
        }
        ++i;
        continue;
      }
    }
    out += format[i];
  }
  return out;
}

}  // namespace

FfmpegCmd FormatCommand(std::string_view format, const std::vector<CmdValue>& values) {
  FfmpegCmd cmd;
  size_t next = 0;
  cmd.text = Fill(format, values, next, /*quote=*/true);
  bool hasQuote = false;
  for (const auto& v : values)
    if (v.text.find('"') != std::string::npos) hasQuote = true;
  if (!hasQuote) return cmd;
  // One argument per blank-separated token of the format, filled in without wrapping quotes.
  cmd.direct = true;
  // The text form has already used up the values, so the second pass must begin again at the
  // first.
  next = 0;
  std::string_view rest = format;
  while (!rest.empty()) {
    // The format is cut at blanks before the values go in, so a value containing blanks stays one
    // argument. "%v -i %v" with the file a "b" c.mp4 gives three arguments, the last being the
    // file name unchanged.
    auto sp = rest.find(' ');
    std::string_view tok = rest.substr(0, sp);
    rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
    if (tok.empty()) continue;
    cmd.argv.push_back(Fill(tok, values, next, /*quote=*/false));
  }
  return cmd;
}

// A small state machine that knows no backslash escapes. For example, ffmpeg -i "my file.mp4"
// gives three arguments, the last without its quotes.
Result<std::vector<std::string>> parseEditorCommand(std::string_view command) {
  enum class State { Start, Arg, Quotes };
  State state = State::Start;
  char quote = 0;
  std::string current;
  std::vector<std::string> args;
  for (char c : command) {
    if (state == State::Quotes) {
      if (c == quote) {
        // The closing quote ends the argument even when no blank follows, so "a"b becomes two
        // arguments. Pushing without an emptiness test is what keeps "" as an empty argument.
        args.push_back(current);
        current.clear();
        state = State::Start;
      } else {
        current += c;
      }
      continue;
    }
    if (c == '"' || c == '\'') {
      // `current` is not cleared, so text just before the quote stays in front: -o"x y" becomes
      // the single argument -ox y.
      state = State::Quotes;
      quote = c;
      continue;
    }
    if (state == State::Arg) {
      if (c == ' ' || c == '\t') {
        args.push_back(current);
        current.clear();
        state = State::Start;
      } else {
        current += c;
      }
      continue;
    }
    if (c == ' ' || c == '\t') continue;
    current += c;
    state = State::Arg;
  }
  if (state == State::Quotes)
    return Status::Errorf("Unclosed quote in command line: {}", command);
  if (!current.empty()) args.push_back(current);
  if (args.empty()) return Status::Error("Empty command line");
  return args;
}

namespace {

// The processors ffmpeg may use: all of them, even when start-up has narrowed the service's own
// threads to fewer (children are not counted against the service's budget).
cpu_set_t g_childCpus;
// Stays false until RestrictServiceCpus has read the mask; before that, children simply inherit
// the processors of the thread that forks them.
bool g_haveChildCpus = false;

// Where execvp would find the program, looked up before forking so the child only makes
// system calls.
std::string ResolveProgram(const std::string& prog) {
  if (prog.find('/') != std::string::npos) return prog;
  const char* path = std::getenv("PATH");
  std::string_view rest = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    // An empty PATH entry stands for the current directory, so "/usr/bin::/bin" also tries "./"
    // between the two.
    std::string cand = (dir.empty() ? std::string(".") : dir) + "/" + prog;
    if (::access(cand.c_str(), X_OK) == 0) return cand;
    if (colon == std::string_view::npos) break;
    rest = rest.substr(colon + 1);
  }
  // Not found: the bare name is handed on, and the failing execve supplies the error text.
  return prog;
}

}  // namespace

// Reads the calling thread's affinity mask, so once RestrictServiceCpus has narrowed it, the
// narrowed count is returned. Take the full count before narrowing.
int64_t LogicalProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? n : 1;
}

Status RestrictServiceCpus(int64_t usable) {
  cpu_set_t all;
  CPU_ZERO(&all);
  if (::sched_getaffinity(0, sizeof all, &all) != 0)
    return Status::Errorf("sched_getaffinity: {}", std::strerror(errno));
  // Saved before the mask is narrowed. Calling this function a second time would record the
  // narrowed set as the children's.
  g_childCpus = all;
  g_haveChildCpus = true;
  if (usable <= 0 || CPU_COUNT(&all) <= usable) return {};
  cpu_set_t mine;
  CPU_ZERO(&mine);
  int64_t taken = 0;
  // Takes the lowest-numbered allowed processors: from {2, 3, 5, 7} with `usable` 2 it keeps {2,
  // 3}.
  for (int c = 0; c < CPU_SETSIZE && taken < usable; ++c)
    if (CPU_ISSET(c, &all)) {
      CPU_SET(c, &mine);
      ++taken;
    }
  if (::sched_setaffinity(0, sizeof mine, &mine) != 0)
    return Status::Errorf("sched_setaffinity: {}", std::strerror(errno));
  return {};
}

Status RunProgram(const std::vector<std::string>& argv) {
  if (argv.empty()) return Status::Error("Empty command line");
  std::string prog = ResolveProgram(argv[0]);
  std::vector<char*> cargv;
  // The array borrows the strings of `argv`. execve takes non-const pointers but does not write
  // through them.
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  const int logFd = kvlog::OutputFd();
  const bool resetCpus = g_haveChildCpus;
  const cpu_set_t childCpus = g_childCpus;

  // The child reports a failed exec through this pipe; a successful exec closes it.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return Status::Errorf("pipe: {}", std::strerror(errno));
  pid_t pid = ::fork();
  if (pid < 0) {
    // Kept at once, because the close calls could overwrite errno.
    int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return Status::Errorf("fork: {}", std::strerror(err));
  }
  if (pid == 0) {
    // Only system calls from here on: the parent has other threads.
    int in = ::open("/dev/null", O_RDONLY);
    if (in >= 0 && in != STDIN_FILENO) {
      ::dup2(in, STDIN_FILENO);
      ::close(in);
    }
    if (logFd != STDOUT_FILENO) ::dup2(logFd, STDOUT_FILENO);
    if (logFd != STDERR_FILENO) ::dup2(logFd, STDERR_FILENO);
    int rep = report[1];
    // If the service was started with a standard stream closed, the pipe may have landed on one of
    // these numbers and been overwritten above, so no report is possible. Otherwise the two ranges
    // below leave just the pipe open: for 7 they close 3 to 6 and 8 upwards.
    if (rep <= STDERR_FILENO) _exit(127);
    // Nothing of the service (listening sockets, uploads being read) leaks into ffmpeg.
    ::close_range(3, static_cast<unsigned>(rep - 1), 0);
    ::close_range(static_cast<unsigned>(rep + 1), ~0U, 0);
    if (resetCpus) ::sched_setaffinity(0, sizeof childCpus, &childCpus);
    ::execve(prog.c_str(), cargv.data(), environ);
    int err = errno;
    ssize_t ignored = ::write(rep, &err, sizeof err);
    (void)ignored;
    // _exit skips exit handlers and the flushing of stdio buffers, which are copies of the
    // parent's.
    _exit(127);
  }
  ::close(report[1]);
  // The parent's write end had to be closed first. The read then ends in one of two ways: 0 bytes
  // when exec succeeded and closed the child's end, or one int holding the child's errno.
  int execErr = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &execErr, sizeof execErr);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);

  int status = 0;
  // The child is reaped even when exec failed, so it does not stay behind as a zombie.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Status::Errorf("wait: {}", std::strerror(errno));
  }
  // Tested before the exit status, since a failed exec also ends with 127 and would lose its real
  // reason.
  if (got == static_cast<ssize_t>(sizeof execErr))
    return Status::Errorf("exec: \"{}\": {}", argv[0], std::strerror(execErr));
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return Status::Errorf("exit status {}", WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) return Status::Errorf("signal: {}", strsignal(WTERMSIG(status)));
  return Status::Error("ffmpeg ended abnormally");
}

Status execFfmpegCmd(const FfmpegCmd& cmd) {
  // The text is logged for direct commands too, although `argv` is what runs then.
  kvlog::Debug("Transcoding file.", {{"cmd", cmd.text}});
  std::vector<std::string> argv;
  if (cmd.direct) {
    argv = cmd.argv;
  } else {
    auto split = parseEditorCommand(cmd.text);
    if (!split.ok()) return split.status();
    argv = std::move(*split);
  }
  Status st = RunProgram(argv);
  if (!st.ok()) kvlog::Error("Error during the transcoding.", {{"error", st}});
  return st;
}

std::string TempDir() {
  const char* t = std::getenv("TMPDIR");
  return t && *t ? std::string(t) : std::string("/tmp");
}

Result<std::string> createLogfile() {
  std::string tmpl = JoinPath(TempDir(), "ffmpeg_logXXXXXX");
  // mkostemp writes the unique name over the six X's, so it needs a writable, zero-terminated
  // copy.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  int fd = ::mkostemp(buf.data(), O_CLOEXEC);
  if (fd < 0) {
    Status st = Status::Errorf("open {}: {}", tmpl, std::strerror(errno));
    kvlog::Error("Error creating ffmpeg log file.", {{"error", st}});
    return st;
  }
  ::close(fd);
  // Only the name is returned; the file exists and the caller has to remove it.
  return std::string(buf.data());
}

// An empty path means there is nothing to remove. The result of unlink is ignored, so a file
// already gone does no harm.
RemoveOnExit::~RemoveOnExit() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

}  // namespace ffmpeg
