// Calibration geometry. The precision of every step is part of the result: recorded data must decode to
// the same points on every machine, so each conversion between single and double precision below is
// deliberate.
#include "Calibration.h"

#include <cmath>
#include <limits>
#include <memory>

#include "detail/DerivedState.h"
#include "detail/Geometry.h"

namespace tovan::lidar::processing {
namespace {

using detail::Dot;
using detail::MatVec;

constexpr double kPi = 3.141592653589793;
constexpr float kFacetSpan = 72.0f;  // five facets share one turn
constexpr float kHalfFacet = 36.0f;
// ElevationOfIndex returns the bare offset at this index; each index away from it adds 0.01 degree
// times k.
constexpr int kCentreElevationIndex = 2500;
constexpr float kGalvanometerAxisOffset = 135.0f;
constexpr int kGalvanometerTravel = 2030;  // drive values -2030 and +2030 end the galvanometer's travel

// A facet reduction needs a handful of steps for any real calibration; the bound only keeps a corrupt
// azimuth offset (1e30, infinity) from hanging the calibration.
constexpr int kMaxFacetSteps = 100000;

// sin and cos in double precision on a single-precision argument, rounded to single precision.
float SinF(float radians) { return static_cast<float>(std::sin(static_cast<double>(radians))); }
float CosF(float radians) { return static_cast<float>(std::cos(static_cast<double>(radians))); }

// The per-facet calibration arrays are rotated by one place against the facet number: facets 0 to
// 3 read entries 1 to 4 and facet 4 reads entry 0. Larger numbers also fall to entry 0, so the
// index stays within five entries.
uint32_t FacetArrayIndex(uint32_t mirror_idx) { return mirror_idx > 3 ? 0 : mirror_idx + 1; }

// Vertical angle (degrees) of a galvanometer beam after the facet of normal rrnr.
float OutgoingVerticalAngle(const Eigen::Vector3f& nb, const Eigen::Vector3f& rrnr) {
    // Only the z component of the beam reflected off the facet is needed, because its arcsine is
    // the vertical angle. Should rounding push the argument past 1, asin yields NaN, which fails
    // the tolerance test in GetLeftSource.
    const float tmp = Dot(nb, rrnr);
    return std::asin(nb.z() - 2.0f * rrnr.z() * tmp) / radian_coeff;
}

float ElevationOfIndex(float offset, int index, float k) {
    return static_cast<float>(static_cast<double>(offset) +
                              static_cast<double>(index - kCentreElevationIndex) * 0.01 *
                                  static_cast<double>(k));
}

// Elevation reached by the left galvanometer at drive value v.
float DriveToElevation(const VelkaCheckParameter& c, int v) {
    // The drive value is first turned into a fractional elevation index, then measured from the
    // centre. With b_left 2500, a_left 1 and k 1, drive value 100 gives 1 degree. GetLeftSource
    // inverts this relation, so the two must change together.
    const float inner =
        (c.b_left + c.a_left * static_cast<float>(v)) - static_cast<float>(kCentreElevationIndex);
    return static_cast<float>(static_cast<double>(c.k) * static_cast<double>(inner) * 0.01);
}

// One step is pi/32, so the sine completes a turn after 64 entries, matching the distance % 64
// lookup in WindowDistance. Entry 16, for example, lies a quarter turn past the offset.
void FillCorrection(std::array<float, detail::kCorrectionSize>& table, const VelkaDistanceParameter& d) {
    for (std::size_t j = 0; j < table.size(); ++j) {
        const double phase = static_cast<double>(d.offset) + static_cast<double>(j) * 0.03125 * kPi;
        table[j] = static_cast<float>(static_cast<double>(d.coeff) * std::sin(phase));
    }
}

// Packs the facet number and both window flags into one byte, so decoding needs a single lookup
// per group. The azimuth must already be reduced by NormalizeAzimuth. Window bounds are inclusive,
// and one azimuth may set both flags.
uint8_t AzimuthInfo(const VelkaDeviceParameter& p, float facet_azimuth, uint32_t mirror_idx) {
    uint8_t info = static_cast<uint8_t>(mirror_idx & detail::kFacetMask);
    if (p.zero_range_left.min <= facet_azimuth && facet_azimuth <= p.zero_range_left.max) {
        info |= detail::kInLeftWindow;
    }
    if (p.zero_range_right.min <= facet_azimuth && facet_azimuth <= p.zero_range_right.max) {
        info |= detail::kInRightWindow;
    }
    return info;
}

}  // namespace

// Folds an azimuth into the local range of one facet, counting the facets passed: 100 degrees with
// index 0 becomes 28 with index 1. Exactly 36 stays on its facet. Values are only ever lowered, so
// an input below -36 is left as it is.
void NormalizeAzimuth(float& azimuth, uint32_t& mirror_idx) {
    for (int steps = 0; azimuth > kHalfFacet && steps < kMaxFacetSteps; ++steps) {
        azimuth -= kFacetSpan;
        mirror_idx++;
    }
    // Five facets complete the turn: 330 degrees ends at -30 with index 5, which is facet 0 again.
    if (mirror_idx > 4) mirror_idx = 0;
}

// Takes degrees and builds a rotation that, applied to a column vector, turns about z first, then
// y, then x. Zero angles give the identity; z = 90 alone carries the y axis onto the x axis.
void CalculateMatrix(float x, float y, float z, Eigen::Matrix3f& matrix) {
    const float rx = x * radian_coeff;
    const float ry = y * radian_coeff;
    const float rz = z * radian_coeff;
    const float cx = CosF(rx), sx = SinF(rx);
    const float cy = CosF(ry), sy = SinF(ry);
    const float cz = CosF(rz), sz = SinF(rz);
    matrix(0, 0) = cy * cz;
    matrix(0, 1) = cy * sz;
    matrix(0, 2) = -sy;
    matrix(1, 0) = sx * sy * cz - cx * sz;
    matrix(1, 1) = sx * sy * sz + cx * cz;
    matrix(1, 2) = sx * cy;
    matrix(2, 0) = cx * sy * cz + sx * sz;
    matrix(2, 1) = cx * sy * sz - sx * cz;
    matrix(2, 2) = cx * cy;
}

// Unit vector with alpha as the angle above the xy plane and theta as the turn within it; both
// zero give (1, 0, 0). The cosines are multiplied in double and rounded once, whereas CalculateNb
// rounds them first, so sharing one helper would change result bits.
Eigen::Vector3f BeamDirection(float alpha, float theta) {
    const double a = static_cast<double>(alpha * radian_coeff);
    const double t = static_cast<double>(theta * radian_coeff);
    return Eigen::Vector3f(static_cast<float>(std::cos(a) * std::cos(t)),
                           static_cast<float>(std::cos(a) * std::sin(t)), static_cast<float>(std::sin(a)));
}

Eigen::Vector3f CalculateRrNr(float azimuth, float radian_coeff, uint32_t mirror_idx, float* alpha,
                              float* theta, const Eigen::Matrix3f& matrix_rr) {
    const uint32_t index = FacetArrayIndex(mirror_idx);
    // The facet normal turns against the azimuth: at azimuth 0 with an alpha of 1 it stands at 35
    // degrees. The sum is formed in single precision and widened only for the trigonometry.
    const double angle_r = static_cast<double>(((kHalfFacet - azimuth) - alpha[index]) * radian_coeff);
    const double theta_r = static_cast<double>(theta[index] * radian_coeff);
    const Eigen::Vector3f nr(static_cast<float>(std::cos(angle_r) * std::cos(theta_r)),
                             static_cast<float>(std::sin(angle_r) * std::cos(theta_r)),
                             static_cast<float>(std::sin(theta_r)));
    return MatVec(matrix_rr, nr);
}

// Builds the galvanometer mirror's normal from its tilt and mounting angle, rotates it by
// matrix_rg and reflects the fixed beam na off it. The result is the beam that then meets the
// rotating facet, whose reflection is computed during decoding.
Eigen::Vector3f CalculateNb(float elevation, float radian_coeff, float coeff, float angle,
                            const Eigen::Matrix3f& matrix_rg, const Eigen::Vector3f& na) {
    const float e = elevation * radian_coeff * coeff;
    const float a = angle * radian_coeff;
    const float ce = CosF(e), se = SinF(e);
    const float ca = CosF(a), sa = SinF(a);
    const Eigen::Vector3f ng(ce * ca, ce * sa, se);
    const Eigen::Vector3f rgng = MatVec(matrix_rg, ng);
    return detail::Reflect(na, rgng);
}

namespace detail {

std::shared_ptr<const DerivedState> DeriveState(const VelkaDeviceParameter& p) {
    const VelkaCheckParameter& c = p.check_param;
    auto state = std::make_shared<DerivedState>();
    // These inputs are the cache key. Any further parameter read in this function must also be
    // added to DerivationInputs::Of, or a changed calibration would keep finding the old state.
    state->inputs = DerivationInputs::Of(p);
    state->right_na = BeamDirection(c.alpha_right, c.theta_right);
    CalculateMatrix(c.roll_right, c.pitch_right, c.yaw_right, state->matrix_right_rg);
    state->left_na = BeamDirection(c.alpha_left, c.theta_left);
    CalculateMatrix(c.roll_left, c.pitch_left, c.yaw_left, state->matrix_left_rg);
    CalculateMatrix(c.rotator_roll, c.rotator_pitch, c.rotator_yaw, state->matrix_rr);

    state->azimuth_info.assign(kAzimuthCodes, 0);
    for (std::size_t a = 0; a < kAzimuthCodes; ++a) {
        // InitDeviceParams forms the azimuth with the same expression, so the facet stored here
        // and the normal in RrNr belong together for every code.
        float azimuth = c.azimuth + static_cast<float>(a) * azimuth_precision;
        uint32_t mirror_idx = 0;
        NormalizeAzimuth(azimuth, mirror_idx);
        state->azimuth_info[a] = AzimuthInfo(p, azimuth, mirror_idx);
    }

    FillCorrection(state->correct_left, p.distance_left);
    FillCorrection(state->correct_right, p.distance_right);
    return state;
}

}  // namespace detail

bool InitDeviceParams(VelkaDeviceParameter* dev_params) {
    if (dev_params == nullptr) return false;
    VelkaDeviceParameter& p = *dev_params;
    VelkaCheckParameter& c = p.check_param;

    // The windows must be copied before the lookup, since they are part of its key and DeriveState
    // reads them to fill azimuth_info.
    p.zero_range_left = {c.zero_range_left_min, c.zero_range_left_max};
    p.zero_range_right = {c.zero_range_right_min, c.zero_range_right_max};
    const auto state = detail::LookupDerivedState(dev_params);

    const float left_angle = c.galvano_mirror_left_theta - kGalvanometerAxisOffset;
    const float right_angle = c.galvano_mirror_right_theta - kGalvanometerAxisOffset;

    for (int i = 0; i < static_cast<int>(detail::kElevationIndices); ++i) {
        const float elevation_left = ElevationOfIndex(c.left_elevation, i, c.k);
        p.param_table_left.Nb[i] = CalculateNb(elevation_left, radian_coeff, 1.0f, left_angle,
                                               state->matrix_left_rg, state->left_na);
        const float elevation_right = ElevationOfIndex(c.right_elevation, i, c.k);
        p.param_table_right.Nb[i] = CalculateNb(elevation_right, radian_coeff, 1.0f, right_angle,
                                                state->matrix_right_rg, state->right_na);
    }

    for (std::size_t a = 0; a < detail::kAzimuthCodes; ++a) {
        float azimuth = c.azimuth + static_cast<float>(a) * azimuth_precision;
        uint32_t mirror_idx = 0;
        NormalizeAzimuth(azimuth, mirror_idx);
        const Eigen::Vector3f rrnr = CalculateRrNr(azimuth, radian_coeff, mirror_idx, c.rotator_mirror_alpha,
                                                   c.rotator_mirror_theta, state->matrix_rr);
        // Both channels use the same facet normals, so one calculation serves both tables.
        p.param_table_left.RrNr[a] = rrnr;
        p.param_table_right.RrNr[a] = rrnr;
    }

    // The vertical range is taken at one reference pose, facet 0 at local azimuth 0. GetLeftSource
    // uses the same pose, which keeps its angles comparable with this range.
    const Eigen::Vector3f rrnr = CalculateRrNr(0.0f, radian_coeff, 0, c.rotator_mirror_alpha,
                                               c.rotator_mirror_theta, state->matrix_rr);
    const Eigen::Vector3f nb_max = CalculateNb(DriveToElevation(c, kGalvanometerTravel), radian_coeff, 1.0f,
                                               left_angle, state->matrix_left_rg, state->left_na);
    const Eigen::Vector3f nb_min = CalculateNb(DriveToElevation(c, -kGalvanometerTravel), radian_coeff, 1.0f,
                                               left_angle, state->matrix_left_rg, state->left_na);
    p.zero_range_view.max = OutgoingVerticalAngle(nb_max, rrnr);
    p.zero_range_view.min = OutgoingVerticalAngle(nb_min, rrnr);
    return true;
}

bool GetLeftSource(float data, int32_t& left_source, bool /*is_max*/, VelkaDeviceParameter* dev_params) {
    if (dev_params == nullptr) return false;
    VelkaCheckParameter& c = dev_params->check_param;
    // Both values are divisors in the inversion below.
    if (c.k == 0.0f || c.a_left == 0.0f) return false;

    const auto state = detail::LookupDerivedState(dev_params);
    const float left_angle = c.galvano_mirror_left_theta - kGalvanometerAxisOffset;
    const Eigen::Vector3f rrnr = CalculateRrNr(0.0f, radian_coeff, 0, c.rotator_mirror_alpha,
                                               c.rotator_mirror_theta, state->matrix_rr);

    // Searches galvanometer elevations from -30 to 29.99 degrees in steps of 0.01 and takes the
    // first match, so the lowest elevation wins if several fit.
    for (int i = 0; i < 6000; ++i) {
        const float elevation = static_cast<float>(0.01 * i - 30.0);
        const Eigen::Vector3f nb =
            CalculateNb(elevation, radian_coeff, 1.0f, left_angle, state->matrix_left_rg, state->left_na);
        const float vertical = OutgoingVerticalAngle(nb, rrnr);
        if (std::fabs(vertical - data) < 0.01) {
            // Inverts DriveToElevation: with k 1, an elevation of 1 degree gives index 2600, and
            // b_left 2500 with a_left 1 then gives drive value 100.
            const float index = static_cast<float>(2500.0 + 100.0 * static_cast<double>(elevation) /
                                                                static_cast<double>(c.k));
            const float source = (index - c.b_left) / c.a_left;
            // A drive value outside int32 has no meaning for the galvanometer; refuse it rather than
            // let the conversion overflow.
            if (!(std::fabs(source) < 2147483648.0f)) return false;
            // The negated test above also turns away NaN. The cast drops the fraction towards
            // zero, so 99.7 becomes 99.
            left_source = static_cast<int32_t>(source);
            return true;
        }
    }
    return false;
}

}  // namespace tovan::lidar::processing
