#include "internal/vec/quantized.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

namespace velmora::kb::vec {

namespace {

size_t hash_id(std::string_view id) { return std::hash<std::string_view>{}(id); }

// Sum of q[j] * c[j] over `n` components, exact.
std::int64_t dot_codes_scalar(const std::int16_t* q, const std::uint8_t* c, size_t n) {
  std::int64_t s = 0;
  for (size_t j = 0; j < n; ++j) s += std::int64_t{q[j]} * c[j];
  return s;
}

// The same over `padded` components (a multiple of 32; the query is zero
// past the dimension, so the codes read there do not count). Each 32-bit
// lane sums at most padded / 16 products below 2^20: exact up to kMaxDim.
__attribute__((target("avx2"))) std::int64_t dot_codes_avx2(const std::int16_t* q, const std::uint8_t* c,
                                                            size_t padded) {
  __m256i a0 = _mm256_setzero_si256(), a1 = _mm256_setzero_si256();
  for (size_t j = 0; j < padded; j += 32) {
    __m256i c0 = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c + j)));
    __m256i c1 = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c + j + 16)));
    a0 = _mm256_add_epi32(a0, _mm256_madd_epi16(c0, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + j))));
    a1 = _mm256_add_epi32(a1, _mm256_madd_epi16(c1, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + j + 16))));
  }
  alignas(32) std::int32_t lanes[16];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), a0);
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes + 8), a1);
  std::int64_t s = 0;
  for (std::int32_t l : lanes) s += l;
  return s;
}

bool has_avx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}

// The query as 12-bit signed codes of one step, so that its products with
// the vectors' codes are exact integers; `err` bounds |q - step * codes|.
struct QueryCodes {
  std::vector<std::int16_t> codes;  // padded with zeros to a multiple of 32
  double step = 0, err = 0;
  std::int64_t sum = 0, sum2 = 0;
};

QueryCodes quantize_query(std::span<const float> q) {
  constexpr double kLevels = 2047;
  QueryCodes out;
  out.codes.assign((q.size() + 31) / 32 * 32, 0);
  double top = 0;
  for (float x : q) top = std::max(top, std::fabs(static_cast<double>(x)));
  out.step = top / kLevels;
  double err2 = 0;
  for (size_t j = 0; j < q.size(); ++j) {
    long c = out.step > 0 ? std::lround(static_cast<double>(q[j]) / out.step) : 0;
    c = std::clamp(c, -2047L, 2047L);
    out.codes[j] = static_cast<std::int16_t>(c);
    out.sum += c;
    out.sum2 += c * c;
    double r = static_cast<double>(q[j]) - out.step * static_cast<double>(c);
    err2 += r * r;
  }
  out.err = std::sqrt(err2) * (1 + 1e-9) + 1e-30;
  return out;
}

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

}  // namespace

#pragma GCC push_options
#pragma GCC optimize("fp-contract=off")
float exact_l2(std::span<const float> a, std::span<const float> b) {
  float res = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    float t = a[i] - b[i];
    res += t * t;
  }
  return std::sqrt(res);
}
#pragma GCC pop_options

QuantizedCopy::QuantizedCopy(std::int64_t dim) : dim_(dim), slots_(16, 0) {}

void QuantizedCopy::encode(size_t i, std::span<const float> v) {
  float lo = v.empty() ? 0 : *std::min_element(v.begin(), v.end());
  float hi = v.empty() ? 0 : *std::max_element(v.begin(), v.end());
  float step = (hi - lo) / 255.0f;
  if (!std::isfinite(step)) step = 0;
  std::uint8_t* c = codes(i);
  std::uint32_t csum = 0, c2sum = 0;
  double err2 = 0;
  for (size_t j = 0; j < v.size(); ++j) {
    long q = step > 0 ? std::lround((static_cast<double>(v[j]) - lo) / step) : 0;
    q = std::clamp(q, 0L, 255L);
    c[j] = static_cast<std::uint8_t>(q);
    csum += static_cast<std::uint32_t>(q);
    c2sum += static_cast<std::uint32_t>(q * q);
    double r = static_cast<double>(lo) + static_cast<double>(step) * static_cast<double>(q);
    err2 += (v[j] - r) * (v[j] - r);
  }
  // Rounded up, so that the bound never falls short of the true error.
  float err = static_cast<float>(std::sqrt(err2));
  Meta& m = meta_[i];
  m.lo = lo;
  m.step = step;
  m.err = std::nextafter(err, std::numeric_limits<float>::infinity()) * 1.000001f;
  m.csum = csum;
  m.c2sum = c2sum;
}

