// Fuzz input as a sequence of records [u8 op][u8 length][length bytes]; the
// last record keeps what is left when the input ends inside it.
#ifndef ZUN_FUZZ_RECORDS_H
#define ZUN_FUZZ_RECORDS_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zun {
namespace fuzz {

struct Record {
  uint8_t op = 0;
  const uint8_t* bytes = nullptr;
  size_t size = 0;

  std::vector<uint8_t> copy() const { return std::vector<uint8_t>(bytes, bytes + size); }
};

class Records {
 public:
  Records(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  // The next record; false once fewer than two bytes are left.
  bool next(Record& r) {
    if (pos_ + 2 > size_) return false;
    r.op = data_[pos_];
    const size_t wanted = data_[pos_ + 1];
    pos_ += 2;
    r.size = wanted <= size_ - pos_ ? wanted : size_ - pos_;
    r.bytes = data_ + pos_;
    pos_ += r.size;
    return true;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

}  // namespace fuzz
}  // namespace zun

#endif  // ZUN_FUZZ_RECORDS_H
