#include "internal/vec/quantized.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

namespace velmora::kb::vec {

namespace {

size_t hash_id(std::string_view id) { return std::hash<std::string_view>{}(id); }

// Sum of q[j] * codes[j] in single precision.
float dot_codes_scalar(const float* q, const std::uint8_t* c, size_t n) {
  float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  size_t j = 0;
  for (; j + 8 <= n; j += 8)
    for (size_t l = 0; l < 8; ++l) acc[l] += q[j + l] * static_cast<float>(c[j + l]);
  float s = 0;
  for (float a : acc) s += a;
  for (; j < n; ++j) s += q[j] * static_cast<float>(c[j]);
  return s;
}

__attribute__((target("avx2,fma"))) float dot_codes_avx2(const float* q, const std::uint8_t* c, size_t n) {
  __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps(), a2 = _mm256_setzero_ps(), a3 = _mm256_setzero_ps();
  size_t j = 0;
  for (; j + 32 <= n; j += 32) {
    __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + j));
    __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + j + 16));
    __m256 f0 = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(b0));
    __m256 f1 = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_srli_si128(b0, 8)));
    __m256 f2 = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(b1));
    __m256 f3 = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_srli_si128(b1, 8)));
    a0 = _mm256_fmadd_ps(_mm256_loadu_ps(q + j), f0, a0);
    a1 = _mm256_fmadd_ps(_mm256_loadu_ps(q + j + 8), f1, a1);
    a2 = _mm256_fmadd_ps(_mm256_loadu_ps(q + j + 16), f2, a2);
    a3 = _mm256_fmadd_ps(_mm256_loadu_ps(q + j + 24), f3, a3);
  }
  __m256 s = _mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3));
  __m128 h = _mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1));
  h = _mm_hadd_ps(h, h);
  h = _mm_hadd_ps(h, h);
  float out = _mm_cvtss_f32(h);
  for (; j < n; ++j) out += q[j] * static_cast<float>(c[j]);
  return out;
}

using DotFn = float (*)(const float*, const std::uint8_t*, size_t);

DotFn pick_dot() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") ? &dot_codes_avx2 : &dot_codes_scalar;
}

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
  meta_[i] = Meta{lo, step, std::nextafter(err, std::numeric_limits<float>::infinity()) * 1.000001f, csum, c2sum};
}

void QuantizedCopy::Put(std::string_view id, std::span<const float> v) {
  if (auto slot = find_slot(id); slot != kNone) {
    encode(slots_[slot] - 1, v);
    return;
  }
  size_t i = ids_.size();
  if (i % kBlock == 0 && i / kBlock == blocks_.size())
    blocks_.push_back(std::make_unique<std::uint8_t[]>(kBlock * static_cast<size_t>(dim_)));
  ids_.emplace_back(id);
  meta_.emplace_back();
  encode(i, v);
  insert_slot(ids_.back(), static_cast<std::uint32_t>(i));
}

void QuantizedCopy::move_entry(size_t from, size_t to) {
  auto slot = find_slot(ids_[from]);
  std::copy_n(codes(from), dim_, codes(to));
  meta_[to] = meta_[from];
  ids_[to] = std::move(ids_[from]);
  slots_[slot] = static_cast<std::uint32_t>(to + 1);
}

void QuantizedCopy::Remove(std::string_view id) {
  auto slot = find_slot(id);
  if (slot == kNone) return;
  size_t pos = slots_[slot] - 1;
  erase_slot(slot);
  size_t last = ids_.size() - 1;
  if (pos != last) move_entry(last, pos);
  ids_.pop_back();
  meta_.pop_back();
  if (ids_.size() % kBlock == 0 && blocks_.size() > ids_.size() / kBlock + 1) blocks_.pop_back();
}

std::uint32_t QuantizedCopy::find_slot(std::string_view id) const {
  const size_t mask = slots_.size() - 1;
  for (size_t s = hash_id(id) & mask;; s = (s + 1) & mask) {
    if (slots_[s] == 0) return kNone;
    if (ids_[slots_[s] - 1] == id) return static_cast<std::uint32_t>(s);
  }
}

void QuantizedCopy::insert_slot(std::string_view id, std::uint32_t pos) {
  if ((ids_.size() + 1) * 2 > slots_.size()) grow_slots();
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
    size_t s = hash_id(ids_[v - 1]) & mask;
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
    size_t home = hash_id(ids_[slots_[s] - 1]) & mask;
    // Move the entry into the hole when its home is not in (hole, s].
    bool between = hole <= s ? (home > hole && home <= s) : (home > hole || home <= s);
    if (!between) {
      slots_[hole] = slots_[s];
      slots_[s] = 0;
      hole = s;
    }
  }
}

std::vector<std::string> QuantizedCopy::Candidates(std::span<const float> q, size_t k) const {
  static const DotFn dot = pick_dot();
  const size_t n = ids_.size();
  std::vector<std::string> out;
  if (n == 0 || k == 0) return out;
  const size_t dim = static_cast<size_t>(dim_);
  double qn2 = 0, qs = 0, qabs = 0;
  for (float x : q) qn2 += double(x) * x, qs += x, qabs += std::fabs(x);
  // Relative error of a single-precision sum of dim squares, in the distance.
  const double rel = static_cast<double>(dim) * 2e-7 + 1e-6;
  std::vector<float> lower(n), upper(n);
  for (size_t i = 0; i < n; ++i) {
    const Meta& m = meta_[i];
    const double lo = m.lo, s = m.step;
    const double d = dot(q.data(), codes(i), dim);
    // |q - r|^2 with r = lo + s * codes, expanded.
    const double a = qn2 - 2 * lo * qs + double(dim) * lo * lo;
    const double b = 2 * s * (d - lo * m.csum);
    const double c = s * s * m.c2sum;
    const double d2 = a - b + c;
    // Rounding of the terms (double) and of the single-precision dot.
    const double mag = qn2 + 2 * std::fabs(lo) * qabs + double(dim) * lo * lo + 2 * s * (std::fabs(d) + std::fabs(lo) * m.csum) + c;
    const double slack = 1e-9 * mag + 6e-6 * s * 255.0 * qabs + 1e-30;
    const double dlo = std::sqrt(std::max(0.0, d2 - slack));
    const double dhi = std::sqrt(std::max(0.0, d2) + slack);
    double L = (dlo - m.err) * (1 - rel);
    double U = (dhi + m.err) * (1 + rel) + 1e-30;
    if (!std::isfinite(L) || !std::isfinite(U)) L = 0, U = std::numeric_limits<float>::infinity();
    lower[i] = static_cast<float>(std::nextafter(static_cast<float>(L), -std::numeric_limits<float>::infinity()));
    upper[i] = std::nextafter(static_cast<float>(U), std::numeric_limits<float>::infinity());
  }
  float t = std::numeric_limits<float>::infinity();
  if (k < n) {
    std::vector<float> u = upper;
    std::nth_element(u.begin(), u.begin() + static_cast<std::ptrdiff_t>(k - 1), u.end());
    t = u[k - 1];
  }
  for (size_t i = 0; i < n; ++i)
    if (lower[i] <= t) out.push_back(ids_[i]);
  return out;
}

size_t QuantizedCopy::MemoryBytes() const {
  size_t bytes = blocks_.size() * kBlock * static_cast<size_t>(dim_) + meta_.capacity() * sizeof(Meta) +
                 slots_.capacity() * sizeof(std::uint32_t) + ids_.capacity() * sizeof(std::string);
  for (const auto& id : ids_) bytes += id.capacity() > 15 ? id.capacity() + 1 : 0;
  return bytes;
}

}  // namespace velmora::kb::vec
