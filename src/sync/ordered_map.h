// A map that remembers the order in which its keys were first inserted: the
// goods map and the update maps of the merge must be walked in that order,
// and a later value for a known key keeps the key's place. Owns its
// entries; references to them stay valid while entries are added. Not
// thread-safe; each synchronisation keeps its own, on its own thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace hs {

namespace detail {
// Texts are indexed by views into the stored keys, so every key is held once.
template <class K>
struct IndexKey { using type = K; };
template <>
struct IndexKey<std::string> { using type = std::string_view; };
}  // namespace detail

template <class K, class V>
class OrderedMap {
 public:
  using value_type = std::pair<const K, V>;
  using IndexK = typename detail::IndexKey<K>::type;

  OrderedMap() = default;
  // Copies are never wanted: the maps are large.
  OrderedMap(const OrderedMap&) = delete;
  OrderedMap& operator=(const OrderedMap&) = delete;
  OrderedMap(OrderedMap&&) = default;
  OrderedMap& operator=(OrderedMap&&) = default;

  V* find(const IndexK& key) {
    std::size_t at = slot_of(key, hash(key));
    return at == NONE || !slots_[at].position ? nullptr : &entries_[slots_[at].position - 1].second;
  }
  const V* find(const IndexK& key) const { return const_cast<OrderedMap*>(this)->find(key); }
  bool contains(const IndexK& key) const { return find(key) != nullptr; }

  // The value for the key, default-made at the end when the key is new.
  V& operator[](const K& key) { return *emplace_hashed(key, hash(IndexK(key))).first; }

  // A bulk fill hashes its keys beforehand, on threads of its own (this
  // one is safe on any thread), and hands each hash in with its key.
  static std::size_t hash_of(const IndexK& key) { return hash(key); }
  // Starts bringing in the index slot where a key of this hash is looked
  // for, so that a run of inserts need not wait on memory for each.
  // Always inlined: GCC takes the call on its own for one without effects
  // (a prefetch changes nothing) and drops it.
  [[gnu::always_inline]] void prefetch(std::size_t h) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[first_slot(h, slots_.size() - 1)]);
  }
  // operator[] for a key whose hash_of is `h`, the key moved in when it is
  // new; with whether it was.
  std::pair<V*, bool> try_emplace_hashed(K&& key, std::size_t h) { return emplace_hashed(std::move(key), h); }

  void reserve(std::size_t n) {
    std::size_t want = 16;
    while (want < 2 * n) want *= 2;
    if (want > slots_.size()) grow(want);
  }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  auto begin() { return entries_.begin(); }
  auto end() { return entries_.end(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

 private:
  // The index: open addressing with linear probing, at most half full; a
  // slot holds its key's hash and its entry's position + 1 (0: empty).
  struct Slot {
    std::size_t hash = 0;
    std::size_t position = 0;
  };
  static constexpr std::size_t NONE = static_cast<std::size_t>(-1);

  static std::size_t hash(const IndexK& key) {
    // Spread, so that ids in a row do not fill neighbouring slots (a
    // number's std::hash is the number).
    return std::hash<IndexK>{}(key) * 0x9E3779B97F4A7C15ull;
  }
  static std::size_t first_slot(std::size_t h, std::size_t mask) { return (h ^ (h >> 29)) & mask; }
  // The key's slot, or the empty slot where it would go; NONE while there
  // are no slots.
  std::size_t slot_of(const IndexK& key, std::size_t h) const {
    if (slots_.empty()) return NONE;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = first_slot(h, mask);; i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      if (!s.position || (s.hash == h && IndexK(entries_[s.position - 1].first) == key)) return i;
    }
  }
  template <class Key>
  std::pair<V*, bool> emplace_hashed(Key&& key, std::size_t h) {
    std::size_t at = slot_of(IndexK(key), h);
    if (at != NONE && slots_[at].position) return {&entries_[slots_[at].position - 1].second, false};
    if ((entries_.size() + 1) * 2 > slots_.size()) {
      grow(std::max<std::size_t>(16, slots_.size() * 2));
      at = slot_of(IndexK(key), h);
    }
    entries_.emplace_back(std::forward<Key>(key), V{});
    slots_[at] = Slot{h, entries_.size()};
    return {&entries_.back().second, true};
  }
  void grow(std::size_t count) {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(count, Slot{});
    const std::size_t mask = count - 1;
    for (const Slot& s : old) {
      if (!s.position) continue;
      std::size_t i = first_slot(s.hash, mask);
      while (slots_[i].position) i = (i + 1) & mask;
      slots_[i] = s;
    }
  }

  std::deque<value_type> entries_;
  std::vector<Slot> slots_;
};

}  // namespace hs
