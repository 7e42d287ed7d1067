// Two compiled loops over one-dimensional arrays of date-time integers (bar arrays' `orig_time`):
// minute offsets from the first element's time of day, and the last element of each run of equal values.
//
// The arrays are read in place through numpy's C interface (bound when the module is imported), at
// their own stride, so field views of structured bar arrays and reversed views cost no copy. Long loops
// run without the GIL; they see only raw memory, taken from the arrays before the GIL is let go.
#include <pybind11/numpy.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "nimbra/publish.hpp"

namespace nimbra::fast_kernels {

constexpr auto kToMinutes = signature(arg("dt_array"));
constexpr auto kUniqueSorted = signature(arg("array"));

constexpr std::int64_t kMinutesPerDay = 1440;
// Below this length a loop takes about as long as handing the GIL to another thread and waiting to
// get it back, which can take a whole switch interval when that thread is busy.
constexpr std::int64_t kReleaseGilFrom = std::int64_t{1} << 14;

// hhmm of YYYYMMDDhhmmss as minutes since midnight; seconds and the date are dropped.
inline std::int64_t minute_of_day(std::uint64_t v) {
  const auto x = static_cast<std::uint32_t>(v % 1000000u);
  return static_cast<std::int64_t>((x / 10000u) * 60u + (x % 10000u) / 100u);
}

// Elements may sit at any byte offset (a field of a packed record): load through memcpy.
template <class T>
inline T load(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline std::int64_t offset_from(std::int64_t start, std::uint64_t v) {
  const std::int64_t d = minute_of_day(v) - start;
  return d + ((d >> 63) & kMinutesPerDay);
}

#if defined(__x86_64__) && defined(__GNUC__)
// Four contiguous elements at a time with AVX2, on CPUs that have it. Each group is rebased on the
// midnight of its first element: when every element lies within 2^32 above it (same or nearby days, as
// in bar arrays), the time of day needs only 32-bit multiplications, which AVX2 does four at a time.
// Other groups (far apart, descending, out of range) take the scalar path, so every input gives the
// scalar result. The base is kept at most 2^64 - 2^32, so that an element below it wraps to a
// difference of 2^32 or more and fails the window test.
constexpr std::uint64_t kTopBase = (~std::uint64_t{0} - 0xFFFFFFFFu) / 1000000u * 1000000u;

__attribute__((target("avx2"))) inline __m256i divide_low32(__m256i x, std::uint32_t magic, int shift) {
  // floor(x / d) per 64-bit lane whose value is below 2^32: magic = ceil(2^shift / d), exact for the
  // value range given at each use
  return _mm256_srli_epi64(_mm256_mul_epu32(x, _mm256_set1_epi64x(magic)), shift);
}

__attribute__((target("avx2"))) std::int64_t to_minutes_avx2(const char* data, std::int64_t n,
                                                             std::int64_t start, std::int64_t* out) {
  const __m256i high = _mm256_set1_epi64x(static_cast<long long>(0xFFFFFFFF00000000ull));
  const __m256i million = _mm256_set1_epi64x(1000000);
  const __m256i forty = _mm256_set1_epi64x(40);
  const __m256i first = _mm256_set1_epi64x(start);
  const __m256i day = _mm256_set1_epi64x(kMinutesPerDay);
  std::int64_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const char* p = data + i * 8;
    const std::uint64_t v0 = load<std::uint64_t>(p);
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i_u*>(p));
    const std::uint64_t base = std::min<std::uint64_t>(v0 - v0 % 1000000u, kTopBase);
    const __m256i d = _mm256_sub_epi64(v, _mm256_set1_epi64x(static_cast<long long>(base)));
    if (!_mm256_testz_si256(d, high)) {
      for (int k = 0; k < 4; ++k) out[i + k] = offset_from(start, load<std::uint64_t>(p + 8 * k));
      continue;
    }
    const __m256i q = divide_low32(d, 1125899907u, 50);  // d / 1000000, d < 2^32
    const __m256i x = _mm256_sub_epi64(d, _mm256_mul_epu32(q, million));
    const __m256i hhmm = divide_low32(x, 42949673u, 32);   // x / 100, x < 10^6
    const __m256i hh = divide_low32(hhmm, 42949673u, 32);  // hhmm / 100
    const __m256i minute = _mm256_sub_epi64(hhmm, _mm256_mul_epu32(hh, forty));
    __m256i r = _mm256_sub_epi64(minute, first);
    r = _mm256_add_epi64(r, _mm256_and_si256(_mm256_cmpgt_epi64(_mm256_setzero_si256(), r), day));
    _mm256_storeu_si256(reinterpret_cast<__m256i_u*>(out + i), r);
  }
  return i;
}

