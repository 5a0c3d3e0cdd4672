// A shared library opened at its first use instead of linked, so that the
// modes that never need it do not load it (and what it pulls in) at start:
// libpq for a PostgreSQL ledger, libmicrohttpd for --http, libsystemd under
// a service manager. The modules that open one define the library's
// functions they call as forwarders to the addresses found here, so no
// call site knows the difference.
#pragma once

#include <stdexcept>
#include <string>

class SharedLibrary {
 public:
  /// Opens `soname` (RTLD_NOW | RTLD_LOCAL); `package` is the Debian
  /// package that ships it, `neededBy` what needs it ("a PostgreSQL
  /// ledger"), both for the message. The library is never closed: the
  /// libraries opened so keep thread-local state and atexit handlers.
  SharedLibrary(const char* soname, const char* package, const char* neededBy);

  /// Stores the address of the function `name` in `slot`, or leaves it
  /// null and makes the library unusable when it has none (an older
  /// version). Does nothing once the library is unusable.
  template <class Function>
  void find(const char* name, Function*& slot) {
    slot = reinterpret_cast<Function*>(address(name));
  }

  /// Opened, and every function asked for found.
  bool loaded() const { return problem_.empty(); }
  /// "SONAME cannot be loaded (REASON); NEEDED BY needs the PACKAGE
  /// package"; empty when loaded.
  std::string failure() const;

  /// For a call that came before the library was loaded, which only a
  /// fault of ours can make: says so on standard error and aborts.
  [[noreturn]] void usedBeforeLoaded() const;

 private:
  void* address(const char* name);

  const char* soname_;
  const char* package_;
  const char* neededBy_;
  void* handle_ = nullptr;
  std::string problem_;  // why it cannot be used; empty while it can
};

// A library's functions, found at the library's first use: `Api` holds a
// pointer for each, which `findAll` fills with SharedLibrary::find. A
// loader keeps one in a function's static, so that it is opened once,
// whichever thread comes first.
template <class Api>
class LibraryApi {
 public:
  LibraryApi(const char* soname, const char* package, const char* neededBy,
             void (*findAll)(SharedLibrary&, Api&))
      : library_(soname, package, neededBy) {
    findAll(library_, api_);
  }

  bool loaded() const { return library_.loaded(); }

  /// Throws std::runtime_error with the failure when it cannot be used.
  void load() const {
    if (!library_.loaded()) throw std::runtime_error(library_.failure());
  }

  /// The functions, for the forwarders, which are reached only after
  /// load() succeeded.
  const Api& api() const {
    if (!library_.loaded()) library_.usedBeforeLoaded();
    return api_;
  }

 private:
  SharedLibrary library_;
  Api api_;
};
