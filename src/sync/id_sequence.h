// Fresh row ids for the merge: the smallest ids no row uses yet, so the
// gaps the clean-up leaves are filled first. A sequence owns its copy of
// the used ids, fixed when it is made. Any thread; one owner.
#pragma once

#include <cstdint>
#include <vector>

namespace hs {

class IdSequence {
 public:
  // `used` in any order, repeats allowed.
  IdSequence(std::vector<std::int64_t> used, std::int64_t start);
  // The next id above the last one given (or above the start) that is not
  // used; never the same id twice.
  std::int64_t next();

 private:
  std::vector<std::int64_t> used_;  // ascending, all above start
  std::size_t pos_ = 0;
  std::int64_t last_;
};

// Ids start + 1, start + 2, ... skipping every used id.
IdSequence gimme_id(std::vector<std::int64_t> used, std::int64_t start = 0);

}  // namespace hs