bool QuantizedCopy::Put(std::string_view id, std::span<const float> v) {
  if (dim_ < 1 || dim_ > kMaxDim || static_cast<std::int64_t>(v.size()) != dim_ || id.size() > kMaxIdBytes)
    return false;
  if (auto slot = find_slot(id); slot != kNone) {
    encode(slots_[slot] - 1, v);
    return true;
  }
  size_t i = meta_.size();
  if (i % kBlock == 0 && i / kBlock == blocks_.size())
    blocks_.push_back(std::make_unique<std::uint8_t[]>(kBlock * static_cast<size_t>(dim_) + kPad));
  meta_.emplace_back();
  if (!store_id(i, id)) {
    meta_.pop_back();
    return false;
  }
  encode(i, v);
  insert_slot(id, static_cast<std::uint32_t>(i));
  return true;
}

void QuantizedCopy::move_entry(size_t from, size_t to) {
  auto slot = find_slot(id_at(from));
  std::copy_n(codes(from), dim_, codes(to));
  meta_[to] = meta_[from];
  slots_[slot] = static_cast<std::uint32_t>(to + 1);
}

void QuantizedCopy::Remove(std::string_view id) {
  auto slot = find_slot(id);
  if (slot == kNone) return;
  size_t pos = slots_[slot] - 1;
  erase_slot(slot);
  drop_id(pos);
  size_t last = meta_.size() - 1;
  if (pos != last) move_entry(last, pos);
  meta_.pop_back();
  if (meta_.size() % kBlock == 0 && blocks_.size() > meta_.size() / kBlock + 1) blocks_.pop_back();
  if (name_garbage_ >= kNameBlock && name_garbage_ * 2 > name_end_) compact_names();
}

std::string_view QuantizedCopy::id_at(size_t i) const {
  std::uint32_t at = meta_[i].name;
  const char* p = names_[at / kNameBlock].get() + at % kNameBlock;
  size_t len = static_cast<unsigned char>(p[0]) | (static_cast<size_t>(static_cast<unsigned char>(p[1])) << 8);
  return {p + 2, len};
}

bool QuantizedCopy::append_name(std::string_view id, std::uint32_t& at) {
  const size_t need = 2 + id.size();
  size_t start = name_end_;
  if (start % kNameBlock + need > kNameBlock) start = (start / kNameBlock + 1) * kNameBlock;
  if (start + need > UINT32_MAX) return false;
  while (names_.size() <= start / kNameBlock) names_.push_back(std::make_unique<char[]>(kNameBlock));
  char* p = names_[start / kNameBlock].get() + start % kNameBlock;
  p[0] = static_cast<char>(id.size() & 0xff);
  p[1] = static_cast<char>(id.size() >> 8);
  std::copy(id.begin(), id.end(), p + 2);
  name_garbage_ += start - name_end_;  // the unused end of the block before
  name_end_ = start + need;
  at = static_cast<std::uint32_t>(start);
  return true;
}

bool QuantizedCopy::store_id(size_t i, std::string_view id) {
  if (append_name(id, meta_[i].name)) return true;
  compact_names();
  return append_name(id, meta_[i].name);
}

void QuantizedCopy::drop_id(size_t i) { name_garbage_ += 2 + id_at(i).size(); }

void QuantizedCopy::compact_names() {
  QuantizedCopy fresh(dim_);
  std::vector<std::uint32_t> at(meta_.size());
  for (size_t i = 0; i < meta_.size(); ++i) (void)fresh.append_name(id_at(i), at[i]);
  for (size_t i = 0; i < meta_.size(); ++i) meta_[i].name = at[i];
  names_ = std::move(fresh.names_);
  name_end_ = fresh.name_end_;
  name_garbage_ = fresh.name_garbage_;
}

std::uint32_t QuantizedCopy::find_slot(std::string_view id) const {
  const size_t mask = slots_.size() - 1;
  for (size_t s = hash_id(id) & mask;; s = (s + 1) & mask) {
    if (slots_[s] == 0) return kNone;
    if (id_at(slots_[s] - 1) == id) return static_cast<std::uint32_t>(s);
  }
}

void QuantizedCopy::insert_slot(std::string_view id, std::uint32_t pos) {
  if ((meta_.size() + 1) * 2 > slots_.size()) grow_slots();
  const size_t mask = slots_.size() - 1;
  size_t s = hash_id(id) & mask;
  while (slots_[s] != 0) s = (s + 1) & mask;
  slots_[s] = pos + 1;
}

