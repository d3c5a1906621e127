// rangix.ros2.Publisher: point clouds from numpy arrays on a ROS 2 topic, through the same DDS code as
// rangix-ros2.
#include <memory>
#include <stdexcept>
#include <string>

#include <DdsWriter.h>
#include <Options.h>
#include <PointCloudPublisher.h>

#include "Bindings.h"
#include "PointArrays.h"

namespace rangix::python {
namespace {

using namespace pybind11::literals;
using tovan::lidar::PointCloud;
using tovan::lidar::PointXYZI;

/// One participant a publisher: a script rarely holds more than one or two.
class PyRos2Publisher {
  public:
    // Both checks run before any DDS object exists, so a bad topic or domain raises ValueError
    // with nothing to undo. If the publisher's construction throws, the participant already made
    // is destroyed with the members.
    PyRos2Publisher(const std::string& topic, const std::string& frame_id, bool reliable) {
        if (!rangix_ros2::IsRosTopicName(topic))
            throw py::value_error("topic " + topic + " is not an absolute ROS 2 name such as /velka/points");
        uint32_t domain = 0;
        std::string error;
        if (!rangix_ros2::DomainFromEnvironment(domain, error)) throw py::value_error(error);
        // From here on no Python object is touched, so other Python threads may run while DDS
        // starts up.
        py::gil_scoped_release unlocked;
        // The publisher is built on a reference to the participant, so the participant has to
        // exist first.
        m_participant = std::make_unique<rangix_ros2::DdsParticipant>(domain);
        m_publisher = std::make_unique<rangix_ros2::PointCloudPublisher>(
            *m_participant, topic, frame_id,
            reliable ? rangix_ros2::kReliableQos : rangix_ros2::kSensorDataQos);
    }

    void Publish(const py::array& points, uint64_t stamp_ns) {
        if (!m_publisher) throw py::value_error("the publisher is closed");
        // Declared in this scope so that it outlives the reference below, which may point into it.
        PointCloud<PointXYZI> storage;
        const PointCloud<PointXYZI>& cloud = AsCloud(points, storage);
        std::string error;
        bool published = false;
        {
            // The array is read under the GIL above; only the publishing runs without it. The
            // block ends before the throw, so the GIL is held again by then.
            py::gil_scoped_release unlocked;
            published = m_publisher->Publish(cloud, stamp_ns, error);
        }
        if (!published) throw std::runtime_error(error);
    }

    // After Close this answers 0, whereas Publish raises.
    uint32_t Subscriptions() const { return m_publisher ? m_publisher->MatchedSubscriptions() : 0; }

    // A second call finds both pointers empty and does nothing.
    void Close() {
        py::gil_scoped_release unlocked;
        m_publisher.reset();
        m_participant.reset();
    }

  private:
    // Declared before the publisher because members are destroyed in reverse order: without a
    // Close, the publisher still goes before the participant it refers to.
    std::unique_ptr<rangix_ros2::DdsParticipant> m_participant;
    std::unique_ptr<rangix_ros2::PointCloudPublisher> m_publisher;
};

}  // namespace

void BindRos2Publisher(py::module_& m) {
    py::class_<PyRos2Publisher>(m, "_Ros2Publisher")
        .def(py::init<const std::string&, const std::string&, bool>(), "topic"_a, "frame_id"_a, "reliable"_a)
        .def("publish", &PyRos2Publisher::Publish, "points"_a, "stamp_ns"_a)
        .def("subscriptions", &PyRos2Publisher::Subscriptions)
        .def("close", &PyRos2Publisher::Close);
}

}  // namespace rangix::python
