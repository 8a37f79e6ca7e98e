// Value arrays shared by the REST clients and the AI components, and the vector text: an embedding
// written as a JSON array of numbers ("[0.5,-0.25,0]"). The REST objects sit below the AI units, so
// these live here and ai/wynAI_Helpers.h passes them on.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace wyn {

using TwynArrayOfDouble = std::vector<double>;
using TwynArrayOfString = std::vector<std::string>;
using TwynArrayOfInt64 = std::vector<int64_t>;

// "[" values "," ... "]", no blanks, "." as decimal separator under any locale; each value in the
// general float form with at most 15 significant digits (FloatToStr): 0.5, -0.25, 0, 3.2E-6, 1E15.
// An empty vector is "[]".
std::string DoublesToVectorText(const TwynArrayOfDouble& values);

// One value per element of a JSON array, in order, each element's text read with "." as decimal
// separator. A text that is no JSON array gives an empty vector (the JSON reader never raises); an
// element that is not a number raises EConvertError.
TwynArrayOfDouble VectorTextToDoubles(std::string_view text);

namespace detail {
// At most `maxCount` values of the vector text into `out` (cleared first), with the same acceptance and
// errors as VectorTextToDoubles. `out` keeps its capacity, so a caller that reads many vectors reuses one
// buffer.
void VectorTextToDoublesInto(std::string_view text, TwynArrayOfDouble& out, size_t maxCount = SIZE_MAX);
} // namespace detail

} // namespace wyn
