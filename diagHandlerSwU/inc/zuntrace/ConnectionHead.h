// The 12-byte head that FruRii and USI signals share:
//   0  u32 message number
//   4  u32 procedureRef
//   8  u32 connectionRef
// Read and written in host order; each interface converts it as it travels.
#ifndef ZUNTRACE_CONNECTION_HEAD_H
#define ZUNTRACE_CONNECTION_HEAD_H

#include <cstddef>
#include <cstdint>

#include "zun/template_itc_proxy.h"

namespace zuntrace {
namespace head {

constexpr size_t kProcedureRefOffset = 4;
constexpr size_t kConnectionRefOffset = 8;
constexpr size_t kHeadSize = 12;

template <class T>
inline uint32_t procedureRef(const T* m) {
  return get32(m, kProcedureRefOffset);
}
template <class T>
inline uint32_t connectionRef(const T* m) {
  return get32(m, kConnectionRefOffset);
}
template <class T>
inline void setHead(T* m, uint32_t procRef, uint32_t connRef) {
  set32(m, kProcedureRefOffset, procRef);
  set32(m, kConnectionRefOffset, connRef);
}

}  // namespace head
}  // namespace zuntrace

#endif  // ZUNTRACE_CONNECTION_HEAD_H
