// Two compiled loops over one-dimensional arrays of date-time integers (bar arrays' `orig_time`):
// minute offsets from the first element's time of day, and the last element of each run of equal values.
//
// The arrays are read in place through numpy's C interface (bound when the module is imported), at
// their own stride, so field views of structured bar arrays and reversed views cost no copy. Long loops
// run without the GIL; they see only raw memory, taken from the arrays before the GIL is let go.
#include <pybind11/numpy.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define NIMBRA_FAST_KERNELS_AVX2 1
#endif

#include "nimbra/module.hpp"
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

#ifdef NIMBRA_FAST_KERNELS_AVX2
inline bool has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

// Four elements at a time with AVX2, on CPUs that have it. The elements are rebased on a midnight
// (a multiple of 10^6, so the difference keeps their hhmmss): when all four lie from 0 to 2^32 - 1
// above it (same or nearby days, as in bar arrays), the time of day needs only 32-bit
// multiplications, which AVX2 does four at a time. The base is kept at most 2^64 - 2^32, so that an
// element below it wraps to a difference of 2^32 or more and fails the window test.
constexpr std::uint64_t kTopBase = (~std::uint64_t{0} - 0xFFFFFFFFu) / 1000000u * 1000000u;

inline std::uint64_t midnight_base(std::uint64_t v) {
  return std::min<std::uint64_t>(v - v % 1000000u, kTopBase);
}

__attribute__((target("avx2"))) inline __m256i divide_low32(__m256i x, std::uint32_t magic, int shift) {
  // floor(x / d) per 64-bit lane whose value is below 2^32: magic = ceil(2^shift / d), exact for the
  // value range given at each use
  return _mm256_srli_epi64(_mm256_mul_epu32(x, _mm256_set1_epi64x(magic)), shift);
}

// Differences from the base of a group, and whether all lie in the window.
__attribute__((target("avx2"))) inline __m256i rebased(__m256i v, __m256i base) {
  return _mm256_sub_epi64(v, base);
}
__attribute__((target("avx2"))) inline bool in_window(__m256i d) {
  const __m256i high = _mm256_srli_epi64(d, 32);
  return _mm256_testz_si256(high, high);
}

// The offsets from minute `start` of four elements whose differences d from the base are below 2^32.
__attribute__((target("avx2"))) inline __m256i window_offsets(__m256i d, __m256i start) {
  const __m256i q = divide_low32(d, 1125899907u, 50);                                       // d / 10^6
  const __m256i x = _mm256_sub_epi64(d, _mm256_mul_epu32(q, _mm256_set1_epi64x(1000000)));  // hhmmss
  const __m256i hhmm = divide_low32(x, 42949673u, 32);  // x / 100, x < 10^6
  const __m256i hh = divide_low32(x, 3518437209u, 45);  // x / 10000
  const __m256i minute = _mm256_sub_epi64(hhmm, _mm256_mul_epu32(hh, _mm256_set1_epi64x(40)));
  const __m256i r = _mm256_sub_epi64(minute, start);
  const __m256i before = _mm256_cmpgt_epi64(_mm256_setzero_si256(), r);
  return _mm256_add_epi64(r, _mm256_and_si256(before, _mm256_set1_epi64x(kMinutesPerDay)));
}

// How far ahead, in elements, the loops ask for input lines.
constexpr std::int64_t kAhead = 256;

// Asks for the line at p + offset ahead of its use. Address arithmetic only: the line may lie past
// the array, and a prefetch never faults.
inline void fetch_early(const char* p, std::ptrdiff_t offset) {
  _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<std::uintptr_t>(p) + offset), _MM_HINT_T0);
}

// Contiguous elements: one load a group. Lines far enough ahead are asked for early, so the reads of
// a long array keep the memory busy while the arithmetic runs.
struct Packed {
  const char* data;
  __attribute__((target("avx2"))) __m256i group(std::int64_t i) const {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i_u*>(data + 8 * i));
  }
  std::uint64_t at(std::int64_t i) const { return load<std::uint64_t>(data + 8 * i); }
  void prefetch(std::int64_t i) const { fetch_early(data, 8 * i); }
};

// Elements at any other stride (a field of a bar array, a reversed view): four loads a group, issued
// while earlier groups compute, and each record's line asked for early.
struct Strided {
  const char* data;
  std::ptrdiff_t stride;
  __attribute__((target("avx2"))) __m256i group(std::int64_t i) const {
    const char* p = data + i * stride;
    return _mm256_set_epi64x(load<long long>(p + 3 * stride), load<long long>(p + 2 * stride),
                             load<long long>(p + stride), load<long long>(p));
  }
  std::uint64_t at(std::int64_t i) const { return load<std::uint64_t>(data + i * stride); }
  void prefetch(std::int64_t i) const {
    for (int k = 0; k < 8; ++k) fetch_early(data, (i + k) * stride);
  }
};

