// ffmpeg command lines: their text form, the splitter that turns a text into a program and
// its arguments, and the runner that starts ffmpeg (never through a shell).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "utils/status.h"

namespace ffmpeg {

// One value of a command format; a quoted one is wrapped by addQuote in the text form.
struct CmdValue {
  std::string text;
  bool quoted = false;
};
inline CmdValue Quoted(std::string v) { return {std::move(v), true}; }
inline CmdValue Plain(std::string v) { return {std::move(v), false}; }

// A command as built: the text form (logged, and split before running), or, when one of its
// values holds a double quote (which no quoting of the text can carry), the program and its
// arguments directly.
struct FfmpegCmd {
  std::string text;
  bool direct = false;
  std::vector<std::string> argv;  // program first; set when `direct`
};

// Fills a format whose "%v" stand for the values in order ("%%" gives "%").
FfmpegCmd FormatCommand(std::string_view format, const std::vector<CmdValue>& values);

// Wraps a text in double quotes.
std::string addQuote(std::string_view s);

// Splits a command text: blanks and tabs separate arguments, single or double quotes group
// (text directly before a quote joins the quoted text), an empty quoted text is one empty
// argument. Fails with "Unclosed quote in command line: %s" or "Empty command line".
utils::Result<std::vector<std::string>> parseEditorCommand(std::string_view command);

// Runs one command and waits for it: standard input from /dev/null, standard output and error
// joined to the log stream, no other descriptor inherited.
utils::Status execFfmpegCmd(const FfmpegCmd& cmd);

// Runs a program with arguments (program first) the same way; the exit failure text is
// returned ("exit status 1", "signal: killed").
utils::Status RunProgram(const std::vector<std::string>& argv);

// Logical processors this process may run on.
int64_t LogicalProcessors();
// Narrows the service's own threads (the calling thread and every thread it starts later) to
// `usable` processors; ffmpeg children still run on all of them. Call before any thread starts.
utils::Status RestrictServiceCpus(int64_t usable);

// A new empty pass-log file in the temporary folder, its name beginning "ffmpeg_log".
utils::Result<std::string> createLogfile();

// Removes a file when it leaves scope (pass-log files, temporary tars).
class RemoveOnExit {
 public:
  explicit RemoveOnExit(std::string path = {}) : path_(std::move(path)) {}
  ~RemoveOnExit();
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;
  void Set(std::string path) { path_ = std::move(path); }

 private:
  std::string path_;
};

// The system's temporary folder ($TMPDIR, else /tmp).
std::string TempDir();

}  // namespace ffmpeg
