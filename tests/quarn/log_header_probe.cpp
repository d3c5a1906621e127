// An application that includes the installed logging header itself and logs through the library's
// logger, besides making the library write one error line.
#include <memory>

#include <quarn/logging/Logging.h>
#include <rangix/config/ParameterFiles.h>

int main() {
    quarn::logging::GetLogger("Rangix")->warn("from the application");
    std::shared_ptr<tovan::lidar::VelkaDeviceParameter> param;
    return tovan::lidar::config::Deserialize(param, "probe-missing-LidarParameter.xml") ? 1 : 0;
}
