#pragma once

#include <optional>
#include <utility>

#include <Eigen/Core>

namespace velkasim {

/// What a beam can hit; each kind reflects differently.
enum class Surface { Floor, Wall, Box, Pillar };

struct Hit {
    float range = 0.0f;  ///< ray parameter t: the hit lies at t x direction, metres for a unit direction
    Surface surface = Surface::Floor;
};

/// The simulator's world, in the scanner frame (x forward, z up, metres, scanner at the origin): the floor
/// of a room 1.4 m below the scanner, its four walls (3 m high, open above), a box on the floor ahead on
/// the right and a round pillar ahead on the left.
class Scene {
  public:
    /// Nearest hit of the ray t x `direction` (t > 0), if any. `direction` need not be a unit vector.
    std::optional<Hit> Intersect(const Eigen::Vector3f& direction) const;

    /// Distance from `point` to the nearest surface of the scene, metres.
    float DistanceToSurface(const Eigen::Vector3f& point) const { return Nearest(point).second; }

    /// The surface nearest to `point` and its distance, metres.
    std::pair<Surface, float> Nearest(const Eigen::Vector3f& point) const;
};

}  // namespace velkasim
