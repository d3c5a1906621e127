#pragma once

#include <functional>
#include <memory>
#include <string>

#include <rangix/devices/LiveScanner.h>

#include "DeviceSources.h"

namespace rangix_apps {

/// Makes the live scanner at `address`, lets `prepare` register its callbacks (and set anything else that
/// must come before Init), then initialises and starts it. Null, with `error` saying which scanner and why,
/// when it cannot be made or started; `config_dir` is the calibration's folder, as the message names it.
std::unique_ptr<tovan::lidar::Rangix> StartScanner(const ScannerAddress& address,
                                                   const std::function<void(tovan::lidar::Rangix&)>& prepare,
                                                   const std::string& config_dir, std::string& error);

}  // namespace rangix_apps
