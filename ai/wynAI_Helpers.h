// Vector helpers of the AI components: the value arrays and the vector text (declared with the REST
// objects, which sit below this unit), cosine similarity, and the similarity of two vector texts that
// the file vector store orders its chunks by.
#pragma once

#include <cstddef>
#include <string_view>

#include "webapi/wynVectorText.h"

namespace wyn {

// Values per embedding of the model both tools use ("text-embedding-ada-002"); vector texts are
// compared over this many leading values.
constexpr size_t wynAISimilarityDimension = 1536;

// Cosine of the angle between A and B, in one pass in double precision. 0.0 when either vector is all
// zeros. Raises Exception "Vector dimensions must match!!!" when the lengths differ.
double CosineSimilarity(const TwynArrayOfDouble& A, const TwynArrayOfDouble& B);

// CosineSimilarity of the first 1536 values of each vector text; values beyond are ignored. A text with
// fewer values is compared over the values it has, so two texts must then hold equally many values or
// the call raises "Vector dimensions must match!!!". An element that is not a number raises
// EConvertError; a text that is no JSON array counts as an empty vector.
double VectorTextSimilarity(std::string_view text1, std::string_view text2);

} // namespace wyn
