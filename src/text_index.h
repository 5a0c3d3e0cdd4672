// An index of a list's items by their text: an open-addressing table that
// refers to the list instead of copying its texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

/// Finds the items of a list by their text, TextOf{}(item), which must live
/// as long as the item. The list must outlive the index and keep its items
/// where they are while the index is used (appending is fine: the index
/// keeps positions, not addresses).
//
// 8-byte slots where a map would copy every text into a node of its own. A
// slot keeps 32 bits of the text's hash beside the item's index, so that a
// probe reads the item (far away in the list, a cache miss) only when those
// bits match.
template <typename Item, typename TextOf>
class TextIndex {
 public:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  explicit TextIndex(const std::vector<Item>& items) : items_(items) {}

  /// The index of the item whose text is `text`, or kNone.
  std::size_t find(std::string_view text) const {
    if (slots_.empty()) return kNone;
    const std::uint64_t entry = slots_[slotFor(text, hashOf(text))];
    return entry == 0 ? kNone : (entry & 0xFFFF'FFFFu) - 1;
  }

  /// Records items[index], whose text is not in the index yet.
  void add(std::size_t index) {
    // At most three quarters full: the hash bits keep long probes cheap.
    if ((count_ + 1) * 4 > slots_.size() * 3) grow();
    const std::string_view text = TextOf{}(items_[index]);
    const std::uint64_t hash = hashOf(text);
    slots_[slotFor(text, hash)] = (hash << 32) | (index + 1);
    ++count_;
  }

  void clear() {
    slots_.clear();
    count_ = 0;
  }

 private:
  static std::uint64_t hashOf(std::string_view text) {
    return std::hash<std::string_view>{}(text)&0xFFFF'FFFFu;
  }

  // The slot that holds `text`, or the empty one where it would go.
  std::size_t slotFor(std::string_view text, std::uint64_t hash) const {
    const std::size_t mask = slots_.size() - 1;
    std::size_t slot = static_cast<std::size_t>(hash) & mask;
    for (;; slot = (slot + 1) & mask) {
      const std::uint64_t entry = slots_[slot];
      if (entry == 0) return slot;
      if ((entry >> 32) == hash &&
          TextOf{}(items_[(entry & 0xFFFF'FFFFu) - 1]) == text) {
        return slot;
      }
    }
  }

  void grow() {
    std::vector<std::uint64_t> old(slots_.empty() ? 16 : slots_.size() * 2);
    old.swap(slots_);
    const std::size_t mask = slots_.size() - 1;
    for (const std::uint64_t entry : old) {
      if (entry == 0) continue;
      std::size_t slot = static_cast<std::size_t>(entry >> 32) & mask;
      while (slots_[slot] != 0) slot = (slot + 1) & mask;
      slots_[slot] = entry;
    }
  }

  const std::vector<Item>& items_;
  // 0: empty; else the text's 32 hash bits, then the item's index + 1. A
  // list of more than 4 billion items does not fit in memory anyway.
  std::vector<std::uint64_t> slots_;
  std::size_t count_ = 0;
};
