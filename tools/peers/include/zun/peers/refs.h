// Fresh references of a peer's own counter.  A counter may start anywhere
// (a service that has run long is near its wrap); it hands out every value
// but 0xFFFFFFFF, which means "none" on the unit's interfaces, and wraps
// from 0xFFFFFFFE to 0.
#ifndef ZUN_PEERS_REFS_H
#define ZUN_PEERS_REFS_H

#include <cstdint>

namespace zun {
namespace peers {

constexpr uint32_t kNoRef = 0xFFFFFFFFu;

inline uint32_t takeRef(uint32_t& next) {
  if (next == kNoRef) next = 0;
  return next++;
}

}  // namespace peers
}  // namespace zun

#endif  // ZUN_PEERS_REFS_H
