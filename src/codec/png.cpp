#include "codec/png.hpp"

#include <libdeflate.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <string>
#include <thread>

namespace kiru::codec {

namespace {

// PNG caps a chunk's length at 2^31 - 1; larger streams are split over several IDAT chunks.
constexpr std::size_t max_chunk = std::size_t{1} << 30;

constexpr int bpp = 4;                 // bytes per pixel
constexpr std::size_t window = 32768;  // how far back deflate may refer
constexpr int min_match = 4;
constexpr int max_match = 258;
// Rows are filtered into a buffer of about this size and parsed while it is still in the cache.
constexpr std::size_t chunk_target = 256 * 1024;
// Tokens per Huffman block, what zlib's default memory level gives; 4096 and 8192 came out within 0.5 % on
// the benchmark's screens, mostly larger.
constexpr std::size_t block_tokens = 16384;
constexpr int hash_bits = 16;
// Earlier places with the same eight bytes tried per position. Text needs depth: a pair of pixels of a
// glyph recurs all over a line, and the longest match is rarely the nearest. On a 1080p screen of code:
// 4 gave 35 % more bytes, 8 gave 6 % more (both larger than libpng's), 32 gave 1.6 % fewer for 11 % more
// time.
constexpr int search_depth = 16;
// Bands of rows are compressed apart, each by whichever thread is free: at least a megabyte each (a thread
// costs more than a smaller one saves) and at most eight, so that when one thread's bands turn out slower the
// other takes on more. Their number does not depend on the threads: an image always gives the same bytes.
constexpr std::size_t min_band = std::size_t{1} << 20;
constexpr std::size_t max_bands = 8;

// --- Deflate's alphabets -----------------------------------------------------------------------------------

constexpr std::array<std::uint16_t, 29> length_base{3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                                    15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                                    67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::array<std::uint8_t, 29> length_extra{0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                    2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::array<std::uint16_t, 30> distance_base{
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::array<std::uint8_t, 30> distance_extra{0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                                      6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// The order in which a block's header gives the lengths of the code-length code.
constexpr std::array<std::uint8_t, 19> code_length_order{16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                         11, 4,  12, 3, 13, 2, 14, 1, 15};
constexpr int litlen_symbols = 286;
constexpr int distance_symbols = 30;
constexpr int end_of_block = 256;

struct SymbolTables {
    std::array<std::uint8_t, max_match + 1> length{};  // length -> index into length_base
    // Distances up to 256 directly, longer ones by (distance - 1) >> 7, as zlib does.
    std::array<std::uint8_t, 512> distance{};
};

constexpr SymbolTables make_symbol_tables() {
    SymbolTables t;
    for (int s = 0; s < 29; ++s) {
        int end = s + 1 < 29 ? length_base[s + 1] : max_match + 1;
        for (int len = length_base[s]; len < end; ++len) t.length[len] = static_cast<std::uint8_t>(s);
    }
    for (int s = 0; s < distance_symbols; ++s) {
        int first = distance_base[s], last = first + (1 << distance_extra[s]) - 1;
        for (int d = first; d <= last; ++d) {
            std::size_t at = d <= 256 ? d - 1 : 256 + ((d - 1) >> 7);
            t.distance[at] = static_cast<std::uint8_t>(s);
        }
    }
    return t;
}
constexpr SymbolTables symbols = make_symbol_tables();

int distance_symbol(std::uint32_t d) {
    return d <= 256 ? symbols.distance[d - 1] : symbols.distance[256 + ((d - 1) >> 7)];
}

// --- Huffman codes -----------------------------------------------------------------------------------------

// Lengths of a Huffman code for `freq`, none above `limit`; unused symbols get 0. Where the optimal code is
// too deep the counts are flattened and the code built again: rare, and only a little longer than optimal.
void huffman_lengths(const std::uint32_t* freq, int n, int limit, std::uint8_t* lengths) {
    std::fill(lengths, lengths + n, 0);
    std::array<std::uint32_t, litlen_symbols> f{};
    std::copy(freq, freq + n, f.begin());
    std::array<std::uint16_t, litlen_symbols> leaves{};
    std::array<std::uint32_t, 2 * litlen_symbols> weight{};
    std::array<std::uint16_t, 2 * litlen_symbols> parent{};
    std::array<std::uint8_t, 2 * litlen_symbols> depth{};
    for (;;) {
        int m = 0;
        for (int s = 0; s < n; ++s) {
            if (f[s]) leaves[m++] = static_cast<std::uint16_t>(s);
        }
        if (m == 0) return;
        if (m == 1) {
            lengths[leaves[0]] = 1;
            return;
        }
        std::sort(leaves.begin(), leaves.begin() + m,
                  [&](std::uint16_t a, std::uint16_t b) { return f[a] != f[b] ? f[a] < f[b] : a < b; });
        for (int i = 0; i < m; ++i) weight[i] = f[leaves[i]];
        // Two queues: the sorted leaves, and the inner nodes, which come out in order of weight.
        int leaf = 0, inner = m, next = m;
        auto pick = [&] {
            return leaf < m && (inner >= next || weight[leaf] <= weight[inner]) ? leaf++ : inner++;
        };
        for (; next < 2 * m - 1; ++next) {
            int a = pick(), b = pick();
            weight[next] = weight[a] + weight[b];
            parent[a] = parent[b] = static_cast<std::uint16_t>(next);
        }
        depth[2 * m - 2] = 0;
        int deepest = 0;
        for (int i = 2 * m - 3; i >= 0; --i) {
            depth[i] = static_cast<std::uint8_t>(depth[parent[i]] + 1);
            if (i < m) deepest = std::max<int>(deepest, depth[i]);
        }
        if (deepest <= limit) {
            for (int i = 0; i < m; ++i) lengths[leaves[i]] = depth[i];
            return;
        }
        for (int s = 0; s < n; ++s) f[s] = (f[s] + 1) / 2;
    }
}

// Two used symbols at least, as zlib writes every code: decoders refuse a code of none, and zlib's a code of
// one in places. The symbols added are never sent.
void at_least_two(std::uint32_t* freq, int n) {
    int used = static_cast<int>(std::count_if(freq, freq + n, [](std::uint32_t f) { return f != 0; }));
    for (int s = 0; used < 2 && s < n; ++s) {
        if (!freq[s]) {
            freq[s] = 1;
            ++used;
        }
    }
}

// Deflate's canonical codes for the lengths, bit-reversed: the stream is written from the low bit up.
void canonical_codes(const std::uint8_t* lengths, int n, std::uint16_t* codes) {
    std::array<std::uint16_t, 16> count{}, next{};
    for (int s = 0; s < n; ++s) count[lengths[s]]++;
    count[0] = 0;
    std::uint32_t code = 0;
    for (int bits = 1; bits < 16; ++bits) {
        code = (code + count[bits - 1]) << 1;
        next[bits] = static_cast<std::uint16_t>(code);
    }
    for (int s = 0; s < n; ++s) {
        int len = lengths[s];
        if (!len) continue;
        std::uint32_t c = next[len]++, reversed = 0;
        for (int i = 0; i < len; ++i) reversed |= ((c >> i) & 1u) << (len - 1 - i);
        codes[s] = static_cast<std::uint16_t>(reversed);
    }
}

// --- Bytes and bits ----------------------------------------------------------------------------------------

std::uint64_t load64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    return v;
}

// Length of the common prefix of a and b, at most `limit`. Both may be read up to 8 bytes past `limit`.
int match_length(const std::uint8_t* a, const std::uint8_t* b, int limit) {
    for (int n = 0; n < limit; n += 8) {
        std::uint64_t x = load64(a + n) ^ load64(b + n);
        if (x) return std::min(limit, n + (std::countr_zero(x) >> 3));
    }
    return limit;
}

// The Adler-32 of two pieces joined, from each piece's own (zlib's adler32_combine).
std::uint32_t adler32_combine(std::uint32_t a1, std::uint32_t a2, std::size_t len2) {
    constexpr std::uint32_t base = 65521;
    auto rem = static_cast<std::uint32_t>(len2 % base);
    std::uint32_t sum1 = a1 & 0xffff;
    auto sum2 = static_cast<std::uint32_t>((std::uint64_t{rem} * sum1) % base);
    sum1 += (a2 & 0xffff) + base - 1;
    sum2 += (a1 >> 16) + (a2 >> 16) + base - rem;
    if (sum1 >= base) sum1 -= base;
    if (sum1 >= base) sum1 -= base;
    if (sum2 >= 2 * base) sum2 -= 2 * base;
    if (sum2 >= base) sum2 -= base;
    return sum1 | (sum2 << 16);
}

// Deflate blocks into a byte vector that grows as they need.
class BitWriter {
  public:
    void start(std::vector<std::uint8_t>& out) {
        out_ = &out;
        begin_ = at_ = out.data();
        buffer_ = 0;
        count_ = 0;
    }
    // Room for `bits` more bits.
    void reserve(std::uint64_t bits) {
        auto pos = static_cast<std::size_t>(at_ - begin_);
        std::size_t need = pos + static_cast<std::size_t>(bits / 8) + 16;
        if (out_->size() < need) {
            out_->resize(std::max(need, out_->size() + out_->size() / 2));
            begin_ = out_->data();
            at_ = begin_ + pos;
        }
    }
    void put(std::uint32_t bits, int count) {  // count <= 32, within what reserve() made room for
        buffer_ |= std::uint64_t{bits} << count_;
        count_ += count;
        if (count_ >= 32) {
            auto word = static_cast<std::uint32_t>(buffer_);
            if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap32(word);
            std::memcpy(at_, &word, 4);
            at_ += 4;
            buffer_ >>= 32;
            count_ -= 32;
        }
    }
    // Pads with zero bits to a byte boundary.
    void align() {
        reserve(8);
        for (; count_ > 0; count_ -= std::min(count_, 8)) {
            *at_++ = static_cast<std::uint8_t>(buffer_);
            buffer_ >>= 8;
        }
        buffer_ = 0;
    }
    // Aligns and trims the vector to what was written.
    void finish() {
        align();
        out_->resize(static_cast<std::size_t>(at_ - begin_));
    }

  private:
    std::vector<std::uint8_t>* out_ = nullptr;
    std::uint8_t* begin_ = nullptr;
    std::uint8_t* at_ = nullptr;
    std::uint64_t buffer_ = 0;
    int count_ = 0;
};

// --- Filters -----------------------------------------------------------------------------------------------

// Each row gets Sub or Paeth, whichever leaves the smaller residuals, counted as min(|r|, 8) per byte so
// that a few large ones at edges do not decide (the plain sum, libpng's rule, gave the photograph screen
// 1.6 % more bytes). Sub is favoured by 15 %: on photographs its residuals keep a pixel's channels alike,
// which the matcher turns into short matches, and it beat Paeth there at equal counts. Adding Up, Average
// or None to the choice made every screen measured larger.
constexpr int residual_cap = 8;
constexpr std::uint32_t sub_weight = 85;  // per cent of Sub's count, against Paeth's

std::uint8_t paeth(int a, int b, int c) {
    int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
    return static_cast<std::uint8_t>(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

std::uint32_t capped(std::uint8_t r) {
    int m = r < 128 ? r : 256 - r;
    return static_cast<std::uint32_t>(std::min(m, residual_cap));
}

struct RowCosts {
    std::uint32_t sub = 0, paeth = 0;
};

// Bytes [from, n) of both residual rows, one at a time: the first pixel, and what the vectors leave over.
void filter_bytes(const std::uint8_t* cur, const std::uint8_t* prev, std::size_t from, std::size_t n,
                  std::uint8_t* sub, std::uint8_t* pae, RowCosts& costs) {
    for (std::size_t i = from; i < n; ++i) {
        int a = i >= bpp ? cur[i - bpp] : 0, b = prev[i], c = i >= bpp ? prev[i - bpp] : 0;
        sub[i] = static_cast<std::uint8_t>(cur[i] - a);
        pae[i] = static_cast<std::uint8_t>(cur[i] - paeth(a, b, c));
        costs.sub += capped(sub[i]);
        costs.paeth += capped(pae[i]);
    }
}

#if defined(__x86_64__)
// Two variants of one loop, 16 bytes a step with SSE2 (every x86-64) and 32 with AVX2 where the processor has
// it: the filters take a quarter of the encoder's time.
__m128i paeth_predictor(__m128i a, __m128i b, __m128i c) {  // 8 lanes of 16 bits
    auto abs16 = [](__m128i v) { return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v)); };
    __m128i bc = _mm_sub_epi16(b, c), ac = _mm_sub_epi16(a, c);
    __m128i pa = abs16(bc), pb = abs16(ac), pc = abs16(_mm_add_epi16(bc, ac));
    __m128i not_a = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
    __m128i use_c = _mm_cmpgt_epi16(pb, pc);
    __m128i b_or_c = _mm_or_si128(_mm_and_si128(use_c, c), _mm_andnot_si128(use_c, b));
    return _mm_or_si128(_mm_and_si128(not_a, b_or_c), _mm_andnot_si128(not_a, a));
}

__m128i capped_sums(__m128i r) {  // two 64-bit sums of min(|r|, cap) over 16 bytes
    __m128i zero = _mm_setzero_si128();
    __m128i m = _mm_min_epu8(r, _mm_sub_epi8(zero, r));
    return _mm_sad_epu8(_mm_min_epu8(m, _mm_set1_epi8(residual_cap)), zero);
}

std::size_t filter_sse2(const std::uint8_t* cur, const std::uint8_t* prev, std::size_t i, std::size_t n,
                        std::uint8_t* sub, std::uint8_t* pae, RowCosts& costs) {
    auto load = [](const std::uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
    auto store = [](std::uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); };
    __m128i zero = _mm_setzero_si128(), sum_sub = zero, sum_paeth = zero;
    for (; i + 16 <= n; i += 16) {
        __m128i x = load(cur + i), a = load(cur + i - bpp), b = load(prev + i), c = load(prev + i - bpp);
        __m128i lo = paeth_predictor(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero),
                                     _mm_unpacklo_epi8(c, zero));
        __m128i hi = paeth_predictor(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero),
                                     _mm_unpackhi_epi8(c, zero));
        __m128i rs = _mm_sub_epi8(x, a), rp = _mm_sub_epi8(x, _mm_packus_epi16(lo, hi));
        store(sub + i, rs);
        store(pae + i, rp);
        sum_sub = _mm_add_epi64(sum_sub, capped_sums(rs));
        sum_paeth = _mm_add_epi64(sum_paeth, capped_sums(rp));
    }
    auto total = [](__m128i v) {
        return static_cast<std::uint32_t>(_mm_cvtsi128_si32(v)) +
               static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(v, 8)));
    };
    costs.sub += total(sum_sub);
    costs.paeth += total(sum_paeth);
    return i;
}

// No lambdas here: they would not inherit the target.
#define KIRU_AVX2 __attribute__((target("avx2")))

KIRU_AVX2 __m256i widen(const std::uint8_t* p) {  // 16 bytes to 16 lanes of 16 bits
    return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

KIRU_AVX2 __m256i paeth_predictor(__m256i a, __m256i b, __m256i c) {
    __m256i bc = _mm256_sub_epi16(b, c), ac = _mm256_sub_epi16(a, c);
    __m256i pa = _mm256_abs_epi16(bc), pb = _mm256_abs_epi16(ac);
    __m256i pc = _mm256_abs_epi16(_mm256_add_epi16(bc, ac));
    __m256i not_a = _mm256_or_si256(_mm256_cmpgt_epi16(pa, pb), _mm256_cmpgt_epi16(pa, pc));
    __m256i b_or_c = _mm256_blendv_epi8(b, c, _mm256_cmpgt_epi16(pb, pc));
    return _mm256_blendv_epi8(a, b_or_c, not_a);
}

KIRU_AVX2 __m256i capped_sums(__m256i r) {  // four 64-bit sums of min(|r|, cap) over 32 bytes
    __m256i m = _mm256_min_epu8(_mm256_abs_epi8(r), _mm256_set1_epi8(residual_cap));
    return _mm256_sad_epu8(m, _mm256_setzero_si256());
}

KIRU_AVX2 std::uint32_t total(__m256i v) {
    __m128i s = _mm_add_epi64(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    return static_cast<std::uint32_t>(_mm_cvtsi128_si32(s)) +
           static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(s, 8)));
}

KIRU_AVX2 std::size_t filter_avx2(const std::uint8_t* cur, const std::uint8_t* prev, std::size_t i,
                                  std::size_t n, std::uint8_t* sub, std::uint8_t* pae, RowCosts& costs) {
    __m256i sum_sub = _mm256_setzero_si256(), sum_paeth = sum_sub;
    for (; i + 32 <= n; i += 32) {
        __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cur + i));
        __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cur + i - bpp));
        __m256i lo = paeth_predictor(widen(cur + i - bpp), widen(prev + i), widen(prev + i - bpp));
        __m256i hi =
            paeth_predictor(widen(cur + i + 16 - bpp), widen(prev + i + 16), widen(prev + i + 16 - bpp));
        // packus works within 128-bit halves: put the quarters back in order.
        __m256i predicted = _mm256_permute4x64_epi64(_mm256_packus_epi16(lo, hi), 0xd8);
        __m256i rs = _mm256_sub_epi8(x, a), rp = _mm256_sub_epi8(x, predicted);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(sub + i), rs);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(pae + i), rp);
        sum_sub = _mm256_add_epi64(sum_sub, capped_sums(rs));
        sum_paeth = _mm256_add_epi64(sum_paeth, capped_sums(rp));
    }
    costs.sub += total(sum_sub);
    costs.paeth += total(sum_paeth);
    return i;
}
#undef KIRU_AVX2

