/*
 * Casts rays from the origin against a fixed room of axis-aligned blocks and one upright cylinder,
 * and measures how far a point lies from the same shapes. Intersect keeps the smallest positive
 * ray parameter over the shapes, Nearest the smallest distance. Both compute in double, narrow the
 * result to float at the end, and read only constants, so calls share no changing state.
 */
#include "velkasim/Scene.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace velkasim {
namespace {

// An axis-aligned block; walls and the floor are blocks of zero thickness.
struct Block {
    Eigen::Vector3d min;
    Eigen::Vector3d max;
    Surface surface;
};

constexpr double kFloorZ = -1.4;
constexpr double kCeilingZ = 1.6;  // top of the walls; the room is open above

// Each block needs min <= max on every axis: DistanceToBlock takes the two corners as ordered.
const Block kBlocks[] = {
    {{-4.0, -6.0, kFloorZ}, {9.0, 5.0, kFloorZ}, Surface::Floor},
    {{9.0, -6.0, kFloorZ}, {9.0, 5.0, kCeilingZ}, Surface::Wall},    // ahead
    {{-4.0, 5.0, kFloorZ}, {9.0, 5.0, kCeilingZ}, Surface::Wall},    // left
    {{-4.0, -6.0, kFloorZ}, {9.0, -6.0, kCeilingZ}, Surface::Wall},  // right
    {{-4.0, -6.0, kFloorZ}, {-4.0, 5.0, kCeilingZ}, Surface::Wall},  // behind
    {{3.0, -1.5, kFloorZ}, {4.2, -0.3, -0.6}, Surface::Box},
};

struct Pillar {
    double x = 5.5;
    double y = 1.8;
    double radius = 0.35;
} constexpr kPillar;

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Slab test; a zero-thickness slab is hit only where the ray crosses its plane.
double IntersectBlock(const Eigen::Vector3d& d, const Block& b) {
    // Starting at 0 cuts off whatever lies behind the origin.
    double t_near = 0.0;
    double t_far = kInfinity;
    for (int axis = 0; axis < 3; ++axis) {
        // A ray parallel to the slab would divide by zero; it can hit only if the origin itself
        // lies between the two planes.
        if (d[axis] == 0.0) {
            if (0.0 < b.min[axis] || 0.0 > b.max[axis]) return kInfinity;
            continue;
        }
        double t0 = b.min[axis] / d[axis];
        double t1 = b.max[axis] / d[axis];
        if (t0 > t1) std::swap(t0, t1);
        t_near = std::max(t_near, t0);
        t_far = std::min(t_far, t1);
        if (t_near > t_far) return kInfinity;
    }
    // An entry at 0 means that the origin lies in or on the block, which counts as no hit. For d =
    // (0.8, 0, -0.6) the floor gives t = -1.4 / -0.6 = 2.33.
    return t_near > 0.0 ? t_near : kInfinity;
}

// Solves the circle equation in x and y and takes the smaller root, the near side. Straight ahead,
// d = (1, 0, 0), the discriminant is 121 - 133.47 < 0: a miss.
double IntersectPillar(const Eigen::Vector3d& d) {
    const double a = d.x() * d.x() + d.y() * d.y();
    if (a == 0.0) return kInfinity;
    const double b = -2.0 * (d.x() * kPillar.x + d.y() * kPillar.y);
    const double c = kPillar.x * kPillar.x + kPillar.y * kPillar.y - kPillar.radius * kPillar.radius;
    const double disc = b * b - 4.0 * a * c;
    if (disc < 0.0) return kInfinity;
    const double t = (-b - std::sqrt(disc)) / (2.0 * a);
    if (t <= 0.0) return kInfinity;
    const double z = t * d.z();
    return (z >= kFloorZ && z <= kCeilingZ) ? t : kInfinity;
}

double DistanceToBlock(const Eigen::Vector3d& p, const Block& b) {
    // Per axis the overshoot past the nearer face, or 0 between the faces; the origin is (0, 0,
    // 1.4) away from the floor.
    const Eigen::Vector3d outside = (b.min - p).cwiseMax(p - b.max).cwiseMax(0.0);
    if (outside.squaredNorm() > 0.0) return outside.norm();
    // Inside a solid block: the nearest face.
    return (p - b.min).cwiseMin(b.max - p).minCoeff();
}

double DistanceToPillar(const Eigen::Vector3d& p) {
    const double radial = std::hypot(p.x() - kPillar.x, p.y() - kPillar.y) - kPillar.radius;
    const double vertical = std::max({kFloorZ - p.z(), p.z() - kCeilingZ, 0.0});
    // The absolute value makes a point inside the shaft measure to its side wall.
    return std::hypot(std::fabs(radial), vertical);
}

}  // namespace

std::optional<Hit> Scene::Intersect(const Eigen::Vector3f& direction) const {
    const Eigen::Vector3d d = direction.cast<double>();
    double best = kInfinity;
    Surface surface = Surface::Floor;
    for (const Block& b : kBlocks) {
        const double t = IntersectBlock(d, b);
        if (t < best) {
            best = t;
            surface = b.surface;
        }
    }
    if (const double t = IntersectPillar(d); t < best) {
        best = t;
        surface = Surface::Pillar;
    }
    if (best == kInfinity) return std::nullopt;
    return Hit{static_cast<float>(best), surface};
}

std::pair<Surface, float> Scene::Nearest(const Eigen::Vector3f& point) const {
    const Eigen::Vector3d p = point.cast<double>();
    double best = DistanceToPillar(p);
    Surface surface = Surface::Pillar;
    for (const Block& b : kBlocks) {
        if (const double d = DistanceToBlock(p, b); d < best) {
            best = d;
            surface = b.surface;
        }
    }
    return {surface, static_cast<float>(best)};
}

}  // namespace velkasim
