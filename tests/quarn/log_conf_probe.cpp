// Makes libRangix write one error line through its module logger, then exits.
#include <memory>

#include <rangix/config/ParameterFiles.h>

int main() {
    std::shared_ptr<tovan::lidar::VelkaDeviceParameter> param;
    return tovan::lidar::config::Deserialize(param, "probe-missing-LidarParameter.xml") ? 1 : 0;
}
