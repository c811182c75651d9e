// A map that remembers the order in which its keys were first inserted: the
// goods map and the update maps of the merge must be walked in that order,
// and a later value for a known key keeps the key's place. Owns its
// entries; references to them stay valid while entries are added. Not
// thread-safe; each synchronisation keeps its own, on its own thread.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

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
  // The index holds views into entries_, which a copy would not carry over.
  OrderedMap(const OrderedMap&) = delete;
  OrderedMap& operator=(const OrderedMap&) = delete;
  OrderedMap(OrderedMap&&) = default;
  OrderedMap& operator=(OrderedMap&&) = default;

  V* find(const IndexK& key) {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &entries_[it->second].second;
  }
  const V* find(const IndexK& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &entries_[it->second].second;
  }
  bool contains(const IndexK& key) const { return index_.count(key) != 0; }

  // The value for the key, default-made at the end when the key is new.
  V& operator[](const K& key) {
    auto it = index_.find(IndexK(key));
    if (it != index_.end()) return entries_[it->second].second;
    entries_.emplace_back(key, V{});
    index_.emplace(IndexK(entries_.back().first), entries_.size() - 1);
    return entries_.back().second;
  }

  void reserve(std::size_t n) { index_.reserve(n); }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  auto begin() { return entries_.begin(); }
  auto end() { return entries_.end(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

 private:
  std::deque<value_type> entries_;
  std::unordered_map<IndexK, std::size_t> index_;
};

}  // namespace hs
