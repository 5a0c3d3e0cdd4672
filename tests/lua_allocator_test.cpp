#include "lua_allocator.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <lua.hpp>

namespace {

// A block moved between sizes keeps its bytes; every move Lua makes
// (grow, shrink, small to large and back) is one row.
TEST(LuaAllocator, MovesKeepTheBlocksBytes) {
  LuaAllocator allocator;
  struct Move {
    std::size_t from;
    std::size_t to;
  };
  constexpr Move kMoves[] = {{8, 16},    {16, 17},    {17, 8},     {40, 250},
                             {250, 257}, {257, 4096}, {4096, 300}, {300, 24},
                             {24, 1},    {256, 256},  {1000, 1000}};
  for (const Move& move : kMoves) {
    SCOPED_TRACE(testing::Message() << move.from << " -> " << move.to);
    auto* block = static_cast<unsigned char*>(
        LuaAllocator::allocate(&allocator, nullptr, LUA_TTABLE, move.from));
    ASSERT_NE(block, nullptr);
    for (std::size_t i = 0; i < move.from; ++i)
      block[i] = static_cast<unsigned char>(i * 7);
    auto* moved = static_cast<unsigned char*>(
        LuaAllocator::allocate(&allocator, block, move.from, move.to));
    ASSERT_NE(moved, nullptr);
    for (std::size_t i = 0; i < std::min(move.from, move.to); ++i) {
      ASSERT_EQ(moved[i], static_cast<unsigned char>(i * 7)) << "byte " << i;
    }
    // Writing the whole new size must stay inside the block (sanitizers).
    std::memset(moved, 0xab, move.to);
    EXPECT_EQ(LuaAllocator::allocate(&allocator, moved, move.to, 0), nullptr);
  }
}

// Freed small blocks are reused, and no more than the cap is kept.
TEST(LuaAllocator, KeepsFreedBlocksUpToItsCap) {
  LuaAllocator allocator;
  void* first = LuaAllocator::allocate(&allocator, nullptr, 0, 40);
  LuaAllocator::allocate(&allocator, first, 40, 0);
  EXPECT_EQ(allocator.keptBytes(), 48u);
  EXPECT_EQ(LuaAllocator::allocate(&allocator, nullptr, 0, 33), first);
  EXPECT_EQ(allocator.keptBytes(), 0u);
  LuaAllocator::allocate(&allocator, first, 33, 0);

  std::vector<void*> blocks;
  const std::size_t count = LuaAllocator::kMaxKeptBytes / 256 + 100;
  for (std::size_t i = 0; i < count; ++i) {
    blocks.push_back(LuaAllocator::allocate(&allocator, nullptr, 0, 256));
  }
  for (void* block : blocks) LuaAllocator::allocate(&allocator, block, 256, 0);
  EXPECT_LE(allocator.keptBytes(), LuaAllocator::kMaxKeptBytes);
  EXPECT_GT(allocator.keptBytes(), LuaAllocator::kMaxKeptBytes - 256);
}

// A state on it runs what makes and drops objects of every size, and
// collects to the same count of bytes as one on the C library's.
TEST(LuaAllocator, CarriesAState) {
  const char* code =
      "local kept = {}\n"
      "for round = 1, 200 do\n"
      "  local t = {}\n"
      "  for i = 1, round do t[i] = string.rep('x', i) .. round end\n"
      "  for i = round, 1, -2 do t[i] = nil end\n"
      "  kept[round % 17] = t\n"
      "  local s = {} for k in pairs(t) do s[#s + 1] = k end\n"
      "  table.sort(s)\n"
      "end\n"
      "kept = nil collectgarbage() collectgarbage()\n"
      "return collectgarbage('count')";
  const auto countAfter = [&](lua_State* L) {
    luaL_openlibs(L);
    EXPECT_EQ(luaL_dostring(L, code), LUA_OK) << lua_tostring(L, -1);
    const double kilobytes = lua_tonumber(L, -1);
    lua_close(L);
    return kilobytes;
  };
  LuaAllocator allocator;
  const double ours = countAfter(allocator.newState());
  const double plain = countAfter(luaL_newstate());
  EXPECT_DOUBLE_EQ(ours, plain);
}

}  // namespace
