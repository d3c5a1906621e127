#include "TextFile.h"

#include <cstdio>
#include <fstream>
#include <stdexcept>

namespace cloudconv {

void save_point_cloud_txt(const std::string& filename,
                          const tovan::lidar::PointCloud<tovan::lidar::PointXYZI>& cloud) {
    std::ofstream ofs(filename, std::ios::trunc);
    if (!ofs.is_open()) throw std::runtime_error("failed to open " + filename);
    // Lines are collected in blocks: a stream call per number would dominate the conversion.
    constexpr std::size_t kBlock = std::size_t{1} << 16;
    std::string out;
    char line[256];  // three 47-character extremes of a float in fixed notation, and the intensity
    for (const auto& p : cloud) {
        // Coordinates in fixed notation to a tenth of a millimetre, whatever the range (six significant
        // digits would give half-millimetre steps beyond 100 m); the intensity keeps six digits.
        const int n =
            std::snprintf(line, sizeof line, "%.4f %.4f %.4f %.6g\n", static_cast<double>(p[0]),
                          static_cast<double>(p[1]), static_cast<double>(p[2]), static_cast<double>(p[3]));
        out.append(line, static_cast<std::size_t>(n));
        if (out.size() >= kBlock) {
            ofs << out;
            out.clear();
        }
    }
    ofs << out;
    ofs.close();
    if (ofs.fail()) throw std::runtime_error("error occurred while writing " + filename);
}

}  // namespace cloudconv
