// What this build is: the program's version and the contour (API generation) it speaks.
#pragma once

namespace kest::ops {

inline constexpr char kProgramVersion[] = "0.1.0";
inline constexpr char kContour[] = "v0";

}  // namespace kest::ops
