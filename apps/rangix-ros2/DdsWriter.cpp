#include "DdsWriter.h"

#include <cstdlib>
#include <stdexcept>
#include <utility>

#include <dds/ddsi/ddsi_serdata.h>
#include <dds/ddsi/ddsi_sertype.h>

#include "RawCdrType.h"

namespace rangix_ros2 {
namespace {

/// ROS 2 domains run 0 to 232 on Linux: higher ids push the participants' ports past 65535.
constexpr unsigned long kHighestDomain = 232;

std::string Failure(const std::string& what, dds_return_t rc) { return what + ": " + dds_strretcode(rc); }

/// Entities are deleted with their children; a failed creation leaves nothing behind.
struct QosHolder {
    dds_qos_t* qos = dds_create_qos();
    ~QosHolder() { dds_delete_qos(qos); }
};

}  // namespace

bool DomainFromEnvironment(uint32_t& domain, std::string& error) {
    const char* text = std::getenv("ROS_DOMAIN_ID");
    domain = 0;
    if (!text || !*text) return true;
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (*end != '\0' || text[0] == '-' || value > kHighestDomain) {
        error = std::string("ROS_DOMAIN_ID=") + text + ": not a domain id from 0 to 232";
        return false;
    }
    domain = static_cast<uint32_t>(value);
    return true;
}

std::string DdsTopicName(const std::string& ros_topic) {
    const std::size_t start = ros_topic.find_first_not_of('/');
    return "rt/" + (start == std::string::npos ? std::string() : ros_topic.substr(start));
}

std::string DdsTypeName(const std::string& ros_type) {
    // "pkg/msg/Type" -> "pkg::msg::dds_::Type_"
    const std::size_t last = ros_type.rfind('/');
    std::string scope = ros_type.substr(0, last);
    std::string name;
    for (char c : scope) {
        if (c == '/')
            name += "::";
        else
            name += c;
    }
    return name + "::dds_::" + ros_type.substr(last + 1) + "_";
}

DdsParticipant::DdsParticipant(uint32_t domain) {
    m_participant = dds_create_participant(domain, nullptr, nullptr);
    if (m_participant < 0)
        throw std::runtime_error(Failure("cannot join DDS domain " + std::to_string(domain), m_participant));
}

DdsParticipant::~DdsParticipant() { dds_delete(m_participant); }

RawTopicWriter::RawTopicWriter(const DdsParticipant& participant, const std::string& ros_topic,
                               const std::string& ros_type, const std::string& type_hash, TopicQos qos)
    : m_ros_topic(ros_topic) {
    QosHolder q;
    if (qos.reliable) {
        dds_qset_reliability(q.qos, DDS_RELIABILITY_RELIABLE, DDS_SECS(1));
        dds_qset_history(q.qos, DDS_HISTORY_KEEP_LAST, 10);
    } else {
        dds_qset_reliability(q.qos, DDS_RELIABILITY_BEST_EFFORT, 0);
        dds_qset_history(q.qos, DDS_HISTORY_KEEP_LAST, 5);
    }
    dds_qset_durability(q.qos, DDS_DURABILITY_VOLATILE);
    // ROS 2 keeps its own data representation: plain XCDR1.
    const dds_data_representation_id_t xcdr1 = DDS_DATA_REPRESENTATION_XCDR1;
    dds_qset_data_representation(q.qos, 1, &xcdr1);

    ddsi_sertype* type = NewRawCdrType(DdsTypeName(ros_type));
    m_topic = dds_create_topic_sertype(participant.Handle(), DdsTopicName(ros_topic).c_str(), &type, q.qos,
                                       nullptr, nullptr);
    if (m_topic < 0) {
        ddsi_sertype_free(type);
        throw std::runtime_error(Failure("cannot create topic " + ros_topic, m_topic));
    }
    m_type = type;
    if (!type_hash.empty()) {
        const std::string user_data = "typehash=" + type_hash + ";";
        dds_qset_userdata(q.qos, user_data.data(), user_data.size());
    }
    m_writer = dds_create_writer(participant.Handle(), m_topic, q.qos, nullptr);
    if (m_writer < 0) {
        dds_delete(m_topic);
        throw std::runtime_error(Failure("cannot create a writer on " + ros_topic, m_writer));
    }
}

RawTopicWriter::~RawTopicWriter() {
    dds_delete(m_writer);
    dds_delete(m_topic);
}

bool RawTopicWriter::Write(std::string cdr, std::string& error) {
    ddsi_serdata* sample = NewRawCdrSample(m_type, std::move(cdr));
    if (!sample) {
        error = "out of memory";
        return false;
    }
    const dds_return_t rc = dds_writecdr(m_writer, sample);  // consumes the sample's reference
    if (rc < 0) {
        error = Failure("cannot publish on " + m_ros_topic, rc);
        return false;
    }
    return true;
}

void RawTopicWriter::WaitForAcknowledgements(int timeout_ms) {
    dds_wait_for_acks(m_writer, DDS_MSECS(timeout_ms));
}

uint32_t RawTopicWriter::MatchedSubscriptions() const {
    dds_publication_matched_status_t status{};
    if (dds_get_publication_matched_status(m_writer, &status) < 0) return 0;
    return status.current_count;
}

}  // namespace rangix_ros2
