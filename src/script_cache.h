// Job scripts as the runner gets them: a script file read the one safe way
// (without blocking, only a regular file, only one we may trust), and the
// cache of compiled chunks that spares an unchanged script its read and
// compile on every run.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_map>

struct lua_State;

/// A script file's text, or why it could not be had.
struct ScriptFile {
  enum class Problem {
    None,
    CannotOpen,  // `error` says why
    NotRegular,  // a FIFO, a device, a directory
    Untrusted,   // `trustProblem` is the refusal
    CannotRead,  // `error` says why
  };
  Problem problem = Problem::None;
  int error = 0;
  std::string trustProblem;
  struct stat info {};  // of the opened file, once it was opened
  std::string text;
};

/// Opens `path` without blocking (a FIFO without a writer must not stall
/// the loop), refuses anything but a regular file, and, with `checkTrust`,
/// a file that others than us and root could have changed; then reads it.
ScriptFile readScriptFile(const std::filesystem::path& path, bool checkTrust);

/// Compiled chunks by script path, each kept in the Lua registry of the
/// state it was compiled in. An entry stands while the file is the same
/// (device, inode, size, modification and change times).
class ScriptCache {
 public:
  ScriptCache() = default;
  ScriptCache(const ScriptCache&) = delete;
  ScriptCache& operator=(const ScriptCache&) = delete;

  struct Chunk {
    bool found = false;
    int ref = 0;                          // in the registry
    const std::string* folder = nullptr;  // the script's, absolute
  };
  /// `path`'s chunk when its file has not changed since. Within a pass the
  /// file is looked at once, however many jobs run it: a stat costs more
  /// than an empty run. The folder lives as long as the cache.
  Chunk find(const std::string& path);
  /// Pushes the chunk under `ref` (from find) with the globals as its
  /// _ENV again: a script that assigned to _ENV changed the shared chunk,
  /// and a new run gets the globals, as a fresh compile would. Protected.
  static void push(lua_State* L, int ref);
  /// Keeps the chunk on top of L's stack (it stays there) as `path`'s, for
  /// the file `info` describes; returns the script's folder. Protected.
  const std::string* remember(lua_State* L, const std::string& path,
                              const struct stat& info);

  /// The lookups between the two belong to one pass. Outside a pass every
  /// lookup looks at the file.
  void beginPass();
  void endPass();

 private:
  struct Entry {
    dev_t device;
    ino_t inode;
    off_t size;
    timespec modified;
    timespec changed;
    std::uint64_t checkedInPass;  // the pass that last looked at the file
    int ref;
    std::string folder;
  };

  std::unordered_map<std::string, Entry> entries_;
  // The entry found last: runs of one script in a row (one job, or many
  // that share it) skip hashing its path. Entries are never removed.
  std::pair<const std::string, Entry>* last_ = nullptr;
  std::uint64_t pass_ = 0;
  bool inPass_ = false;
};
