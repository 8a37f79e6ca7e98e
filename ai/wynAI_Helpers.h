// Vector helpers of the AI components: the value arrays and the vector text (declared with the REST
// objects, which sit below this unit), cosine similarity, and the similarity of two vector texts that
// the file vector store orders its chunks by.
#pragma once

#include <cmath>
#include <cstddef>
#include <string_view>

#include "webapi/wynVectorText.h"

namespace wyn {

// Values per embedding of the model both tools use ("text-embedding-ada-002"); vector texts are
// compared over this many leading values.
constexpr size_t wynAISimilarityDimension = 1536;

// Cosine of the angle between A and B in double precision: dot / (sqrt(sum a*a) * sqrt(sum b*b)). 0.0
// when either vector is all zeros. Raises Exception "Vector dimensions must match!!!" when the lengths
// differ. The sums run in four interleaved parts (so the loop keeps the pipeline full), which can move
// the result from the strictly sequential sum in its last bits only.
double CosineSimilarity(const TwynArrayOfDouble& A, const TwynArrayOfDouble& B);

namespace detail {
// Sum of a[i] * b[i] over n values, in the order CosineSimilarity uses for each of its sums.
double DotProduct(const double* a, const double* b, size_t n);
// dot / (sqrt(squaresA) * sqrt(squaresB)), 0.0 when either sum of squares is 0.
inline double CosineFromSums(double dot, double squaresA, double squaresB);
} // namespace detail

// CosineSimilarity of the first 1536 values of each vector text; values beyond are ignored. A text with
// fewer values is compared over the values it has, so two texts must then hold equally many values or
// the call raises "Vector dimensions must match!!!". An element that is not a number raises
// EConvertError; a text that is no JSON array counts as an empty vector.
double VectorTextSimilarity(std::string_view text1, std::string_view text2);

namespace detail {
inline double CosineFromSums(double dot, double squaresA, double squaresB) {
    // An all-zero vector has no direction; say "unrelated" instead of dividing by zero.
    if (squaresA == 0.0 || squaresB == 0.0) return 0.0;
    return dot / (std::sqrt(squaresA) * std::sqrt(squaresB));
}
} // namespace detail

} // namespace wyn
