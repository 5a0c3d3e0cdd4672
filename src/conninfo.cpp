// PostgreSQL connection strings: telling one from a file name, showing one
// without its passwords, and taking its secrets out of libpq's messages.
#include "conninfo.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <string>
#include <utility>
#include <vector>

#include <libpq-fe.h>

namespace conninfo {
namespace {

bool isSecretKey(std::string_view key) {
  return key == "password" || key == "sslpassword";
}

std::string percentDecode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    int value = 0;
    if (text[i] == '%' && i + 2 < text.size() &&
        std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16)
                .ptr == text.data() + i + 3) {
      out += static_cast<char>(value);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// A part of a connection string to be shown as something else.
struct Replacement {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::string text;
};

struct Analysis {
  std::vector<Replacement> replacements;
  std::vector<std::string> secrets;  // raw and decoded forms
};

void analyse(std::string_view target, Analysis& analysis);

void addSecret(Analysis& analysis, std::string_view raw, std::string decoded) {
  if (!raw.empty()) analysis.secrets.emplace_back(raw);
  if (!decoded.empty()) analysis.secrets.push_back(std::move(decoded));
}

// A value that libpq would expand as a connection string of its own.
void analyseNested(std::size_t begin, std::size_t end,
                   const std::string& decoded, Analysis& analysis) {
  if (!isConnectionString(decoded)) return;
  Analysis inner;
  analyse(decoded, inner);
  if (inner.secrets.empty()) return;
  for (std::string& secret : inner.secrets) {
    analysis.secrets.push_back(std::move(secret));
  }
  // Appended, not "'" + ...: g++ 12's -Wrestrict misreads that at -O2.
  std::string quoted(1, '\'');
  quoted += redact(decoded);
  quoted += '\'';
  analysis.replacements.push_back({begin, end, std::move(quoted)});
}

void analyseUri(std::string_view target, Analysis& analysis) {
  const std::size_t start = target.find("://") + 3;
  const std::size_t at = target.find('@', start);
  const std::size_t slash = target.find('/', start);
  const std::size_t colon = target.find(':', start);
  // As libpq reads it: userinfo ends at the first '@' unless a '/' comes
  // first, and the query starts at the first '?' after the userinfo.
  const bool userinfo = at != std::string_view::npos &&
                        (slash == std::string_view::npos || at < slash);
  const std::size_t query = target.find('?', userinfo ? at + 1 : start);
  // '@' in the query (an option's value) is no userinfo's end.
  const std::size_t firstQuery = target.find('?', start);
  const std::size_t lastAt =
      target
          .substr(0, firstQuery == std::string_view::npos ? target.size()
                                                          : firstQuery)
          .rfind('@');
  if (userinfo) {
    if (colon != std::string_view::npos && colon < at) {
      const std::string_view raw = target.substr(colon + 1, at - colon - 1);
      addSecret(analysis, raw, percentDecode(raw));
      analysis.replacements.push_back({colon + 1, at, "***"});
    }
  } else if (lastAt != std::string_view::npos && lastAt > start &&
             colon != std::string_view::npos && colon < lastAt) {
    // A password with an unescaped '/' hides the userinfo from libpq, which
    // then quotes pieces of it as a host or a port: hide all of it, and
    // every piece.
    const std::string_view raw = target.substr(colon + 1, lastAt - colon - 1);
    addSecret(analysis, raw, percentDecode(raw));
    std::size_t begin = 0;
    while (begin < raw.size()) {
      std::size_t end = raw.find_first_of(":/@", begin);
      if (end == std::string_view::npos) end = raw.size();
      addSecret(analysis, raw.substr(begin, end - begin), "");
      begin = end + 1;
    }
    analysis.replacements.push_back({start, lastAt, "***"});
  }
  if (query == std::string_view::npos) return;
  std::size_t begin = query + 1;
  while (begin <= target.size()) {
    std::size_t end = target.find('&', begin);
    if (end == std::string_view::npos) end = target.size();
    const std::string_view pair = target.substr(begin, end - begin);
    const std::size_t equals = pair.find('=');
    if (equals != std::string_view::npos) {
      const std::string key = percentDecode(pair.substr(0, equals));
      const std::size_t valueBegin = begin + equals + 1;
      const std::string_view raw = target.substr(valueBegin, end - valueBegin);
      if (isSecretKey(key)) {
        addSecret(analysis, raw, percentDecode(raw));
        analysis.replacements.push_back({valueBegin, end, "***"});
      } else if (key == "dbname") {
        analyseNested(valueBegin, end, percentDecode(raw), analysis);
      }
    }
    begin = end + 1;
  }
}

// libpq's key = value form: values bare up to white space, or in single
// quotes; a backslash escapes the next character in both.
void analyseKeyValues(std::string_view target, Analysis& analysis) {
  std::size_t i = 0;
  const auto skipSpace = [&] {
    while (i < target.size() &&
           std::isspace(static_cast<unsigned char>(target[i]))) {
      ++i;
    }
  };
  while (true) {
    skipSpace();
    if (i >= target.size()) return;
    const std::size_t keyBegin = i;
    while (i < target.size() && target[i] != '=' &&
           !std::isspace(static_cast<unsigned char>(target[i]))) {
      ++i;
    }
    const std::string key(target.substr(keyBegin, i - keyBegin));
    skipSpace();
    if (i >= target.size() || target[i] != '=') return;
    ++i;
    skipSpace();
    const std::size_t valueBegin = i;
    std::string decoded;
    if (i < target.size() && target[i] == '\'') {
      ++i;
      while (i < target.size() && target[i] != '\'') {
        if (target[i] == '\\' && i + 1 < target.size()) ++i;
        decoded += target[i++];
      }
      if (i < target.size()) ++i;  // the closing quote
    } else {
      while (i < target.size() &&
             !std::isspace(static_cast<unsigned char>(target[i]))) {
        if (target[i] == '\\' && i + 1 < target.size()) ++i;
        decoded += target[i++];
      }
    }
    const std::string_view raw = target.substr(valueBegin, i - valueBegin);
    if (isSecretKey(key)) {
      addSecret(analysis, raw, decoded);
      analysis.replacements.push_back({valueBegin, i, "***"});
    } else if (key == "dbname") {
      analyseNested(valueBegin, i, decoded, analysis);
    }
  }
}

void analyse(std::string_view target, Analysis& analysis) {
  if (target.starts_with("postgresql://") ||
      target.starts_with("postgres://")) {
    analyseUri(target, analysis);
  } else {
    analyseKeyValues(target, analysis);
  }
  // What libpq itself takes for the password, whatever we made of it.
  const std::string text(target);
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(text.c_str(), &error);
  PQfreemem(error);
  if (options == nullptr) return;
  for (const PQconninfoOption* option = options; option->keyword != nullptr;
       ++option) {
    if (option->val != nullptr && isSecretKey(option->keyword)) {
      analysis.secrets.emplace_back(option->val);
    }
  }
  PQconninfoFree(options);
}

// What to take out of texts: the connection string itself (shown redacted)
// and every secret in it, longest first, each once.
using Masks = std::vector<std::pair<std::string, std::string>>;

Masks masksOf(std::string_view target) {
  Analysis analysis;
  analyse(target, analysis);
  Masks masks;
  if (!target.empty()) masks.emplace_back(target, redact(target));
  for (std::string& secret : analysis.secrets) {
    if (!secret.empty()) masks.emplace_back(std::move(secret), "***");
  }
  std::sort(masks.begin(), masks.end(), [](const auto& a, const auto& b) {
    return a.first.size() > b.first.size();
  });
  masks.erase(std::unique(masks.begin(), masks.end(),
                          [](const auto& a, const auto& b) {
                            return a.first == b.first;
                          }),
              masks.end());
  return masks;
}

// One pass over `text`: at each place the longest mask that fits is
// replaced, and what replaced it is never looked at again.
std::string applyMasks(std::string_view text, const Masks& masks) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto mask =
        std::find_if(masks.begin(), masks.end(), [&](const auto& m) {
          return text.substr(i, m.first.size()) == m.first;
        });
    if (mask == masks.end()) {
      out += text[i++];
    } else {
      out += mask->second;
      i += mask->first.size();
    }
  }
  return out;
}
}  // namespace