inline bool has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}
#endif

// Offsets from the first element's minute of day; a time of day before it counts as the next day.
inline void to_minutes(const char* data, std::ptrdiff_t stride, std::int64_t n, std::int64_t* out) {
  const std::int64_t start = minute_of_day(load<std::uint64_t>(data));
  std::int64_t i = 0;
  if (stride == static_cast<std::ptrdiff_t>(sizeof(std::uint64_t))) {
#if defined(__x86_64__) && defined(__GNUC__)
    if (has_avx2()) i = to_minutes_avx2(data, n, start, out);
#endif
    for (; i < n; ++i) out[i] = offset_from(start, load<std::uint64_t>(data + i * sizeof(std::uint64_t)));
    return;
  }
  for (; i < n; ++i) out[i] = offset_from(start, load<std::uint64_t>(data + i * stride));
}

#if defined(__x86_64__) && defined(__GNUC__)
// Runs of a sorted column are mostly long: compare four neighbours at once and skip a group with no
// change of value; a group with changes keeps its run ends one by one. Returns the first position not
// handled, always below n - 1 so that the scalar loop ends the work.
__attribute__((target("avx2"))) std::int64_t unique_sorted_avx2(const char* data, std::int64_t n,
                                                                std::int64_t* out, std::int64_t& kept) {
  std::int64_t i = 0;
  for (; i + 4 < n; i += 4) {
    const char* p = data + i * 8;
    const __m256i here = _mm256_loadu_si256(reinterpret_cast<const __m256i_u*>(p));
    const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i_u*>(p + 8));
    const int same = _mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpeq_epi64(here, next)));
    if (same == 0xF) continue;
    for (int k = 0; k < 4; ++k) {
      out[kept] = load<std::int64_t>(p + 8 * k);
      kept += ((same >> k) & 1) ^ 1;
    }
  }
  return i;
}
#endif

// Keeps a[i] where a[i] != a[i + 1], and the last element; returns how many were kept.
inline std::int64_t unique_sorted(const char* data, std::ptrdiff_t stride, std::int64_t n,
                                  std::int64_t* out) {
  std::int64_t kept = 0;
  std::int64_t i = 0;
#if defined(__x86_64__) && defined(__GNUC__)
  if (stride == static_cast<std::ptrdiff_t>(sizeof(std::int64_t)) && has_avx2())
    i = unique_sorted_avx2(data, n, out, kept);
#endif
  std::int64_t current = load<std::int64_t>(data + i * stride);
  for (++i; i < n; ++i) {
    const std::int64_t next = load<std::int64_t>(data + i * stride);
    out[kept] = current;
    kept += current != next;
    current = next;
  }
  out[kept++] = current;
  return kept;
}

// -- Python glue -------------------------------------------------------------------------------

// Runs `loop` (which touches no Python object) without the GIL when it is long enough to pay for it.
template <class Loop>
void without_gil(std::int64_t n, Loop loop) {
  if (n < kReleaseGilFrom) {
    loop();
    return;
  }
  py::gil_scoped_release released;
  loop();
}

