// The contour (API generation) this build speaks; the program's version is kest::kVersion.
#pragma once

namespace kest::ops {

inline constexpr char kContour[] = "v0";

}  // namespace kest::ops