void QuantizedCopy::grow_slots() {
  std::vector<std::uint32_t> old = std::move(slots_);
  slots_.assign(old.size() * 2, 0);
  const size_t mask = slots_.size() - 1;
  for (auto v : old) {
    if (v == 0) continue;
    size_t s = hash_id(id_at(v - 1)) & mask;
    while (slots_[s] != 0) s = (s + 1) & mask;
    slots_[s] = v;
  }
}

// Backward-shift deletion keeps every probe chain unbroken.
void QuantizedCopy::erase_slot(std::uint32_t slot) {
  const size_t mask = slots_.size() - 1;
  size_t hole = slot;
  slots_[hole] = 0;
  for (size_t s = (hole + 1) & mask; slots_[s] != 0; s = (s + 1) & mask) {
    size_t home = hash_id(id_at(slots_[s] - 1)) & mask;
    // Move the entry into the hole when its home is not in (hole, s].
    bool between = hole <= s ? (home > hole && home <= s) : (home > hole || home <= s);
    if (!between) {
      slots_[hole] = slots_[s];
      slots_[s] = 0;
      hole = s;
    }
  }
}

// With r = lo + s * c the decoded vector and p = qs * cq the decoded query,
// |r - p|^2 expands into sums of integer codes (exact) and a few products
// (double); the true distance |x - q| is within err(x) + err(q) of |r - p|,
// and the single-precision distance over the floats within `rel` of that.
std::vector<std::string> QuantizedCopy::Candidates(std::span<const float> q, size_t k) const {
  static const bool avx2 = has_avx2();
  const size_t n = meta_.size();
  std::vector<std::string> out;
  if (n == 0 || k == 0 || static_cast<std::int64_t>(q.size()) != dim_) return out;
  const size_t dim = static_cast<size_t>(dim_);
  const QueryCodes qc = quantize_query(q);
  const double qs = qc.step, Q = static_cast<double>(qc.sum), Q2 = qs * qs * static_cast<double>(qc.sum2);
  const double fdim = static_cast<double>(dim);
  // Relative error of a single-precision sum of dim squares, in the distance.
  const double rel = fdim * 2e-7 + 1e-6;
  // Squares below the normal range lose their relative precision: at most
  // 2^-149 per operation, two per component, in the sum of squares.
  const double underflow = std::sqrt(fdim * 3e-45);
  // Above this the single-precision sum of squares may overflow to infinity.
  constexpr double kOverflow = 1.8e19;
  const size_t padded = qc.codes.size();
  std::vector<float> lower(n);
  SmallestK best(k);
  for (size_t i = 0; i < n; ++i) {
    const Meta& m = meta_[i];
    const double lo = m.lo, s = m.step, C = m.csum, C2 = s * s * m.c2sum;
    const double D = static_cast<double>(avx2 ? dot_codes_avx2(qc.codes.data(), codes(i), padded)
                                              : dot_codes_scalar(qc.codes.data(), codes(i), dim));
    const double t1 = fdim * lo * lo, t2 = 2 * lo * s * C, t3 = 2 * lo * qs * Q, t4 = 2 * s * qs * D;
    const double d2 = t1 + C2 + Q2 + t2 - t3 - t4;
    // Each term is rounded a few times, each time by 2^-53 of itself.
    const double slack = 1e-13 * (t1 + C2 + Q2 + std::fabs(t2) + std::fabs(t3) + std::fabs(t4)) + 1e-300;
    const double centre = std::sqrt(std::max(0.0, d2)), spread = std::sqrt(slack) + m.err + qc.err;
    double L = (centre - spread) * (1 - rel) - underflow;
    double U = (centre + spread) * (1 + rel) + underflow;
    if (!std::isfinite(L) || !(U < kOverflow)) L = 0, U = std::numeric_limits<double>::infinity();
    // Widened past the rounding to single precision.
    lower[i] = static_cast<float>(L) * (1 - 1e-6f);
    best.offer(static_cast<float>(U) * (1 + 1e-6f));
  }
  const float t = best.kth();
  for (size_t i = 0; i < n; ++i)
    if (lower[i] <= t) out.emplace_back(id_at(i));
  return out;
}

size_t QuantizedCopy::MemoryBytes() const {
  return blocks_.size() * (kBlock * static_cast<size_t>(dim_) + kPad) + meta_.capacity() * sizeof(Meta) +
         names_.size() * kNameBlock + names_.capacity() * sizeof(names_[0]) +
         blocks_.capacity() * sizeof(blocks_[0]) + slots_.capacity() * sizeof(std::uint32_t);
}

}  // namespace velmora::kb::vec
