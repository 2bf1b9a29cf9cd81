#include "internal/vec/quantized.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

namespace velmora::kb::vec {

namespace {

size_t hash_id(std::string_view id) { return std::hash<std::string_view>{}(id); }

// The vectors' codes are read 32 at a time as sixteen 16-bit lanes: a
// lane's low byte is an even component, its high byte the odd one after it.
// The query's codes are laid out to match: for each run of 32 components,
// the 16 even ones, then the 16 odd ones.
constexpr size_t kRun = 32;

// Sum of q[j] * c[j] over `n` components, exact; `q` in the layout above.
std::int64_t dot_codes_scalar(const std::int16_t* q, const std::uint8_t* c, size_t n) {
  std::int64_t s = 0;
  for (size_t j = 0; j < n; ++j) {
    const size_t run = j / kRun, at = j % kRun;
    s += std::int64_t{q[run * kRun + (at % 2) * 16 + at / 2]} * c[j];
  }
  return s;
}

// The same over `padded` components (a multiple of 32; the query is zero
// past the dimension, so the codes read there do not count). Each 32-bit
// lane sums at most padded / 16 products below 2^20: exact up to kMaxDim;
// the lanes are added in 64 bits.
__attribute__((target("avx2"))) inline std::int64_t dot_codes_avx2(const std::int16_t* q, const std::uint8_t* c,
                                                                   size_t padded) {
  const __m256i low = _mm256_set1_epi16(0xff);
  __m256i even = _mm256_setzero_si256(), odd = _mm256_setzero_si256();
  for (size_t j = 0; j < padded; j += kRun) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + j));
    const __m256i qe = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + j));
    const __m256i qo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + j + 16));
    even = _mm256_add_epi32(even, _mm256_madd_epi16(_mm256_and_si256(v, low), qe));
    odd = _mm256_add_epi32(odd, _mm256_madd_epi16(_mm256_srli_epi16(v, 8), qo));
  }
  const __m256i wide = _mm256_add_epi64(_mm256_add_epi64(_mm256_cvtepi32_epi64(_mm256_castsi256_si128(even)),
                                                         _mm256_cvtepi32_epi64(_mm256_extracti128_si256(even, 1))),
                                        _mm256_add_epi64(_mm256_cvtepi32_epi64(_mm256_castsi256_si128(odd)),
                                                         _mm256_cvtepi32_epi64(_mm256_extracti128_si256(odd, 1))));
  const __m128i half = _mm_add_epi64(_mm256_castsi256_si128(wide), _mm256_extracti128_si256(wide, 1));
  return _mm_cvtsi128_si64(half) + _mm_extract_epi64(half, 1);
}

// The dot products of `count` consecutive vectors of one block (`stride`
// bytes apart) with the query, into `out`.
__attribute__((target("avx2"))) void dot_run_avx2(const std::int16_t* q, const std::uint8_t* c, size_t stride,
                                                  size_t padded, size_t count, std::int64_t* out) {
  for (size_t i = 0; i < count; ++i) out[i] = dot_codes_avx2(q, c + i * stride, padded);
}

void dot_run_scalar(const std::int16_t* q, const std::uint8_t* c, size_t stride, size_t dim, size_t count,
                    std::int64_t* out) {
  for (size_t i = 0; i < count; ++i) out[i] = dot_codes_scalar(q, c + i * stride, dim);
}

bool has_avx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}

// The query as 12-bit signed codes of one step, so that its products with
// the vectors' codes are exact integers; `err` bounds |q - step * codes|.
struct QueryCodes {
  std::vector<std::int16_t> codes;  // padded with zeros to a multiple of 32, even and odd apart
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
    const size_t at = j % kRun;
    out.codes[j - at + (at % 2) * 16 + at / 2] = static_cast<std::int16_t>(c);
    out.sum += c;
    out.sum2 += c * c;
    double r = static_cast<double>(q[j]) - out.step * static_cast<double>(c);
    err2 += r * r;
  }
  out.err = std::sqrt(err2) * (1 + 1e-9) + 1e-30;
  return out;
}

}  // namespace

