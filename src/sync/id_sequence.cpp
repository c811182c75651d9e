#include "sync/id_sequence.h"

#include <algorithm>
#include <utility>

namespace hs {

IdSequence::IdSequence(std::vector<std::int64_t> used, std::int64_t start) : used_(std::move(used)), last_(start) {
  // The used sets mostly come sorted and unique already (hundreds of
  // thousands of ids at full scale): checked in one pass, sorted only if not.
  if (!std::is_sorted(used_.begin(), used_.end())) std::sort(used_.begin(), used_.end());
  used_.erase(std::unique(used_.begin(), used_.end()), used_.end());
  pos_ = static_cast<std::size_t>(std::upper_bound(used_.begin(), used_.end(), start) - used_.begin());
}

std::int64_t IdSequence::next() {
  std::int64_t id = last_ + 1;
  while (pos_ < used_.size() && used_[pos_] <= id) {
    if (used_[pos_] == id) ++id;
    ++pos_;
  }
  last_ = id;
  return id;
}

IdSequence gimme_id(std::vector<std::int64_t> used, std::int64_t start) { return IdSequence(std::move(used), start); }

}  // namespace hs
