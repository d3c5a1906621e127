#pragma once

// Eight measurement groups side by side in AVX2 registers. The functions are compiled for AVX2 only
// where this header is included inside a region that targets it; callers pick them at run time.
// Each operation is one IEEE single-precision operation per lane, as in the scalar decoder; FMA is not
// enabled, so no product and sum are fused.

#if defined(__x86_64__)

#include <cstdint>

#include <immintrin.h>

namespace tovan::lidar::processing::detail {

/// Words of eight consecutive groups, one group per 32-bit lane, two 16-bit words per lane.
struct Avx2Words {
    __m256i w01;  ///< word 0 | word 1 << 16
    __m256i w23;  ///< word 2 | word 3 << 16
    __m256i w34;  ///< word 3 | word 4 << 16
};

struct Avx2Lanes {
    static constexpr int kWidth = 8;
    using F = __m256;
    using I = __m256i;
    using Words = Avx2Words;

    static F Set(float v) { return _mm256_set1_ps(v); }
    static I Set(int32_t v) { return _mm256_set1_epi32(v); }
    static F Add(F a, F b) { return _mm256_add_ps(a, b); }
    static F Sub(F a, F b) { return _mm256_sub_ps(a, b); }
    static F Mul(F a, F b) { return _mm256_mul_ps(a, b); }
    static F Div(F a, F b) { return _mm256_div_ps(a, b); }
    static F Min(F a, F b) { return _mm256_min_ps(a, b); }
    static F Max(F a, F b) { return _mm256_max_ps(a, b); }
    static F GreaterEqual(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_GE_OS); }
    /// `mask` ? a : b, lane by lane.
    static F Select(F mask, F a, F b) { return _mm256_blendv_ps(b, a, mask); }
    static F And(F a, F b) { return _mm256_and_ps(a, b); }
    static F AndNot(F a, F b) { return _mm256_andnot_ps(a, b); }
    static F ToFloat(I a) { return _mm256_cvtepi32_ps(a); }
    static F Bits(I a) { return _mm256_castsi256_ps(a); }

    static I And(I a, I b) { return _mm256_and_si256(a, b); }
    static I AndNot(I a, I b) { return _mm256_andnot_si256(a, b); }
    static I Or(I a, I b) { return _mm256_or_si256(a, b); }
    static I Add(I a, I b) { return _mm256_add_epi32(a, b); }
    template <int N>
    static I ShiftLeft(I a) {
        return _mm256_slli_epi32(a, N);
    }
    /// Lane j: the sum of lanes 0 to j.
    static I PrefixSum(I a) {
        a = _mm256_add_epi32(a, _mm256_slli_si256(a, 4));
        a = _mm256_add_epi32(a, _mm256_slli_si256(a, 8));
        // Each half is summed; the upper half adds the lower half's total.
        const I lower_total =
            _mm256_shuffle_epi32(_mm256_permute2x128_si256(a, a, 0x08), _MM_SHUFFLE(3, 3, 3, 3));
        return _mm256_add_epi32(a, lower_total);
    }
    static int32_t Last(I a) { return _mm256_extract_epi32(a, 7); }
    static I IntBits(F a) { return _mm256_castps_si256(a); }
    static I Sub(I a, I b) { return _mm256_sub_epi32(a, b); }
    static I Greater(I a, I b) { return _mm256_cmpgt_epi32(a, b); }
    static I Equal(I a, I b) { return _mm256_cmpeq_epi32(a, b); }
    template <int N>
    static I ShiftRight(I a) {
        return _mm256_srli_epi32(a, N);
    }
    static I Load(const int32_t* p) { return _mm256_load_si256(reinterpret_cast<const __m256i*>(p)); }
    static F Load(const float* p) { return _mm256_load_ps(p); }
    static void Store(uint32_t* p, I a) { _mm256_store_si256(reinterpret_cast<__m256i*>(p), a); }

    /// Reads 16 bytes at each group, so three words past the last group's.
    static Words LoadWords(const uint16_t* w) {
        constexpr int kStride = 5;
        // Per group: words 0 and 1, 2 and 3, 3 and 4 as three 32-bit lanes.
        const __m256i pick = _mm256_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 6, 7, 8, 9, -1, -1, -1, -1,  //
                                              0, 1, 2, 3, 4, 5, 6, 7, 6, 7, 8, 9, -1, -1, -1, -1);
        F rows[4];
        for (int j = 0; j < 4; ++j) {
            const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + kStride * j));
            const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + kStride * (j + 4)));
            rows[j] = _mm256_castsi256_ps(_mm256_shuffle_epi8(_mm256_set_m128i(hi, lo), pick));
        }
        F columns[4];
        Transpose(rows, columns);
        return {_mm256_castps_si256(columns[0]), _mm256_castps_si256(columns[1]),
                _mm256_castps_si256(columns[2])};
    }
    static constexpr int kWordsReadPastBlock = 3;

    /// The exact square of each lane's integer (below 2^26), rounded once to single precision: the square
    /// is exact in double precision, so rounding it to float gives what rounding the 64-bit integer gives.
    static F ExactSquare(I a) {
        const __m256d lo = _mm256_cvtepi32_pd(_mm256_castsi256_si128(a));
        const __m256d hi = _mm256_cvtepi32_pd(_mm256_extracti128_si256(a, 1));
        return _mm256_set_m128(_mm256_cvtpd_ps(_mm256_mul_pd(hi, hi)),
                               _mm256_cvtpd_ps(_mm256_mul_pd(lo, lo)));
    }

    /// Four floats from each row, as four columns: column k holds element k of every row.
    static void Columns(const float* const rows[kWidth], F columns[4]) {
        F r[4];
        for (int j = 0; j < 4; ++j) r[j] = _mm256_set_m128(_mm_loadu_ps(rows[j + 4]), _mm_loadu_ps(rows[j]));
        Transpose(r, columns);
    }

    /// The inverse: element k of row r is lane r of column k; 16 bytes are written at each row, in row order.
    static void StoreRows(F c0, F c1, F c2, F c3, float* const rows[kWidth]) {
        const F columns[4] = {c0, c1, c2, c3};
        F r[4];
        Transpose(columns, r);
        // In row order: rows may coincide, and the later row must win.
        for (int j = 0; j < 4; ++j) _mm_storeu_ps(rows[j], _mm256_castps256_ps128(r[j]));
        for (int j = 0; j < 4; ++j) _mm_storeu_ps(rows[j + 4], _mm256_extractf128_ps(r[j], 1));
    }

  private:
    /// A 4 x 4 transpose in each 128-bit half.
    static void Transpose(const F in[4], F out[4]) {
        const F t0 = _mm256_unpacklo_ps(in[0], in[1]);
        const F t1 = _mm256_unpacklo_ps(in[2], in[3]);
        const F t2 = _mm256_unpackhi_ps(in[0], in[1]);
        const F t3 = _mm256_unpackhi_ps(in[2], in[3]);
        out[0] = _mm256_shuffle_ps(t0, t1, _MM_SHUFFLE(1, 0, 1, 0));
        out[1] = _mm256_shuffle_ps(t0, t1, _MM_SHUFFLE(3, 2, 3, 2));
        out[2] = _mm256_shuffle_ps(t2, t3, _MM_SHUFFLE(1, 0, 1, 0));
        out[3] = _mm256_shuffle_ps(t2, t3, _MM_SHUFFLE(3, 2, 3, 2));
    }
};

}  // namespace tovan::lidar::processing::detail

#endif