const bool has_avx2 = [] {
    __builtin_cpu_init();  // may run before the constructor that would do it
    return __builtin_cpu_supports("avx2") != 0;
}();
#endif

// Row `cur` (above it `prev`) filtered both ways, into `sub` and `pae`, and what each costs.
RowCosts filter_both(const std::uint8_t* cur, const std::uint8_t* prev, std::size_t n, std::uint8_t* sub,
                     std::uint8_t* pae) {
    RowCosts costs;
    std::size_t i = std::min<std::size_t>(bpp, n);
    filter_bytes(cur, prev, 0, i, sub, pae, costs);
#if defined(__x86_64__)
    if (has_avx2) i = filter_avx2(cur, prev, i, n, sub, pae, costs);
    i = filter_sse2(cur, prev, i, n, sub, pae, costs);
#endif
    filter_bytes(cur, prev, i, n, sub, pae, costs);
    return costs;
}

// Writes the row's filter type and residuals to `out` (1 + n bytes), using n bytes of `spare`.
void filter_row(const std::uint8_t* cur, const std::uint8_t* prev, std::size_t n, std::uint8_t* out,
                std::uint8_t* spare) {
    RowCosts costs = filter_both(cur, prev, n, out + 1, spare);
    if (std::uint64_t{costs.sub} * sub_weight <= std::uint64_t{costs.paeth} * 100) {
        out[0] = 1;  // Sub
    } else {
        out[0] = 4;  // Paeth
        std::memcpy(out + 1, spare, n);
    }
}

