#pragma once

namespace plexa {

// A point or a vector of the engine's page geometry.
template <typename T>
struct Point2D
{
    T x{};
    T y{};
};

} // namespace plexa
