#include "ai/wynAI_Helpers.h"

#include <cmath>

#include "platform/rtl/SysUtils.h"

namespace wyn {

namespace detail {

double DotProduct(const double* a, const double* b, size_t n) {
    // Four independent sums: a single one waits on each add's latency.
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        s0 += a[i] * b[i];
        s1 += a[i + 1] * b[i + 1];
        s2 += a[i + 2] * b[i + 2];
        s3 += a[i + 3] * b[i + 3];
    }
    for (; i < n; ++i)
        s0 += a[i] * b[i];
    return (s0 + s1) + (s2 + s3);
}

} // namespace detail

double CosineSimilarity(const TwynArrayOfDouble& A, const TwynArrayOfDouble& B) {
    if (A.size() != B.size()) throw Exception("Vector dimensions must match!!!");
    // One pass for the three sums, each summed in the order DotProduct uses, so the file store's scan
    // (which keeps each stored vector's sum of squares) gives the same value to the bit.
    const double* a = A.data();
    const double* b = B.data();
    const size_t n = A.size();
    double d[4] = {0, 0, 0, 0}, sa[4] = {0, 0, 0, 0}, sb[4] = {0, 0, 0, 0};
    size_t i = 0;
    for (; i + 4 <= n; i += 4)
        for (size_t k = 0; k < 4; ++k) {
            d[k] += a[i + k] * b[i + k];
            sa[k] += a[i + k] * a[i + k];
            sb[k] += b[i + k] * b[i + k];
        }
    for (; i < n; ++i) {
        d[0] += a[i] * b[i];
        sa[0] += a[i] * a[i];
        sb[0] += b[i] * b[i];
    }
    return detail::CosineFromSums((d[0] + d[1]) + (d[2] + d[3]), (sa[0] + sa[1]) + (sa[2] + sa[3]),
                                  (sb[0] + sb[1]) + (sb[2] + sb[3]));
}

double VectorTextSimilarity(std::string_view text1, std::string_view text2) {
    TwynArrayOfDouble a, b;
    detail::VectorTextToDoublesInto(text1, a, wynAISimilarityDimension);
    detail::VectorTextToDoublesInto(text2, b, wynAISimilarityDimension);
    return CosineSimilarity(a, b);
}

} // namespace wyn