inline bool native_order(char byteorder) {
  constexpr bool kLittle = std::endian::native == std::endian::little;
  return byteorder == '=' || byteorder == '|' || byteorder == (kLittle ? '<' : '>');
}

// The argument as a one-dimensional native array of 64-bit integers of the given kind ('u' or 'i').
py::array checked(py::handle obj, const char* func, const char* param, char kind) {
  if (obj.is_none()) {
    // None is no array either; it fails where its length is first needed.
    PyObject_Length(obj.ptr());
    throw py::error_already_set();
  }
  if (!py::isinstance<py::array>(obj))
    raise(PyExc_TypeError, py::str("{}() argument '{}' must be numpy.ndarray, not {}")
                               .format(func, param, Py_TYPE(obj.ptr())->tp_name));
  auto arr = py::reinterpret_borrow<py::array>(obj);
  const py::dtype dt = arr.dtype();
  if (dt.kind() != kind || dt.itemsize() != 8 || !native_order(dt.byteorder()))
    raise(PyExc_ValueError, py::str("{}() argument '{}' must have dtype {} in native byte order, not {}")
                                .format(func, param, kind == 'u' ? "uint64" : "int64", py::str(dt)));
  if (arr.ndim() != 1)
    raise(PyExc_ValueError, py::str("{}() argument '{}' must be one-dimensional, not {}-dimensional")
                                .format(func, param, arr.ndim()));
  return arr;
}

py::object to_minutes(ArgsOf<kToMinutes> a) {
  py::array arr = checked(a["dt_array"], "to_minutes", "dt_array", 'u');
  const auto n = static_cast<std::int64_t>(arr.shape(0));
  py::array_t<std::int64_t> out(n);
  if (n == 0) return out;
  const auto* data = static_cast<const char*>(arr.data());
  const std::ptrdiff_t stride = arr.strides(0);
  std::int64_t* result = out.mutable_data();
  without_gil(n, [&] { to_minutes(data, stride, n, result); });
  return out;
}

py::object unique_sorted(ArgsOf<kUniqueSorted> a) {
  py::array arr = checked(a["array"], "unique_sorted", "array", 'i');
  const auto n = static_cast<std::int64_t>(arr.shape(0));
  py::array_t<std::int64_t> out(n);
  if (n == 0) return out;
  const auto* data = static_cast<const char*>(arr.data());
  const std::ptrdiff_t stride = arr.strides(0);
  std::int64_t* result = out.mutable_data();
  std::int64_t kept = 0;
  without_gil(n, [&] { kept = unique_sorted(data, stride, n, result); });
  // The result owns its memory and nothing else refers to it yet: shrink it in place.
  if (kept < n) out.resize({static_cast<py::ssize_t>(kept)}, false);
  return out;
}

}  // namespace nimbra::fast_kernels

PYBIND11_MODULE(fast_kernels, m) {
  using namespace nimbra;
  m.attr("np") = py::module_::import("numpy");
  try {
    (void)py::dtype::of<std::int64_t>();  // binds numpy's C interface now, not at the first call
  } catch (py::error_already_set& e) {
    py::object cause = e.value();
    py::object err =
        py::module_::import("builtins").attr("ImportError")("numpy's C interface failed to load");
    err.attr("__cause__") = cause;
    PyErr_SetObject(PyExc_ImportError, err.ptr());
    throw py::error_already_set();
  }
  namespace fk = nimbra::fast_kernels;
  publish<fk::kToMinutes>(
      m, "to_minutes", [](ArgsOf<fk::kToMinutes> a) { return fk::to_minutes(a); },
      "把 YYYYMMDDhhmmss 整数数组换算为相对首个元素当日时刻的分钟偏移（跨午夜顺延一天）。");
  publish<fk::kUniqueSorted>(
      m, "unique_sorted", [](ArgsOf<fk::kUniqueSorted> a) { return fk::unique_sorted(a); },
      "保留相邻相等元素构成的每一段中的最后一个元素。");
}
