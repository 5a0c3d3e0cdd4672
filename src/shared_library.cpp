// Shared libraries opened with dlopen at their first use.
#include "shared_library.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

// Opens a library at run time and records the first obstacle in problem_, which every later lookup
// and report consults through loaded().
SharedLibrary::SharedLibrary(const char* soname, const char* package,
                             const char* neededBy)
    : soname_(soname), package_(package), neededBy_(neededBy) {
  handle_ = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    // dlerror() may return null, from which a std::string must not be built.
    const char* reason = ::dlerror();
    problem_ = reason != nullptr ? reason : "not found";
  }
}

void* SharedLibrary::address(const char* name) {
  if (!loaded()) return nullptr;
  void* found = ::dlsym(handle_, name);
  // One missing function marks the whole library unusable: later lookups return null without
  // reaching dlsym, so failure() names the first one missing.
  if (found == nullptr) problem_ = std::string(soname_) + " has no " + name;
  return found;
}

std::string SharedLibrary::failure() const {
  if (loaded()) return {};
  return std::string(soname_) + " cannot be loaded (" + problem_ + "); " +
         neededBy_ + " needs the " + package_ + " package";
}

void SharedLibrary::usedBeforeLoaded() const {
  std::fprintf(stderr, "tickwork: %s used before it was loaded: %s\n", soname_,
               failure().c_str());
  std::abort();
}
