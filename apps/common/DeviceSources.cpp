/*
 * Reads the texts of --scanner and --play into scanner addresses and a flat list of files, and
 * tells whether the calibration those files need is present. Parsing stops at the first wrong text
 * and quotes it in the error. The file system is queried through error codes rather than
 * exceptions. Which files can be played and which need calibration rest on the same two library
 * checks, so the two answers stay in step.
 */
#include "DeviceSources.h"

#include <algorithm>
#include <filesystem>
#include <limits>

#include <rangix/config/ParameterFiles.h>
#include <rangix/devices/LiveScanner.h>
#include <rangix/io/CaptureFile.h>
#include <rangix/io/SourceFile.h>

namespace rangix_apps {
namespace fs = std::filesystem;
namespace {

bool ParsePort(const std::string& text, uint16_t& port) {
    // The digit check refuses the signs and spaces stoul would accept, and five digits cannot
    // overflow it: "+80" fails here, while "99999" is converted and fails the range check below.
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const unsigned long value = std::stoul(text);
    if (value == 0 || value > std::numeric_limits<uint16_t>::max()) return false;
    port = static_cast<uint16_t>(value);
    return true;
}

bool IsPlayable(const fs::path& file) {
    const auto ext = file.extension();
    return tovan::lidar::IsSourceFile(file.string()) || ext == ".bin" || ext == ".pcd" ||
           tovan::lidar::IsCaptureFile(file.string());
}

}  // namespace

bool ParseScannerAddress(const std::string& text, uint16_t default_local_port, ScannerAddress& out,
                         std::string& error) {
    std::string rest = text;
    out.local_port = default_local_port;
    const auto at = rest.find('@');
    if (at != std::string::npos) {
        if (!ParsePort(rest.substr(at + 1), out.local_port)) {
            error = "--scanner " + text + ": the local port after '@' must be 1 to 65535";
            return false;
        }
        rest.resize(at);
    }
    // Split at the last colon, so the address may hold colons itself: "::1:2368" gives "::1" and
    // port 2368.
    const auto colon = rest.rfind(':');
    if (colon == std::string::npos || colon == 0) {
        error = "--scanner " + text + ": expected ADDR:PORT[@LOCAL_PORT]";
        return false;
    }
    out.ip = rest.substr(0, colon);
    if (!ParsePort(rest.substr(colon + 1), out.port)) {
        error = "--scanner " + text + ": the port must be 1 to 65535";
        return false;
    }
    return true;
}

bool ParseScannerAddresses(const std::vector<std::string>& texts, std::vector<ScannerAddress>& out,
                           std::string& error) {
    // Addresses read before a wrong text stay in `out` when this returns false.
    for (std::size_t i = 0; i < texts.size(); ++i) {
        ScannerAddress address;
        // The default follows the position in the list, not the number of defaults used: after a
        // first scanner with @5000, the second still gets 2369.
        const auto local = static_cast<uint16_t>(tovan::lidar::VELKA_UDP_DATA_PORT + i);
        if (!ParseScannerAddress(texts[i], local, address, error)) return false;
        out.push_back(address);
    }
    return true;
}

std::vector<std::string> ExpandPlayPaths(const std::vector<std::string>& paths) {
    std::vector<std::string> files;
    for (const auto& path : paths) {
        std::error_code ec;
        // Whatever is not a folder is kept as given, even a missing path or another extension; the
        // filter applies to folder contents.
        if (!fs::is_directory(path, ec)) {
            files.push_back(path);
            continue;
        }
        std::vector<std::string> folder;
        // An error during the walk ends it, and the files found until then are kept.
        for (fs::recursive_directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code type_ec;
            if (it->is_regular_file(type_ec) && IsPlayable(it->path())) folder.push_back(it->path().string());
        }
        // Directory order is unspecified, so each folder is sorted on its own, between its
        // neighbours on the command line. The order is that of text: "10.bin" comes before
        // "9.bin".
        std::sort(folder.begin(), folder.end());
        files.insert(files.end(), folder.begin(), folder.end());
    }
    return files;
}

bool NeedsCalibration(const std::string& file) {
    return tovan::lidar::IsSourceFile(file) || tovan::lidar::IsCaptureFile(file);
}

bool CheckPlaybackCalibration(const std::vector<std::string>& files, const std::string& config_dir,
                              bool& calibrated, std::string& error) {
    const fs::path check_file = fs::path(config_dir) / tovan::lidar::LIDAR_CHECK_FILE;
    std::error_code ec;
    calibrated = fs::exists(check_file, ec);
    // An empty list counts as needing no calibration.
    if (calibrated || std::none_of(files.begin(), files.end(), NeedsCalibration)) return true;
    error = "--play: recordings (.vk) and captures (.pcap, .pcapng) are decoded with " + check_file.string() +
            ", which does not exist";
    return false;
}

}  // namespace rangix_apps
