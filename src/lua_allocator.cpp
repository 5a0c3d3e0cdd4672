// The Lua state's allocator: small blocks kept for reuse by size.
#include "lua_allocator.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <lua.hpp>

namespace {

// Size class of a small block: blocks of (index + 1) * kStepBytes bytes.
constexpr std::size_t sizeIndex(std::size_t size) {
  return (size - 1) / LuaAllocator::kStepBytes;
}

constexpr std::size_t classBytes(std::size_t index) {
  return (index + 1) * LuaAllocator::kStepBytes;
}

constexpr bool isSmall(std::size_t size) {
  return size <= LuaAllocator::kMaxSmallBytes;
}

// lauxlib's panic and warning functions, which luaL_newstate sets and a
// state of our own allocator must set itself: a script's warn() behaves
// as under lua5.4 ("@on", "@off", "Lua warning: " on standard error).
int panicHandler(lua_State* L) {
  const char* message =
      lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : nullptr;
  std::fprintf(stderr, "PANIC: unprotected error in call to Lua API (%s)\n",
               message != nullptr ? message : "error object is not a string");
  std::fflush(stderr);
  return 0;  // Lua aborts
}

void warnOff(void* ud, const char* message, int toBeContinued);
void warnOn(void* ud, const char* message, int toBeContinued);
void warnContinued(void* ud, const char* message, int toBeContinued);

// "@on" and "@off" switch warnings; true when `message` was one of them.
bool warnControl(lua_State* L, const char* message, int toBeContinued) {
  if (toBeContinued != 0 || *message != '@') return false;
  if (std::strcmp(message + 1, "off") == 0) {
    lua_setwarnf(L, warnOff, L);
  } else if (std::strcmp(message + 1, "on") == 0) {
    lua_setwarnf(L, warnOn, L);
  }
  return true;
}

void warnOff(void* ud, const char* message, int toBeContinued) {
  warnControl(static_cast<lua_State*>(ud), message, toBeContinued);
}

void warnContinued(void* ud, const char* message, int toBeContinued) {
  auto* L = static_cast<lua_State*>(ud);
  std::fputs(message, stderr);
  if (toBeContinued != 0) {
    lua_setwarnf(L, warnContinued, L);
  } else {
    std::fputs("\n", stderr);
    std::fflush(stderr);
    lua_setwarnf(L, warnOn, L);
  }
}

void warnOn(void* ud, const char* message, int toBeContinued) {
  if (warnControl(static_cast<lua_State*>(ud), message, toBeContinued)) return;
  std::fputs("Lua warning: ", stderr);
  warnContinued(ud, message, toBeContinued);
}

}  // namespace

LuaAllocator::~LuaAllocator() {
  for (FreeBlock*& list : free_) {
    while (list != nullptr) {
      FreeBlock* next = list->next;
      std::free(list);
      list = next;
    }
  }
}

lua_State* LuaAllocator::newState() {
  lua_State* L = lua_newstate(allocate, this);
  if (L == nullptr) return nullptr;
  lua_atpanic(L, panicHandler);
  lua_setwarnf(L, warnOff, L);  // warnings start off, as in lua5.4
  return L;
}

void* LuaAllocator::obtain(std::size_t size) noexcept {
  if (!isSmall(size)) return std::malloc(size);
  const std::size_t index = sizeIndex(size);
  FreeBlock* block = free_[index];
  if (block == nullptr) return std::malloc(classBytes(index));
  free_[index] = block->next;
  keptBytes_ -= classBytes(index);
  return block;
}

void LuaAllocator::release(void* block, std::size_t size) noexcept {
  if (!isSmall(size)) {
    std::free(block);
    return;
  }
  const std::size_t index = sizeIndex(size);
  if (keptBytes_ + classBytes(index) > kMaxKeptBytes) {
    std::free(block);
    return;
  }
  auto* kept = static_cast<FreeBlock*>(block);
  kept->next = free_[index];
  free_[index] = kept;
  keptBytes_ += classBytes(index);
}

// Every block comes from malloc, a small one at its class's full size, so
// any of them may go back to free. A block is at least as large as the
// size Lua knows it by: one that could not be moved to a smaller class
// serves that class from then on.
void* LuaAllocator::allocate(void* ud, void* block, std::size_t oldSize,
                             std::size_t newSize) noexcept {
  auto& self = *static_cast<LuaAllocator*>(ud);
  if (newSize == 0) {
    if (block != nullptr) self.release(block, oldSize);
    return nullptr;
  }
  // Without a block, oldSize is the kind of object Lua makes.
  if (block == nullptr) return self.obtain(newSize);
  if (!isSmall(oldSize) && !isSmall(newSize)) {
    void* moved = std::realloc(block, newSize);
    // Lua counts on a block never failing to shrink.
    return moved != nullptr || newSize > oldSize ? moved : block;
  }
  if (isSmall(oldSize) && isSmall(newSize) &&
      sizeIndex(oldSize) == sizeIndex(newSize)) {
    return block;
  }
  void* moved = self.obtain(newSize);
  if (moved == nullptr) return newSize > oldSize ? nullptr : block;
  std::memcpy(moved, block, oldSize < newSize ? oldSize : newSize);
  self.release(block, oldSize);
  return moved;
}