// The offsets of the group at i, given its difference d from the current base. A group outside the
// window rebases on its own first element, and a group still outside (days far apart, descending,
// near the top of the range) takes the scalar path, so every input gives the scalar result.
template <class Source>
__attribute__((target("avx2"))) __m256i group_offsets(const Source& src, std::int64_t i, __m256i v, __m256i d,
                                                      __m256i& base, __m256i first, std::int64_t start) {
  if (in_window(d)) return window_offsets(d, first);
  base = _mm256_set1_epi64x(static_cast<long long>(midnight_base(src.at(i))));
  d = rebased(v, base);
  if (in_window(d)) return window_offsets(d, first);
  alignas(32) std::int64_t each[4];
  for (int k = 0; k < 4; ++k) each[k] = offset_from(start, src.at(i + k));
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(each));
}

__attribute__((target("avx2"))) inline void put(std::int64_t* out, __m256i r) {
  _mm256_storeu_si256(reinterpret_cast<__m256i_u*>(out), r);
}

// Offsets of n elements from the first one's minute of day, eight at a time while two groups share
// the window. Plain stores, not ones around the cache: a long result lands in fresh pages that the
// operating system has just zeroed, so their lines are still in the cache.
template <class Source>
__attribute__((target("avx2"))) void to_minutes_avx2(Source src, std::int64_t n, std::int64_t* out) {
  const std::uint64_t v0 = src.at(0);
  const std::int64_t start = minute_of_day(v0);
  const __m256i first = _mm256_set1_epi64x(start);
  __m256i base = _mm256_set1_epi64x(static_cast<long long>(midnight_base(v0)));
  std::int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    src.prefetch(i + kAhead);
    const __m256i g0 = src.group(i), g1 = src.group(i + 4);
    const __m256i d0 = rebased(g0, base), d1 = rebased(g1, base);
    if (in_window(_mm256_or_si256(d0, d1))) {
      put(out + i, window_offsets(d0, first));
      put(out + i + 4, window_offsets(d1, first));
      continue;
    }
    put(out + i, group_offsets(src, i, g0, d0, base, first, start));
    put(out + i + 4, group_offsets(src, i + 4, g1, rebased(g1, base), base, first, start));
  }
  for (; i + 4 <= n; i += 4) {
    const __m256i v = src.group(i);
    put(out + i, group_offsets(src, i, v, rebased(v, base), base, first, start));
  }
  for (; i < n; ++i) out[i] = offset_from(start, src.at(i));
}
#endif

// Offsets from the first element's minute of day; a time of day before it counts as the next day.
inline void minute_offsets(const char* data, std::ptrdiff_t stride, std::int64_t n, std::int64_t* out) {
#ifdef NIMBRA_FAST_KERNELS_AVX2
  if (has_avx2()) {
    if (stride == static_cast<std::ptrdiff_t>(sizeof(std::uint64_t)))
      to_minutes_avx2(Packed{data}, n, out);
    else
      to_minutes_avx2(Strided{data, stride}, n, out);
    return;
  }
#endif
  const std::int64_t start = minute_of_day(load<std::uint64_t>(data));
  for (std::int64_t i = 0; i < n; ++i) out[i] = offset_from(start, load<std::uint64_t>(data + i * stride));
}

#ifdef NIMBRA_FAST_KERNELS_AVX2
// For each mask of kept lanes, the 32-bit permutation that moves the kept 64-bit lanes of a group of
// four to its front, in order, and how many there are.
struct Compress {
  alignas(32) std::array<std::array<std::int32_t, 8>, 16> order{};
  std::array<std::int8_t, 16> count{};
};
constexpr Compress kCompress = [] {
  Compress c;
  for (int mask = 0; mask < 16; ++mask) {
    int j = 0;
    for (int k = 0; k < 4; ++k) {
      if (((mask >> k) & 1) == 0) continue;
      c.order[mask][2 * j] = 2 * k;
      c.order[mask][2 * j + 1] = 2 * k + 1;
      ++j;
    }
    c.count[mask] = static_cast<std::int8_t>(j);
  }
  return c;
}();

// Keeps the elements of the group at p that differ from their successor (`same` has all bits of a
// lane set where they are equal). Writes four lanes at out + kept: the caller ensures room.
__attribute__((target("avx2"))) inline void keep_run_ends(const char* p, __m256i same, std::int64_t* out,
                                                          std::int64_t& kept) {
  const int keep = ~_mm256_movemask_pd(_mm256_castsi256_pd(same)) & 0xF;
  const __m256i order = _mm256_load_si256(reinterpret_cast<const __m256i*>(kCompress.order[keep].data()));
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i_u*>(p));
  _mm256_storeu_si256(reinterpret_cast<__m256i_u*>(out + kept), _mm256_permutevar8x32_epi32(v, order));
  kept += kCompress.count[keep];
}

// Lanes of the four elements at p that equal their successor.
__attribute__((target("avx2"))) inline __m256i same_as_next(const char* p) {
  return _mm256_cmpeq_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i_u*>(p)),
                            _mm256_loadu_si256(reinterpret_cast<const __m256i_u*>(p + 8)));
}

