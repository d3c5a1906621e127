/*
 * Brings one live scanner up in a fixed order (construct, prepare, Init, Start) and hands it over
 * once it runs; a failure to construct or to start returns null with a message opening with the
 * same description of the scanner.
 */
#include "LiveScanners.h"

#include <exception>

namespace rangix_apps {

std::unique_ptr<tovan::lidar::Rangix> StartScanner(const ScannerAddress& address,
                                                   const std::function<void(tovan::lidar::Rangix&)>& prepare,
                                                   const std::string& config_dir, std::string& error) {
    const std::string what = "scanner " + address.ip + ":" + std::to_string(address.port) + " (local port " +
                             std::to_string(address.local_port) + ")";
    std::unique_ptr<tovan::lidar::Rangix> scanner;
    // Construction fails by throwing, Init and Start by returning false. An exception from
    // `prepare` is not caught here and reaches the caller.
    try {
        scanner = std::make_unique<tovan::lidar::Rangix>(address.ip, address.port, address.local_port);
    } catch (const std::exception& e) {
        error = what + ": " + e.what();
        return nullptr;
    }
    prepare(*scanner);
    if (!scanner->Init() || !scanner->Start()) {
        scanner->Stop();  // whatever Init or Start had begun
        error = what +
                ": could not be initialised and started (see the log above; the calibration is read from " +
                config_dir + ")";
        return nullptr;
    }
    return scanner;
}

}  // namespace rangix_apps
