#pragma once

#include <string>
#include <string_view>

namespace tilt {

// A word of the user's as the programs' one-line messages quote it: 'word'.
inline std::string quoted(std::string_view word)
{
    // Appended, not concatenated: GCC 12 at -O3 warns falsely of overlapping copies in
    // "'" + std::string(...) (GCC bug 105329).
    std::string q;
    q.reserve(word.size() + 2);
    q += '\'';
    q += word;
    q += '\'';
    return q;
}

} // namespace tilt
