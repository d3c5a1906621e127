#pragma once

#include <cstdint>
#include <string>
#include <vector>

/// What the programs that serve devices (rangix-view, rangix-ros2) share of their command lines: the live
/// scanners and the files to play.
namespace rangix_apps {

/// A live scanner: its address and UDP port, and the host's data port it streams to.
struct ScannerAddress {
    std::string ip;
    uint16_t port = 0;
    uint16_t local_port = 0;
};

/// "ADDR:PORT" or "ADDR:PORT@LOCAL_PORT"; false with `error` set when the text is neither.
bool ParseScannerAddress(const std::string& text, uint16_t default_local_port, ScannerAddress& out,
                         std::string& error);

/// Every --scanner text in order, local data ports 2368, 2369, ... where none is given. False with `error`
/// naming the first that cannot be read.
bool ParseScannerAddresses(const std::vector<std::string>& texts, std::vector<ScannerAddress>& out,
                           std::string& error);

/// The files to play: each path as given, a folder replaced by the .vk, .pcap, .pcapng, .bin and .pcd files
/// in it and its sub-folders, in path order.
std::vector<std::string> ExpandPlayPaths(const std::vector<std::string>& paths);

/// Recordings and captures are decoded with the calibration; .bin and PCD frames are points already.
bool NeedsCalibration(const std::string& file);

/// Whether `files` can be played with the calibration in `config_dir`: true, with `calibrated` telling
/// whether it is there, when it is or no file needs it; false, with `error` naming the missing file, when a
/// recording or capture needs it and it is missing.
bool CheckPlaybackCalibration(const std::vector<std::string>& files, const std::string& config_dir,
                              bool& calibrated, std::string& error);

}  // namespace rangix_apps