// --- One thread's compressor -------------------------------------------------------------------------------

// A horizontal band of the image and, once compressed, its part of the zlib stream.
struct Band {
    int first_row = 0, end_row = 0;
    std::vector<std::uint8_t> bytes;  // deflate blocks ending on a byte boundary
    std::uint32_t adler = 1;          // of the band's scanlines as filtered
    std::size_t raw = 0;              // their length
    const char* error = nullptr;      // set without allocating: it may say that memory ran out
};

// Finds matches the way screens repeat themselves: the pixel before (runs of a colour, flat residuals), the
// row above, and earlier places with the same eight bytes through hash chains. Greedy, with every position
// inside a chain-found match added to the chains: skipping those cost 10-15 % on text, which is made of such
// matches; runs and the row above are not added, they would only crowd the chains.
class Compressor {
  public:
    // Writes the band's deflate blocks. They may refer back into the rows before the band, as the band
    // before it filtered them; the last band ends the stream, the others end on a byte boundary where the
    // next band's blocks can follow.
    void compress(const ScanlineImage& image, Band& band, bool last);

  private:
    void add_rows(const ScanlineImage& image, int first, int end);
    void slide();
    void parse(std::size_t from, std::size_t to);
    int find(std::size_t p, int limit, std::uint32_t& distance, bool& chained);
    static std::uint32_t hash(const std::uint8_t* p) {
        return static_cast<std::uint32_t>((load64(p) * 0x9E3779B97F4A7C15ull) >> (64 - hash_bits));
    }
    void insert(std::size_t from, std::size_t end);
    void literal(std::uint8_t byte) {
        tokens_[count_++] = byte;
        litlen_freq_[byte]++;
        if (count_ == block_tokens) flush_block();
    }
    void match(int length, std::uint32_t distance) {
        tokens_[count_++] = static_cast<std::uint32_t>(length) << 16 | distance;
        litlen_freq_[257 + symbols.length[length]]++;
        distance_freq_[distance_symbol(distance)]++;
        if (count_ == block_tokens) flush_block();
    }
    void flush_block();

