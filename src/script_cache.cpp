// Reading job scripts and caching their compiled chunks.
#include "script_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include <lua.hpp>

#include "file_trust.h"

namespace {

bool sameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Compares the change time as well as the modification time: a same-size rewrite whose
// modification time was put back still gets a new change time.
bool sameFile(const struct stat& info, dev_t device, ino_t inode, off_t size,
              const timespec& modified, const timespec& changed) {
  return info.st_dev == device && info.st_ino == inode &&
         info.st_size == size && sameTime(info.st_mtim, modified) &&
         sameTime(info.st_ctim, changed);
}

// Reads `fd` to its end; false when a read fails (errno says why).
bool readAll(int fd, std::string& text) {
  char buffer[65536];
  for (;;) {
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count == 0) return true;
    if (count < 0) {
      // A signal that interrupts the read is no failure; the text gathered so far stays and the
      // read is made again.
      if (errno == EINTR) continue;
      return false;
    }
    text.append(buffer, static_cast<std::size_t>(count));
  }
}

}  // namespace

ScriptFile readScriptFile(const std::filesystem::path& path, bool checkTrust) {
  ScriptFile file;
  // Without O_NONBLOCK, opening a FIFO that has no writer would block the caller here, before the
  // check of the file type could refuse it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    file.problem = ScriptFile::Problem::CannotOpen;
    file.error = errno;
    return file;
  }
  // Asks the open descriptor, not the path, so the checks below and the read concern one file even
  // if the path is replaced meanwhile.
  const bool opened = ::fstat(fd, &file.info) == 0;
  const bool directory = opened && S_ISDIR(file.info.st_mode);
  if (!opened || (!S_ISREG(file.info.st_mode) && !directory)) {
    ::close(fd);
    file.problem = ScriptFile::Problem::NotRegular;
    return file;
  }
  if (checkTrust) {
    if (std::optional<std::string> problem =
            filetrust::problem(file.info, "Script", path.native())) {
      ::close(fd);
      file.problem = ScriptFile::Problem::Untrusted;
      file.trustProblem = std::move(*problem);
      return file;
    }
  }
  // Trust comes first for a directory too: the refusal says more.
  if (directory) {
    ::close(fd);
    file.problem = ScriptFile::Problem::NotRegular;
    return file;
  }
  if (!readAll(fd, file.text)) {
    file.problem = ScriptFile::Problem::CannotRead;
    // Saved before close(), which may change errno.
    file.error = errno;
    file.text.clear();
  }
  ::close(fd);
  return file;
}

// An entry that no longer matches its file counts as a miss but stays in place until remember()
// overwrites it. The folder in the returned chunk points into the entry.
ScriptCache::Chunk ScriptCache::find(const std::string& path) {
  if (last_ == nullptr || last_->first != path) {
    const auto found = entries_.find(path);
    if (found == entries_.end()) return {};
    last_ = &*found;
  }
  Entry& entry = last_->second;
  const Chunk chunk{true, entry.ref, &entry.folder};
  // One stat per script and pass: a file changed after its check in a pass is noticed by the first
  // lookup after that pass.
  if (inPass_ && entry.checkedInPass == pass_) return chunk;
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
      !sameFile(info, entry.device, entry.inode, entry.size, entry.modified,
                entry.changed)) {
    return {};
  }
  entry.checkedInPass = pass_;
  return chunk;
}

// The cached function is shared by its runs, so a first upvalue (_ENV in a main chunk) that is no
// longer the globals table is set back to it. A chunk without upvalues is pushed as it is.
void ScriptCache::push(lua_State* L, int ref) {
  lua_rawgeti(L, LUA_REGISTRYINDEX, ref);               // [chunk]
  if (lua_getupvalue(L, -1, 1) == nullptr) return;      // [chunk]
  lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);  // [chunk, env, G]
  if (lua_rawequal(L, -1, -2)) {
    lua_pop(L, 2);  // [chunk]
  } else {
    lua_setupvalue(L, -3, 1);  // [chunk, env]
    lua_pop(L, 1);             // [chunk]
  }
}

// Expects the chunk on top of the stack and leaves it there; luaL_ref pops only the copy. `info`
// must describe the file the chunk was compiled from, since find() compares against it.
const std::string* ScriptCache::remember(lua_State* L, const std::string& path,
                                         const struct stat& info) {
  lua_pushvalue(L, -1);                            // [chunk, chunk]
  const int ref = luaL_ref(L, LUA_REGISTRYINDEX);  // [chunk]
  Entry& entry = entries_[path];
  // Frees the path's earlier chunk, which the registry would otherwise keep alive.
  if (entry.ref != 0) luaL_unref(L, LUA_REGISTRYINDEX, entry.ref);
  // Absolute, so that a run's own working folder cannot move it.
  std::error_code failed;
  std::filesystem::path folder = std::filesystem::absolute(path, failed);
  if (failed) folder = path;
  entry = {
      info.st_dev,  info.st_ino, info.st_size, info.st_mtim,
      info.st_ctim, pass_,       ref,          folder.parent_path().native()};
  return &entry.folder;
}

// A new number makes every earlier check stale without touching the entries: one checked in pass 4
// is checked again at its first lookup in pass 5.
void ScriptCache::beginPass() {
  ++pass_;
  inPass_ = true;
}

void ScriptCache::endPass() { inPass_ = false; }
