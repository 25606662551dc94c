// Option parsing and number parsing for the tool's commands.
#include "args.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace vxtool {

// Sorts a command's words into option values, flags and positional words, and turns text into
// checked numbers; bad input throws UsageError. The constructor makes one pass from left to right,
// and the lookups only read what it stored. Names keep their dashes, so "--out" and "-o" are
// separate options. A repeated option keeps its last value.
Args::Args(const std::vector<std::string>& words, const std::set<std::string>& value_opts,
           const std::set<std::string>& flag_opts) {
  bool only_positional = false;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    // A word such as -5, -0.5 or -1:2 is a value, not an option.
    if (only_positional || w.size() < 2 || w[0] != '-' || std::isdigit(uint8_t(w[1])) ||
        w[1] == '.') {
      positional_.push_back(w);
      continue;
    }
    if (w == "--") {
      only_positional = true;
      continue;
    }
    std::string name = w, val;
    bool inline_value = false;
    // Only long options are split, at the first "=": "--out=a=b" gives the value "a=b".
    if (size_t eq = w.find('='); eq != std::string::npos && w.rfind("--", 0) == 0) {
      name = w.substr(0, eq);
      val = w.substr(eq + 1);
      inline_value = true;
    }
    if (value_opts.count(name)) {
      if (!inline_value) {
        if (i + 1 >= words.size()) throw UsageError("option " + name + " needs a value");
        // The next word is taken as it is, even if it begins with a dash.
        val = words[++i];
      }
      values_[name] = val;
    } else if (flag_opts.count(name)) {
      if (inline_value) throw UsageError("option " + name + " takes no value");
      flags_.insert(name);
    } else {
      throw UsageError("unknown option " + w);
    }
  }
}

std::optional<std::string> Args::value(const std::string& name) const {
  auto it = values_.find(name);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

std::string Args::value_or(const std::string& name, const std::string& fallback) const {
  return value(name).value_or(fallback);
}

uint64_t parse_uint(const std::string& text, uint64_t max, const std::string& what) {
  // strtoull would skip leading spaces and accept "-1", wrapping it to the largest value.
  if (text.empty() || text[0] == '-' || text[0] == '+' || std::isspace(uint8_t(text[0]))) {
    throw UsageError("bad " + what + ": '" + text + "'");
  }
  // strtoull sets errno on overflow but does not clear it on success.
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  if (errno != 0 || end == text.c_str() || *end != '\0') {
    throw UsageError("bad " + what + ": '" + text + "'");
  }
  if (v > max)
    throw UsageError(what + " out of range: " + text + " (at most " + std::to_string(max) + ")");
  return v;
}

double parse_double(const std::string& text, const std::string& what) {
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  // strtod accepts "inf" and "nan", so finiteness is checked separately; *end catches trailing
  // text as in "1.5x".
  if (text.empty() || errno != 0 || end == text.c_str() || *end != '\0' || !std::isfinite(v)) {
    throw UsageError("bad " + what + ": '" + text + "'");
  }
  return v;
}

}  // namespace vxtool