    // Filtered bytes: up to a window of what came before, the rows being parsed, then slack for the reads
    // of eight bytes past the end.
    std::vector<std::uint8_t> data_;
    std::size_t filled_ = 0;
    std::uint64_t base_ = 0;                // position of data_[0], in this compressor's own count
    std::uint64_t next_base_ = window + 1;  // where the next band's count starts
    std::size_t stride_ = 0;
    std::vector<std::uint8_t> zero_row_, spare_row_;
    // Positions (mod 2^32) of the latest place with each hash, and of the one before each place with the
    // same hash. Hints: a candidate counts only after its bytes are compared.
    std::vector<std::uint32_t> table_ = std::vector<std::uint32_t>(std::size_t{1} << hash_bits);
    std::vector<std::uint32_t> chain_ = std::vector<std::uint32_t>(window);
    // A literal's byte, or a match's length << 16 | distance.
    std::vector<std::uint32_t> tokens_ = std::vector<std::uint32_t>(block_tokens);
    std::size_t count_ = 0;
    std::array<std::uint32_t, litlen_symbols> litlen_freq_{};
    std::array<std::uint32_t, distance_symbols> distance_freq_{};
    BitWriter out_;
};

void Compressor::add_rows(const ScanlineImage& image, int first, int end) {
    std::size_t n = stride_ - 1;
    for (int y = first; y < end; ++y) {
        const std::uint8_t* prev = y ? image.row(y - 1) : zero_row_.data();
        filter_row(image.row(y), prev, n, data_.data() + filled_, spare_row_.data());
        filled_ += stride_;
    }
}

