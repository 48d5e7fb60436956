// SPDX-License-Identifier: GPL-3.0-or-later
// The log on Windows, where there is no Qt: the same categories and levels on standard error (which
// Wine shows, and which a user can send to a file), switched by the same QT_LOGGING_RULES (or
// HIBARUNE_LOGGING_RULES, which Wine passes on), read once.
// Only the rule forms the program's own documentation uses are known: "category.level=true|false",
// with "*" standing for the rest of a name, separated by ';' or line breaks; the last rule that
// matches decides.
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Log.h"

namespace hibarune {

namespace {

struct TRule {
  std::string pattern;  // category and level, for example "hibarune.capture.info" or "hibarune.*"
  bool enabled;
};

std::vector<TRule> ReadRules() {
  std::vector<TRule> rules;
  // Wine does not hand QT_ variables to Windows programs, so the same rules also come under a name of
  // the program's own, which counts after them.
  std::string all;
  for (const char* name : {"QT_LOGGING_RULES", "HIBARUNE_LOGGING_RULES"})
    if (const char* text = std::getenv(name)) all += std::string(text) + "\n";
  std::size_t at = 0;
  while (at <= all.size()) {
    std::size_t end = all.find_first_of(";\n", at);
    if (end == std::string::npos) end = all.size();
    std::string rule = all.substr(at, end - at);
    at = end + 1;
    const std::size_t eq = rule.find('=');
    if (eq == std::string::npos) continue;
    auto trim = [](std::string s) {
      const std::size_t b = s.find_first_not_of(" \t\r");
      const std::size_t e = s.find_last_not_of(" \t\r");
      return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
    };
    rules.push_back({trim(rule.substr(0, eq)), trim(rule.substr(eq + 1)) == "true"});
  }
  return rules;
}

bool Matches(const std::string& pattern, const std::string& name) {
  if (!pattern.empty() && pattern.back() == '*')
    return name.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0;
  return pattern == name;
}

const char* NameOf(TLogCategory category) {
  switch (category) {
    case TLogCategory::Capture: return "hibarune.capture";
    case TLogCategory::Codec: return "hibarune.codec";
    case TLogCategory::Encoder: return "hibarune.encoder";
    case TLogCategory::App: break;
  }
  return "hibarune.app";
}

bool Enabled(TLogCategory category, const char* level, bool byDefault) {
  static const std::vector<TRule> rules = ReadRules();
  const std::string categoryName = NameOf(category);
  const std::string name = categoryName + "." + level;
  bool enabled = byDefault;
  for (const TRule& rule : rules)
    if (Matches(rule.pattern, name) || Matches(rule.pattern, categoryName)) enabled = rule.enabled;
  return enabled;
}

void Write(TLogCategory category, const char* level, std::string_view text) {
  // One line a call, whole, even when threads log at once.
  static std::mutex lock;
  std::string line = std::string(NameOf(category)) + ": " + level + ": ";
  line.append(text);
  line += '\n';
  std::lock_guard hold(lock);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

void LogWarning(TLogCategory category, std::string_view text) {
  if (Enabled(category, "warning", true)) Write(category, "warning", text);
}

void LogInfo(TLogCategory category, std::string_view text) {
  if (Enabled(category, "info", false)) Write(category, "info", text);
}

void LogDebug(TLogCategory category, std::string_view text) {
  if (Enabled(category, "debug", false)) Write(category, "debug", text);
}

}  // namespace hibarune