// Bits set in the lanes of the four elements at p that differ from `b`.
__attribute__((target("avx2"))) inline __m256i differ(__m256i b, const char* p) {
  return _mm256_xor_si256(b, _mm256_loadu_si256(reinterpret_cast<const __m256i_u*>(p)));
}

// Runs of a sorted column are mostly long: a block of sixteen elements that all equal its first and
// the element after it holds no run end, which four loads and one test show; another block is
// compared with its neighbours, and each group of four keeps its run ends in one store. The loop is
// bound by reading memory, so lines further on are asked for early.
// Returns the first position not handled, always below n so that the scalar loop ends the work.
// Every kept element precedes the group being looked at, so kept + 4 <= i + 4 < n leaves room for
// the store.
__attribute__((target("avx2"))) std::int64_t unique_sorted_avx2(const char* data, std::int64_t n,
                                                                std::int64_t* out, std::int64_t& kept_out) {
  std::int64_t kept = kept_out;
  std::int64_t i = 0;
  for (; i + 16 < n; i += 16) {
    const char* p = data + i * 8;
    fetch_early(p, 8 * kAhead);
    fetch_early(p, 8 * kAhead + 64);
    const auto first = load<std::int64_t>(p);
    const __m256i b = _mm256_set1_epi64x(first);
    const __m256i any = _mm256_or_si256(_mm256_or_si256(differ(b, p), differ(b, p + 32)),
                                        _mm256_or_si256(differ(b, p + 64), differ(b, p + 96)));
    if (_mm256_testz_si256(any, any) && load<std::int64_t>(p + 128) == first) continue;
    for (int k = 0; k < 4; ++k) keep_run_ends(p + 32 * k, same_as_next(p + 32 * k), out, kept);
  }
  for (; i + 4 < n; i += 4) {
    const char* p = data + i * 8;
    const __m256i s = same_as_next(p);
    if (_mm256_movemask_pd(_mm256_castsi256_pd(s)) != 0xF) keep_run_ends(p, s, out, kept);
  }
  kept_out = kept;
  return i;
}
#endif

// Keeps a[i] where a[i] != a[i + 1], and the last element; returns how many were kept.
inline std::int64_t run_ends(const char* data, std::ptrdiff_t stride, std::int64_t n, std::int64_t* out) {
  std::int64_t kept = 0;
  std::int64_t i = 0;
#ifdef NIMBRA_FAST_KERNELS_AVX2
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

// What both loops share: the argument checked, a result of its length, and `loop(data, stride, n,
// result)` run on a non-empty argument (without the GIL when long), which returns how many results
// it wrote.
template <class Loop>
py::object over_array(py::handle obj, const char* func, const char* param, char kind, Loop loop) {
  py::array arr = checked(obj, func, param, kind);
  const auto n = static_cast<std::int64_t>(arr.shape(0));
  py::array_t<std::int64_t> out(n);
  if (n == 0) return out;
  const auto* data = static_cast<const char*>(arr.data());
  const std::ptrdiff_t stride = arr.strides(0);
  std::int64_t* result = out.mutable_data();
  std::int64_t written = n;
  without_gil(n, [&] { written = loop(data, stride, n, result); });
  // The result owns its memory and nothing else refers to it yet: shrink it in place.
  if (written < n) out.resize({static_cast<py::ssize_t>(written)}, false);
  return out;
}

py::object to_minutes(ArgsOf<kToMinutes> a) {
  return over_array(a["dt_array"], "to_minutes", "dt_array", 'u',
                    [](const char* data, std::ptrdiff_t stride, std::int64_t n, std::int64_t* out) {
                      minute_offsets(data, stride, n, out);
                      return n;
                    });
}

py::object unique_sorted(ArgsOf<kUniqueSorted> a) {
  return over_array(a["array"], "unique_sorted", "array", 'i', run_ends);
}

}  // namespace nimbra::fast_kernels

NIMBRA_MODULE(fast_kernels, m) {
  using namespace nimbra;
  namespace fk = nimbra::fast_kernels;
  import_as(m, "numpy", "np");
  try {
    (void)py::dtype::of<std::int64_t>();  // binds numpy's C interface now, not at the first call
  } catch (py::error_already_set& e) {
    Handling handling(e);
    py::object cause = e.value();
    py::object err = py::handle(PyExc_ImportError)("numpy's C interface failed to load");
    err.attr("__cause__") = cause;
    PyErr_SetObject(PyExc_ImportError, err.ptr());
    throw py::error_already_set();
  }
  publish<fk::kToMinutes>(
      m, "to_minutes", fk::to_minutes,
      "把 YYYYMMDDhhmmss 整数数组换算为相对首个元素当日时刻的分钟偏移（跨午夜顺延一天）。");
  publish<fk::kUniqueSorted>(m, "unique_sorted", fk::unique_sorted,
                             "保留相邻相等元素构成的每一段中的最后一个元素。");
}