void Compressor::slide() {
    std::size_t keep = std::min(window, filled_);
    std::memmove(data_.data(), data_.data() + filled_ - keep, keep);
    base_ += filled_ - keep;
    filled_ = keep;
}

void Compressor::compress(const ScanlineImage& image, Band& band, bool last) {
    stride_ = image.scanline();
    std::size_t rows_per_chunk = std::max<std::size_t>(1, chunk_target / stride_);
    std::size_t capacity = window + stride_ + rows_per_chunk * stride_ + 16;
    if (data_.size() < capacity) data_.resize(capacity);
    if (zero_row_.size() < stride_) {
        zero_row_.assign(stride_, 0);
        spare_row_.assign(stride_, 0);
    }
    out_.start(band.bytes);
    count_ = 0;
    litlen_freq_.fill(0);
    distance_freq_.fill(0);

    auto history = static_cast<int>(std::min<std::size_t>(band.first_row, (window + stride_ - 1) / stride_));
    filled_ = 0;
    // Positions count on from the band before with a window's gap, so that nothing an earlier band or image
    // left in the table is within reach: the matches, and so the bytes, depend on the image alone. Before
    // the count could wrap around and bring old entries back, the table is cleared.
    std::uint64_t span = static_cast<std::uint64_t>(band.end_row - band.first_row + history) * stride_;
    if (next_base_ + span + window >= std::uint64_t{1} << 32) {
        std::fill(table_.begin(), table_.end(), 0);
        next_base_ = window + 1;
    }
    base_ = next_base_;
    add_rows(image, band.first_row - history, band.first_row);
    slide();

    band.adler = 1;
    band.raw = 0;
    for (int y = band.first_row; y < band.end_row;) {
        int end = static_cast<int>(std::min<std::size_t>(band.end_row, y + rows_per_chunk));
        std::size_t from = filled_;
        add_rows(image, y, end);
        band.adler = libdeflate_adler32(band.adler, data_.data() + from, filled_ - from);
        band.raw += filled_ - from;
        parse(from, filled_);
        slide();
        y = end;
    }
    next_base_ = base_ + filled_ + window + 1;
    flush_block();
    out_.reserve(64);
    if (last) {
        out_.put(0b011, 3);  // the final block, with fixed codes,
        out_.put(0, 7);      // holding only its end
    } else {
        out_.put(0, 3);  // an empty stored block: what zlib's Z_SYNC_FLUSH writes
        out_.align();
        out_.put(0xffff0000u, 32);
    }
    out_.finish();
}

