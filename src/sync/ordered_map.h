// A map that remembers the order in which its keys were first inserted: the
// goods map and the update maps of the merge must be walked in that order,
// and a later value for a known key keeps the key's place. Owns its
// entries; references to them stay valid while entries are added. Not
// thread-safe but for changing distinct entries (at_position); each
// synchronisation keeps its own, on one thread at a time.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <functional>
#include <iterator>
#include <memory>
#include <new>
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

// Entries in blocks that never move, each twice the size of the last. A
// deque's blocks hold 512 bytes, four goods entries: a catalogue's map took
// one allocation for every four entries, all on the thread that fills it in
// order. Here the same map takes fourteen.
template <class T>
class StableList {
  static constexpr std::size_t FIRST = 16;  // entries in the first block

 public:
  StableList() = default;
  StableList(const StableList&) = delete;
  StableList& operator=(const StableList&) = delete;
  StableList(StableList&& other) noexcept
      : blocks_(std::move(other.blocks_)), size_(std::exchange(other.size_, 0)) {}
  StableList& operator=(StableList&& other) noexcept {
    if (this != &other) {
      clear();
      blocks_ = std::move(other.blocks_);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  ~StableList() { clear(); }

  template <bool Const>
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using reference = std::conditional_t<Const, const T&, T&>;
    using pointer = std::conditional_t<Const, const T*, T*>;

    Iterator() = default;
    Iterator(const StableList* list, std::size_t at) : list_(list), at_(at) {}
    reference operator*() const { return const_cast<StableList*>(list_)->operator[](at_); }
    pointer operator->() const { return &**this; }
    Iterator& operator++() {
      ++at_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator was = *this;
      ++at_;
      return was;
    }
    bool operator==(const Iterator& other) const { return at_ == other.at_; }

   private:
    const StableList* list_ = nullptr;
    std::size_t at_ = 0;
  };

  template <class... Args>
  T& emplace_back(Args&&... args) {
    const auto [block, offset] = place_of(size_);
    if (block == blocks_.size()) {
      blocks_.reserve(block + 1);
      blocks_.push_back(std::allocator<T>().allocate(FIRST << block));
    }
    T* at = ::new (static_cast<void*>(blocks_[block] + offset)) T(std::forward<Args>(args)...);
    ++size_;
    return *at;
  }
  T& operator[](std::size_t i) {
    const auto [block, offset] = place_of(i);
    return blocks_[block][offset];
  }
  const T& operator[](std::size_t i) const { return const_cast<StableList&>(*this)[i]; }
  T& back() { return (*this)[size_ - 1]; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  Iterator<false> begin() { return {this, 0}; }
  Iterator<false> end() { return {this, size_}; }
  Iterator<true> begin() const { return {this, 0}; }
  Iterator<true> end() const { return {this, size_}; }

 private:
  // Block k holds FIRST << k entries and starts at entry FIRST * (2^k - 1).
  static std::pair<std::size_t, std::size_t> place_of(std::size_t i) {
    const std::size_t block = std::bit_width(i / FIRST + 1) - 1;
    return {block, i - FIRST * ((std::size_t{1} << block) - 1)};
  }
  void clear() {
    for (std::size_t i = 0; i < size_; ++i) std::destroy_at(&(*this)[i]);
    for (std::size_t k = 0; k < blocks_.size(); ++k) std::allocator<T>().deallocate(blocks_[k], FIRST << k);
    blocks_.clear();
    size_ = 0;
  }

  std::vector<T*> blocks_;
  std::size_t size_ = 0;
};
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
  // The entry `position`-th in insertion order. Distinct entries may be
  // changed on different threads at once while no entry is added.
  value_type& at_position(std::size_t position) { return entries_[position]; }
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

  detail::StableList<value_type> entries_;
  std::vector<Slot> slots_;
};

}  // namespace hs
