// The Lua state's allocator: small blocks are kept for reuse by size, since
// a run's garbage (its cron table, a coroutine's stack) comes and goes by
// the thousand a second, and the C library's malloc spends more on that
// than the run's own work.
#pragma once

#include <cstddef>

struct lua_State;

class LuaAllocator {
 public:
  LuaAllocator() = default;
  /// Gives back every kept block: the state must be closed first.
  ~LuaAllocator();
  LuaAllocator(const LuaAllocator&) = delete;
  LuaAllocator& operator=(const LuaAllocator&) = delete;

  /// A new state with this allocator and lauxlib's panic and warning
  /// functions, as luaL_newstate makes it; null when memory runs out.
  lua_State* newState();

  /// A lua_Alloc; `ud` is the allocator.
  static void* allocate(void* ud, void* block, std::size_t oldSize,
                        std::size_t newSize) noexcept;

  /// What is kept for reuse now, in bytes.
  std::size_t keptBytes() const { return keptBytes_; }

  // Blocks up to kMaxSmallBytes are made in steps of kStepBytes and kept
  // on a list per size when freed, up to kMaxKeptBytes in all; the rest
  // go to the C library as they come.
  static constexpr std::size_t kStepBytes = 16;
  static constexpr std::size_t kMaxSmallBytes = 256;
  static constexpr std::size_t kMaxKeptBytes = std::size_t{4} << 20;

 private:
  static constexpr std::size_t kSizes = kMaxSmallBytes / kStepBytes;
  struct FreeBlock {
    FreeBlock* next;
  };

  void* obtain(std::size_t size) noexcept;
  void release(void* block, std::size_t size) noexcept;

  FreeBlock* free_[kSizes] = {};
  std::size_t keptBytes_ = 0;
};