void Compressor::insert(std::size_t from, std::size_t end) {
    const std::uint8_t* d = data_.data();
    std::uint32_t* table = table_.data();
    std::uint32_t* chain = chain_.data();
    auto here = static_cast<std::uint32_t>(base_ + from);
    for (std::size_t q = from; q < end; ++q, ++here) {
        std::uint32_t& head = table[hash(d + q)];
        chain[here & (window - 1)] = head;
        head = here;
    }
}

int Compressor::find(std::size_t p, int limit, std::uint32_t& distance, bool& chained) {
    const std::uint8_t* d = data_.data();
    int best = 0;
    chained = false;
    if (p >= bpp) {
        best = match_length(d + p, d + p - bpp, limit);
        distance = bpp;
    }
    if (best < limit && stride_ <= window && p >= stride_ && d[p - stride_ + best] == d[p + best]) {
        int len = match_length(d + p, d + p - stride_, limit);
        if (len > best) {
            best = len;
            distance = static_cast<std::uint32_t>(stride_);
        }
    }
    if (best == max_match) return best;
    const std::uint32_t* chain = chain_.data();
    auto here = static_cast<std::uint32_t>(base_ + p);
    std::uint32_t& head = table_[hash(d + p)];
    std::uint32_t candidate = head;
    chain_[here & (window - 1)] = head;
    head = here;
    std::uint32_t last = 0;
    for (int i = 0; i < search_depth; ++i) {
        std::uint32_t back = here - candidate;
        // Further back each step; a link that turns forward or beyond the window is stale.
        if (back <= last || back > window || back > p) break;
        last = back;
        // A candidate that differs at the byte after the best so far cannot beat it.
        if (d[p - back + best] != d[p + best]) {
            candidate = chain[candidate & (window - 1)];
            continue;
        }
        int len = match_length(d + p, d + p - back, limit);
        if (len > best) {
            best = len;
            distance = back;
            chained = true;
            if (len == limit) break;
        }
        candidate = chain[candidate & (window - 1)];
    }
    return best;
}

void Compressor::parse(std::size_t from, std::size_t to) {
    const std::uint8_t* d = data_.data();
    std::size_t p = from;
    while (p < to) {
        // The last bytes before `to` go as literals: a hash reads eight.
        int limit = static_cast<int>(std::min<std::size_t>(max_match, to - p));
        std::uint32_t distance = 0;
        bool chained = false;
        int best = limit < 8 ? 0 : find(p, limit, distance, chained);
        if (best < min_match) {
            literal(d[p++]);
            continue;
        }
        match(best, distance);
        std::size_t end = p + static_cast<std::size_t>(best);
        if (chained) insert(p + 1, std::min(end, to - 7));
        p = end;
    }
}

