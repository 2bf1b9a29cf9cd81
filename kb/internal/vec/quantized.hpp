#pragma once
// A compact in-memory copy of stored vectors for a fast first pass of
// nearest-neighbour search: each vector as 8-bit codes over its own range,
// with the exact norm of its coding error. The first pass gives, for every
// vector, bounds that the true distance to a query cannot leave, so the
// vectors that might be among the k nearest can be picked without the
// floats; their exact distances are the caller's.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::kb::vec {

class QuantizedCopy {
 public:
  // Longest id and largest dimension the copy holds.
  static constexpr size_t kMaxIdBytes = 4096;
  static constexpr std::int64_t kMaxDim = 16384;

  explicit QuantizedCopy(std::int64_t dim);

  std::int64_t dim() const { return dim_; }
  size_t size() const { return meta_.size(); }
  // Adds or replaces; the vector has dim() components, all finite. False
  // (and nothing changed) when the copy cannot hold it: an id or a
  // dimension above the limits.
  [[nodiscard]] bool Put(std::string_view id, std::span<const float> v);
  void Remove(std::string_view id);
  bool Contains(std::string_view id) const { return find_slot(id) != kNone; }

  // How the first pass sums its integer products: with AVX2 when the CPU
  // has it, or portably. Both give the same sums, hence the same candidates.
  enum class Kernel { Fastest, Portable };

  struct Candidate {
    std::string id;
    float lower;  // the exact distance is not below this
    bool operator==(const Candidate&) const = default;
  };
  // Every vector whose distance to `q` may be among the k smallest (k >= 1),
  // as distances computed exactly in single precision over the stored floats
  // would order them; by rising lower bound, then in the order they are held.
  std::vector<Candidate> Candidates(std::span<const float> q, size_t k, Kernel kernel = Kernel::Fastest) const;

  // Bytes held, for benchmarks.
  size_t MemoryBytes() const;

 private:
  static constexpr size_t kBlock = 4096;         // vectors per block of codes
  static constexpr size_t kNameBlock = 1 << 16;  // bytes per block of ids
  static constexpr size_t kPad = 32;             // bytes a vector read may run past a block's last codes
  static constexpr std::uint32_t kNone = UINT32_MAX;

  std::uint8_t* codes(size_t i) { return blocks_[i / kBlock].get() + (i % kBlock) * static_cast<size_t>(dim_); }
  const std::uint8_t* codes(size_t i) const {
    return blocks_[i / kBlock].get() + (i % kBlock) * static_cast<size_t>(dim_);
  }
  void encode(size_t i, std::span<const float> v);
  void move_entry(size_t from, size_t to);

  // Ids live in blocks of bytes, each as a 16-bit length and its bytes;
  // a removed id's bytes are reclaimed once they outweigh the live ones.
  std::string_view id_at(size_t i) const;
  bool store_id(size_t i, std::string_view id);
  void drop_id(size_t i);
  bool append_name(std::string_view id, std::uint32_t& at);
  void compact_names();

  // Open addressing over positions + 1 (0 is empty), linear probing.
  std::uint32_t find_slot(std::string_view id) const;
  void insert_slot(std::string_view id, std::uint32_t pos);
  void erase_slot(std::uint32_t slot);
  void grow_slots();

  std::int64_t dim_;
  std::vector<std::unique_ptr<std::uint8_t[]>> blocks_;
  struct Meta {
    float lo = 0;             // value of code 0
    float step = 0;           // value of one code step
    float err = 0;            // norm of (vector - decoded vector), rounded up
    std::uint32_t csum = 0;   // sum of the codes
    std::uint32_t c2sum = 0;  // sum of their squares
    std::uint32_t name = 0;   // where the id starts among the id blocks
  };
  std::vector<Meta> meta_;
  std::vector<std::unique_ptr<char[]>> names_;
  size_t name_end_ = 0;      // bytes used, all blocks counted whole but the last
  size_t name_garbage_ = 0;  // bytes of ids no longer held
  std::vector<std::uint32_t> slots_;
};

// The k smallest values seen, largest on top.
class SmallestK {
 public:
  explicit SmallestK(size_t k) : k_(k) { heap_.reserve(k); }
  void offer(float v) {
    if (heap_.size() < k_) {
      heap_.push_back(v);
      std::push_heap(heap_.begin(), heap_.end());
    } else if (v < heap_.front()) {
      std::pop_heap(heap_.begin(), heap_.end());
      heap_.back() = v;
      std::push_heap(heap_.begin(), heap_.end());
    }
  }
  // The k-th smallest, or infinity while fewer than k were seen.
  float kth() const { return heap_.size() < k_ ? std::numeric_limits<float>::infinity() : heap_.front(); }

 private:
  size_t k_;
  std::vector<float> heap_;
};

// Euclidean distance in single precision, summed in component order: the
// sum that the vector table itself computes, to the last bit.
float exact_l2(std::span<const float> a, std::span<const float> b);

}  // namespace velmora::kb::vec
