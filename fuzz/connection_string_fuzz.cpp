// Feeds arbitrary connection strings to the redaction of the PostgreSQL
// ledger. Whatever libpq takes for the password must be in neither the
// shown form nor a libpq error quoting the string.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <libpq-fe.h>

#include "conninfo.h"

namespace {

// libpq's own reading of the password, when it can read the string.
std::string libpqPassword(const std::string& target) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(target.c_str(), &error);
  PQfreemem(error);
  std::string password;
  if (options == nullptr) return password;
  for (const PQconninfoOption* option = options; option->keyword != nullptr;
       ++option) {
    if (option->val != nullptr &&
        std::string_view(option->keyword) == "password") {
      password = option->val;
    }
  }
  PQconninfoFree(options);
  return password;
}

std::size_t count(std::string_view text, std::string_view part) {
  std::size_t found = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos;
       at = text.find(part, at + 1)) {
    ++found;
  }
  return found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string target(reinterpret_cast<const char*>(data), size);
  if (target.find('\0') != std::string::npos) return 0;
  const std::string shown = conninfo::redact(target);
  const std::string scrubbed =
      conninfo::scrub("could not connect with \"" + target + "\"", target);
  // Passwords of a few characters can occur anywhere by chance. The shown
  // form keeps the other values, which may hold the password's text too,
  // but never the password itself; the error holds the shown form and no
  // other trace of it.
  const std::string password = libpqPassword(target);
  if (password.size() >= 4) {
    const std::size_t inShown = count(shown, password);
    if ((inShown > 0 && inShown >= count(target, password)) ||
        count(scrubbed, password) > inShown) {
      std::abort();
    }
  }
  return 0;
}