void Compressor::flush_block() {
    if (count_ == 0) return;
    litlen_freq_[end_of_block] = 1;
    at_least_two(distance_freq_.data(), distance_symbols);
    std::array<std::uint8_t, litlen_symbols + distance_symbols> lengths{};
    std::uint8_t* dlengths = lengths.data() + litlen_symbols;
    huffman_lengths(litlen_freq_.data(), litlen_symbols, 15, lengths.data());
    huffman_lengths(distance_freq_.data(), distance_symbols, 15, dlengths);
    int nlit = litlen_symbols, ndist = distance_symbols;
    while (nlit > 257 && !lengths[nlit - 1]) --nlit;
    while (ndist > 1 && !dlengths[ndist - 1]) --ndist;

    // Both codes' lengths as one sequence, run-length coded with the code-length alphabet.
    std::array<std::uint8_t, litlen_symbols + distance_symbols> sequence{};
    std::copy(lengths.begin(), lengths.begin() + nlit, sequence.begin());
    std::copy(dlengths, dlengths + ndist, sequence.begin() + nlit);
    int total = nlit + ndist;
    std::array<std::uint16_t, litlen_symbols + distance_symbols> runs{};  // symbol | extra bits << 8
    int nruns = 0;
    std::array<std::uint32_t, 19> cl_freq{};
    auto emit = [&](int symbol, int extra) {
        runs[nruns++] = static_cast<std::uint16_t>(symbol | extra << 8);
        cl_freq[symbol]++;
    };
    for (int i = 0; i < total;) {
        int v = sequence[i], run = 1;
        while (i + run < total && sequence[i + run] == v) ++run;
        i += run;
        if (v == 0) {
            for (; run >= 11; run -= std::min(run, 138)) emit(18, std::min(run, 138) - 11);
            if (run >= 3) {
                emit(17, run - 3);
                run = 0;
            }
        } else {
            emit(v, 0);
            for (--run; run >= 3; run -= std::min(run, 6)) emit(16, std::min(run, 6) - 3);
        }
        for (; run > 0; --run) emit(v, 0);
    }
    std::array<std::uint8_t, 19> cl_lengths{};
    at_least_two(cl_freq.data(), 19);
    huffman_lengths(cl_freq.data(), 19, 7, cl_lengths.data());
    int ncl = 19;
    while (ncl > 4 && !cl_lengths[code_length_order[ncl - 1]]) --ncl;

    std::array<std::uint16_t, litlen_symbols + distance_symbols> codes{};
    const std::uint16_t* dcodes = codes.data() + litlen_symbols;
    canonical_codes(lengths.data(), litlen_symbols, codes.data());
    canonical_codes(dlengths, distance_symbols, codes.data() + litlen_symbols);
    std::array<std::uint16_t, 19> cl_codes{};
    canonical_codes(cl_lengths.data(), 19, cl_codes.data());

    static constexpr std::array<std::uint8_t, 3> repeat_bits{2, 3, 7};  // for symbols 16, 17, 18
    std::uint64_t bits = 3 + 14 + 3 * ncl;
    for (int i = 0; i < nruns; ++i) {
        int symbol = runs[i] & 0xff;
        bits += cl_lengths[symbol] + (symbol >= 16 ? repeat_bits[symbol - 16] : 0);
    }
    for (int s = 0; s < litlen_symbols; ++s) bits += std::uint64_t{litlen_freq_[s]} * lengths[s];
    for (int s = 0; s < 29; ++s) bits += std::uint64_t{litlen_freq_[257 + s]} * length_extra[s];
    for (int s = 0; s < distance_symbols; ++s) {
        bits += std::uint64_t{distance_freq_[s]} * (dlengths[s] + distance_extra[s]);
    }
    out_.reserve(bits);

    out_.put(0b100, 3);  // not the last block; dynamic codes
    out_.put(static_cast<std::uint32_t>(nlit - 257), 5);
    out_.put(static_cast<std::uint32_t>(ndist - 1), 5);
    out_.put(static_cast<std::uint32_t>(ncl - 4), 4);
    for (int i = 0; i < ncl; ++i) out_.put(cl_lengths[code_length_order[i]], 3);
    for (int i = 0; i < nruns; ++i) {
        int symbol = runs[i] & 0xff;
        out_.put(cl_codes[symbol], cl_lengths[symbol]);
        if (symbol >= 16) out_.put(runs[i] >> 8, repeat_bits[symbol - 16]);
    }

    // Each length's code and extra bits as one piece.
    std::array<std::uint32_t, max_match + 1> length_bits{};
    std::array<std::uint8_t, max_match + 1> length_count{};
    for (int len = min_match; len <= max_match; ++len) {
        int s = symbols.length[len];
        int code_length = lengths[257 + s];
        length_bits[len] = codes[257 + s] | static_cast<std::uint32_t>(len - length_base[s]) << code_length;
        length_count[len] = static_cast<std::uint8_t>(code_length + length_extra[s]);
    }
    // A copy in locals: the bytes it stores could alias the members for all the compiler knows.
    BitWriter writer = out_;
    for (std::size_t i = 0; i < count_; ++i) {
        std::uint32_t t = tokens_[i];
        if (t < 256) {
            writer.put(codes[t], lengths[t]);
            continue;
        }
        std::uint32_t len = t >> 16, dist = t & 0xffff;
        writer.put(length_bits[len], length_count[len]);
        int s = distance_symbol(dist);
        writer.put(dcodes[s] | (dist - distance_base[s]) << dlengths[s], dlengths[s] + distance_extra[s]);
    }
    writer.put(codes[end_of_block], lengths[end_of_block]);
    out_ = writer;
    count_ = 0;
    litlen_freq_.fill(0);
    distance_freq_.fill(0);
}

// --- The file ----------------------------------------------------------------------------------------------

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 24));
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

void put_chunk(std::vector<std::uint8_t>& out, const char (&type)[5], const std::uint8_t* data,
               std::size_t size) {
    put_u32(out, static_cast<std::uint32_t>(size));
    std::size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    if (size) out.insert(out.end(), data, data + size);
    put_u32(out, libdeflate_crc32(0, out.data() + start, 4 + size));
}

// The zlib stream as IDAT chunks, wherever its pieces fall.
class IdatWriter {
  public:
    explicit IdatWriter(std::vector<std::uint8_t>& out) : out_(out) {}
    void write(const std::uint8_t* p, std::size_t n) {
        while (n) {
            if (!open_) {
                start_ = out_.size();
                put_u32(out_, 0);
                out_.insert(out_.end(), {'I', 'D', 'A', 'T'});
                size_ = 0;
                open_ = true;
            }
            std::size_t k = std::min(n, max_chunk - size_);
            out_.insert(out_.end(), p, p + k);
            size_ += k;
            p += k;
            n -= k;
            if (size_ == max_chunk) close();
        }
    }
    void close() {
        if (!open_) return;
        for (int i = 0; i < 4; ++i) out_[start_ + i] = static_cast<std::uint8_t>(size_ >> (24 - 8 * i));
        put_u32(out_, libdeflate_crc32(0, out_.data() + start_ + 4, 4 + size_));
        open_ = false;
    }

  private:
    std::vector<std::uint8_t>& out_;
    std::size_t start_ = 0, size_ = 0;
    bool open_ = false;
};

}  // namespace

struct PngEncoder::State {
    std::vector<std::unique_ptr<Compressor>> compressors;  // one per thread
    std::vector<Band> bands;
};

