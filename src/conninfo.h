// PostgreSQL connection strings: telling one from a file name, showing one
// without its passwords, and taking its secrets out of libpq's messages.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace conninfo {

/// A postgresql:// or postgres:// URI, or a libpq key=value string (the
/// first word is a keyword followed by '='). A file whose name looks like
/// one is written as ./name.
bool isConnectionString(std::string_view target);

/// `target` fit to be shown: every password (and sslpassword) is "***".
std::string redact(std::string_view target);

/// `text` (an error of libpq or the server) with every password of
/// `target`, and `target` itself, taken out.
std::string scrub(std::string_view text, std::string_view target);

/// The byte ranges [begin, end) of `target` that hold a password: what
/// redact() replaces, and every other place a secret's text appears.
std::vector<std::pair<std::size_t, std::size_t>> secretSpans(
    std::string_view target);

/// A ledger target as it may be shown: a connection string redacted, a
/// file path as it is.
std::string describe(std::string_view target);

/// scrub() for one target, its secrets found once.
class Scrubber {
 public:
  explicit Scrubber(std::string_view target);
  std::string operator()(std::string_view text) const;

 private:
  // (what to find, what to show instead), longest first.
  std::vector<std::pair<std::string, std::string>> masks_;
};

}  // namespace conninfo