// No fused multiply-add: the distance is the same on every machine.
#if !defined(__clang__)
#pragma GCC push_options
#pragma GCC optimize("fp-contract=off")
#endif
float exact_l2(std::span<const float> a, std::span<const float> b) {
#if defined(__clang__)
#pragma clang fp contract(off)
#endif
  float res = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    float t = a[i] - b[i];
    res += t * t;
  }
  return std::sqrt(res);
}
#if !defined(__clang__)
#pragma GCC pop_options
#endif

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
std::vector<QuantizedCopy::Candidate> QuantizedCopy::Candidates(std::span<const float> q, size_t k,
                                                                Kernel kernel) const {
  static const bool has = has_avx2();
  const bool avx2 = has && kernel == Kernel::Fastest;
  const size_t n = meta_.size();
  std::vector<Candidate> out;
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
  SmallestK best(k);
  // Vectors whose lower bound is within the k-th upper bound seen so far;
  // that bound only falls, so the final ones are among these.
  std::vector<std::pair<float, std::uint32_t>> maybe;
  constexpr size_t kRunVectors = 64;
  std::int64_t dots[kRunVectors];
  for (size_t first = 0; first < n; first += kRunVectors) {
    // A run stays inside one block, whose codes lie one vector after another.
    const size_t count = std::min({kRunVectors, n - first, kBlock - first % kBlock});
    if (avx2) dot_run_avx2(qc.codes.data(), codes(first), dim, padded, count, dots);
    else dot_run_scalar(qc.codes.data(), codes(first), dim, dim, count, dots);
    for (size_t r = 0; r < count; ++r) {
      const size_t i = first + r;
      const Meta& m = meta_[i];
      const double lo = m.lo, s = m.step, C = m.csum, C2 = s * s * m.c2sum;
      const double D = static_cast<double>(dots[r]);
      const double t1 = fdim * lo * lo, t2 = 2 * lo * s * C, t3 = 2 * lo * qs * Q, t4 = 2 * s * qs * D;
      const double d2 = t1 + C2 + Q2 + t2 - t3 - t4;
      // Each term is rounded a few times, each time by 2^-53 of itself.
      const double slack = 1e-13 * (t1 + C2 + Q2 + std::fabs(t2) + std::fabs(t3) + std::fabs(t4)) + 1e-300;
      const double centre = std::sqrt(std::max(0.0, d2)), spread = std::sqrt(slack) + m.err + qc.err;
      double L = (centre - spread) * (1 - rel) - underflow;
      double U = (centre + spread) * (1 + rel) + underflow;
      if (!std::isfinite(L) || !(U < kOverflow)) L = 0, U = std::numeric_limits<double>::infinity();
      // Widened past the rounding to single precision.
      const float lower = static_cast<float>(L) * (1 - 1e-6f);
      best.offer(static_cast<float>(U) * (1 + 1e-6f));
      if (lower <= best.kth()) maybe.emplace_back(lower, static_cast<std::uint32_t>(i));
    }
  }
  const float t = best.kth();
  std::erase_if(maybe, [t](const auto& m) { return !(m.first <= t); });
  std::stable_sort(maybe.begin(), maybe.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  out.reserve(maybe.size());
  for (const auto& [lower, i] : maybe) out.push_back(Candidate{std::string(id_at(i)), lower});
  return out;
}

size_t QuantizedCopy::MemoryBytes() const {
  return blocks_.size() * (kBlock * static_cast<size_t>(dim_) + kPad) + meta_.capacity() * sizeof(Meta) +
         names_.size() * kNameBlock + names_.capacity() * sizeof(names_[0]) + blocks_.capacity() * sizeof(blocks_[0]) +
         slots_.capacity() * sizeof(std::uint32_t);
}

}  // namespace velmora::kb::vec