Status ScanlineImage::reset(int width, int height) {
    if (width <= 0 || height <= 0) {
        return make_error("cannot make a PNG image of " + std::to_string(width) + "×" +
                          std::to_string(height) + " pixels: both sides must be at least 1");
    }
    // PNG limits each side to 2^31 - 1; the buffer must also fit in memory.
    std::size_t line = static_cast<std::size_t>(width) * 4 + 1;
    if (line > std::numeric_limits<std::size_t>::max() / static_cast<std::size_t>(height)) {
        return make_error("an image of " + std::to_string(width) + "×" + std::to_string(height) +
                          " pixels is too large");
    }
    try {
        data_.resize(line * static_cast<std::size_t>(height));
    } catch (const std::bad_alloc&) {
        return make_error("not enough memory for an image of " + std::to_string(width) + "×" +
                          std::to_string(height) + " pixels");
    } catch (const std::length_error&) {
        return make_error("an image of " + std::to_string(width) + "×" + std::to_string(height) +
                          " pixels is too large");
    }
    width_ = width;
    height_ = height;
    return Status::success();
}

PngEncoder::PngEncoder(PngOptions options) : options_(options) {}

PngEncoder::~PngEncoder() = default;

Status PngEncoder::encode(const ScanlineImage& image, std::vector<std::uint8_t>& out) {
    out.clear();
    if (image.width() <= 0 || image.height() <= 0) return make_error("PNG encoder: the image is empty");
    try {
        if (!state_) state_ = std::make_unique<State>();
        std::size_t total = image.scanlines().size(), stride = image.scanline();
        auto height = static_cast<std::size_t>(image.height());
        std::size_t count = std::clamp<std::size_t>(total / min_band, 1, max_bands);
        std::size_t rows_per_band = options_.band_bytes
                                        ? std::clamp<std::size_t>(options_.band_bytes / stride, 1, height)
                                        : (height + count - 1) / count;
        auto rows = static_cast<int>(rows_per_band);
        int nbands = (image.height() + rows - 1) / rows;
        auto& bands = state_->bands;
        bands.resize(static_cast<std::size_t>(nbands));
        for (int i = 0; i < nbands; ++i) {
            bands[i].first_row = i * rows;
            bands[i].end_row = std::min(image.height(), (i + 1) * rows);
            bands[i].error = nullptr;
        }
        int threads = options_.threads > 0
                          ? options_.threads
                          : static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 2u));
        threads = std::min(threads, nbands);
        while (state_->compressors.size() < static_cast<std::size_t>(threads)) {
            state_->compressors.push_back(std::make_unique<Compressor>());
        }

        std::atomic<int> next{0};
        auto work = [&](Compressor& compressor) noexcept {
            for (int i; (i = next.fetch_add(1)) < nbands;) {
                Band& band = bands[static_cast<std::size_t>(i)];
                try {
                    compressor.compress(image, band, i == nbands - 1);
                } catch (const std::bad_alloc&) {
                    band.error = "PNG encoder: out of memory";
                } catch (const std::exception&) {
                    band.error = "PNG encoder: the image is too large to compress";
                }
            }
        };
        std::vector<std::thread> helpers;
        helpers.reserve(static_cast<std::size_t>(threads));
        for (int t = 1; t < threads; ++t) {
            try {
                helpers.emplace_back(work, std::ref(*state_->compressors[t]));
            } catch (const std::exception&) {
                break;  // no thread, or no memory for one: the threads there are take the bands on
            }
        }
        work(*state_->compressors[0]);
        for (auto& t : helpers) t.join();

        std::uint32_t adler = 1;
        std::size_t deflated = 0;
        for (const Band& band : bands) {
            if (band.error) return make_error(band.error);
            adler = adler32_combine(adler, band.adler, band.raw);
            deflated += band.bytes.size();
        }

        out.reserve(8 + 25 + 2 + deflated + 4 + (deflated / max_chunk + 1) * 12 + 12);
        static constexpr std::array<std::uint8_t, 8> signature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
        out.insert(out.end(), signature.begin(), signature.end());
        std::array<std::uint8_t, 13> header{};
        auto w = static_cast<std::uint32_t>(image.width());
        auto h = static_cast<std::uint32_t>(image.height());
        for (int i = 0; i < 4; ++i) {
            header[i] = static_cast<std::uint8_t>(w >> (24 - 8 * i));
            header[4 + i] = static_cast<std::uint8_t>(h >> (24 - 8 * i));
        }
        header[8] = 8;   // bits per channel
        header[9] = 6;   // colour type: RGBA
        header[10] = 0;  // deflate
        header[11] = 0;  // adaptive filtering
        header[12] = 0;  // no interlace
        put_chunk(out, "IHDR", header.data(), header.size());

        IdatWriter idat(out);
        static constexpr std::array<std::uint8_t, 2> zlib_header{0x78, 0x5e};  // 32 KB window, "fast"
        idat.write(zlib_header.data(), zlib_header.size());
        for (const Band& band : bands) idat.write(band.bytes.data(), band.bytes.size());
        std::array<std::uint8_t, 4> trailer{};
        for (int i = 0; i < 4; ++i) trailer[i] = static_cast<std::uint8_t>(adler >> (24 - 8 * i));
        idat.write(trailer.data(), trailer.size());
        idat.close();
        put_chunk(out, "IEND", nullptr, 0);
    } catch (const std::bad_alloc&) {
        out.clear();
        return make_error("PNG encoder: out of memory");
    }
    return Status::success();
}

}  // namespace kiru::codec
