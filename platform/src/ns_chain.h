// The lookup result of ns_lookup: the broker's answer checked and turned into
// the chain of ns.h.  Apart from ns_client.cc so that the layout is tested on
// every target without a broker.
#ifndef ZUN_PLATFORM_NS_CHAIN_H
#define ZUN_PLATFORM_NS_CHAIN_H

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "ns.h"

namespace zun::itc {

// One instance of a lookup answer, pointing into the answer.
struct NsFound {
  std::string_view huntpath;
  std::string_view extra;
};

// Parses the body of a lookup answer (what follows its type and seq):
// flags, count, then count x (huntpath, extra).  False for anything that
// does not keep to the limits: other sizes than announced, more entries than
// asked for, a string too long, empty or holding a NUL, a chain larger than
// one ITC allocation.  chain_size gets the bytes the chain needs.
bool parse_ns_lookup(const uint8_t *body, std::size_t n, uint32_t max_entries,
                     std::vector<NsFound> *out, std::size_t *chain_size);

// The chain in one ITC allocation of chain_size bytes: entries one after
// another, each at an 8-byte boundary, next pointers into the same block.
// NULL when found is empty or the allocation fails.
ns_lookup_entry *build_ns_chain(const std::vector<NsFound> &found, std::size_t chain_size);

}  // namespace zun::itc

#endif
