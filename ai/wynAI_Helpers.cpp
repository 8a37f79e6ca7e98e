#include "ai/wynAI_Helpers.h"

#include <cmath>

#include "platform/rtl/SysUtils.h"

namespace wyn {

double CosineSimilarity(const TwynArrayOfDouble& A, const TwynArrayOfDouble& B) {
    if (A.size() != B.size()) throw Exception("Vector dimensions must match!!!");
    double dot = 0.0, sumA = 0.0, sumB = 0.0;
    const double* a = A.data();
    const double* b = B.data();
    for (size_t i = 0, n = A.size(); i < n; ++i) {
        dot += a[i] * b[i];
        sumA += a[i] * a[i];
        sumB += b[i] * b[i];
    }
    // An all-zero vector has no direction; say "unrelated" instead of dividing by zero.
    if (sumA == 0.0 || sumB == 0.0) return 0.0;
    return dot / (std::sqrt(sumA) * std::sqrt(sumB));
}

double VectorTextSimilarity(std::string_view text1, std::string_view text2) {
    TwynArrayOfDouble a, b;
    detail::VectorTextToDoublesInto(text1, a, wynAISimilarityDimension);
    detail::VectorTextToDoublesInto(text2, b, wynAISimilarityDimension);
    return CosineSimilarity(a, b);
}

} // namespace wyn