bool isConnectionString(std::string_view target) {
  if (target.starts_with("postgresql://") ||
      target.starts_with("postgres://")) {
    return true;
  }
  std::size_t i = 0;
  while (i < target.size() &&
         std::isspace(static_cast<unsigned char>(target[i]))) {
    ++i;
  }
  const std::size_t keyBegin = i;
  while (i < target.size() &&
         (std::isalpha(static_cast<unsigned char>(target[i])) ||
          target[i] == '_')) {
    ++i;
  }
  if (i == keyBegin) return false;
  while (i < target.size() &&
         std::isspace(static_cast<unsigned char>(target[i]))) {
    ++i;
  }
  return i < target.size() && target[i] == '=';
}

std::string redact(std::string_view target) {
  Analysis analysis;
  analyse(target, analysis);
  std::sort(analysis.replacements.begin(), analysis.replacements.end(),
            [](const Replacement& a, const Replacement& b) {
              return a.begin > b.begin;
            });
  std::string out(target);
  for (const Replacement& replacement : analysis.replacements) {
    out.replace(replacement.begin, replacement.end - replacement.begin,
                replacement.text);
  }
  return out;
}

std::vector<std::pair<std::size_t, std::size_t>> secretSpans(
    std::string_view target) {
  Analysis analysis;
  analyse(target, analysis);
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  for (const Replacement& replacement : analysis.replacements) {
    spans.emplace_back(replacement.begin, replacement.end);
  }
  for (const std::string& secret : analysis.secrets) {
    if (secret.empty()) continue;
    for (std::size_t at = target.find(secret); at != std::string_view::npos;
         at = target.find(secret, at + 1)) {
      spans.emplace_back(at, at + secret.size());
    }
  }
  return spans;
}

std::string scrub(std::string_view text, std::string_view target) {
  return Scrubber(target)(text);
}

Scrubber::Scrubber(std::string_view target) : masks_(masksOf(target)) {}

std::string Scrubber::operator()(std::string_view text) const {
  return applyMasks(text, masks_);
}

std::string describe(std::string_view target) {
  return isConnectionString(target) ? redact(target) : std::string(target);
}

}  // namespace conninfo
