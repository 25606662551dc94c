// Command-line parsing of the tool: options with values, flags, positional words, and the exit
// codes every command shares.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace vxtool {

// Exit codes: 0 success, then failure kinds a script can tell apart.
enum Exit : int {
  kExitOk = 0,
  kExitFailed = 1,         // the camera or a file refused the work
  kExitUsage = 2,          // bad arguments
  kExitNoCamera = 3,       // no camera found
  kExitInterrupted = 130,  // stopped by Ctrl-C (or SIGTERM) after keeping what was done
};

// Thrown for a bad argument; main prints it with the command's usage hint.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The options of one command after parsing. Options are declared with their kind, so that an
// unknown option or a missing value is an error rather than a positional word.
class Args {
 public:
  // value_opts take a value ("--frames 30" or "--frames=30"); flag_opts do not.
  Args(const std::vector<std::string>& words, const std::set<std::string>& value_opts,
       const std::set<std::string>& flag_opts);

  bool flag(const std::string& name) const { return flags_.count(name) != 0; }
  bool has(const std::string& name) const { return values_.count(name) != 0; }
  std::optional<std::string> value(const std::string& name) const;
  std::string value_or(const std::string& name, const std::string& fallback) const;
  const std::vector<std::string>& positional() const { return positional_; }

 private:
  std::map<std::string, std::string> values_;
  std::set<std::string> flags_;
  std::vector<std::string> positional_;
};

// Whole-word number parsers (decimal, or hex with 0x); they throw UsageError naming what.
uint64_t parse_uint(const std::string& text, uint64_t max, const std::string& what);
double parse_double(const std::string& text, const std::string& what);

}  // namespace vxtool
