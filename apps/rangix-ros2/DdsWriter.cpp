/*
 * Publishes to ROS 2 through the DDS C API, giving topics, types and QoS the names and settings
 * ROS 2 expects. A participant comes first; each writer class then creates a topic and a writer on
 * it. They differ in the topic's type: one passes encoded bytes through, the other has the DDS
 * encode from a descriptor. A failed creation throws, a failed write returns an error text. The
 * participant must outlive its writers, since deleting it deletes the entities under it.
 */
#include "DdsWriter.h"

#include <cstdlib>
#include <stdexcept>
#include <utility>

#include <dds/ddsi/ddsi_serdata.h>
#include <dds/ddsi/ddsi_sertype.h>

#include "RawCdrType.h"
#include "TypeHash.h"

namespace rangix_ros2 {
namespace {

/// ROS 2 domains run 0 to 232 on Linux: higher ids push the participants' ports past 65535.
constexpr unsigned long kHighestDomain = 232;

// A failed create call returns its error code in place of the handle, so a negative handle can be
// passed as `rc`.
std::string Failure(const std::string& what, dds_return_t rc) { return what + ": " + dds_strretcode(rc); }

// Frees the QoS when a constructor throws as well. The DDS copies the settings into the entity, so
// they need not outlive the create call.
struct QosHolder {
    dds_qos_t* qos = dds_create_qos();
    ~QosHolder() { dds_delete_qos(qos); }
};

/// The QoS of a topic and its writer as ROS 2 sets them; the writer's also carries the type hash.
void SetTopicQos(dds_qos_t* q, TopicQos qos) {
    // The second is the longest a reliable write may block before it fails.
    dds_qset_reliability(q, qos.reliable ? DDS_RELIABILITY_RELIABLE : DDS_RELIABILITY_BEST_EFFORT,
                         DDS_SECS(1));
    dds_qset_history(q, DDS_HISTORY_KEEP_LAST, qos.depth);
    dds_qset_durability(q, DDS_DURABILITY_VOLATILE);
    // ROS 2 keeps to plain XCDR1.
    const dds_data_representation_id_t xcdr1 = DDS_DATA_REPRESENTATION_XCDR1;
    dds_qset_data_representation(q, 1, &xcdr1);
}

void SetTypeHash(dds_qos_t* q, const std::string& ros_type) {
    const std::string hash = Ros2TypeHash(ros_type);
    // A type with no hash still gets its writer, just without user data.
    if (hash.empty()) return;
    const std::string user_data = "typehash=" + hash + ";";
    dds_qset_userdata(q, user_data.data(), user_data.size());
}

dds_entity_t CreateWriter(const DdsParticipant& participant, dds_entity_t topic, const std::string& ros_topic,
                          const std::string& ros_type, TopicQos qos) {
    QosHolder q;
    SetTopicQos(q.qos, qos);
    SetTypeHash(q.qos, ros_type);
    const dds_entity_t writer = dds_create_writer(participant.Handle(), topic, q.qos, nullptr);
    if (writer < 0) {
        // The calling constructor is about to be left by an exception, so its destructor will not
        // run and the topic has to be deleted here.
        dds_delete(topic);
        throw std::runtime_error(Failure("cannot create a writer on " + ros_topic, writer));
    }
    return writer;
}

}  // namespace

bool DomainFromEnvironment(uint32_t& domain, std::string& error) {
    const char* text = std::getenv("ROS_DOMAIN_ID");
    domain = 0;
    // Set but empty counts as unset: domain 0.
    if (!text || !*text) return true;
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    // strtoul accepts a minus sign, so "-0" would pass as 0 without the look at the first
    // character. "12a" stops at the 'a' and is refused, and a number too large for the type comes
    // back as the largest value and fails the limit.
    if (*end != '\0' || text[0] == '-' || value > kHighestDomain) {
        error = std::string("ROS_DOMAIN_ID=") + text + ": not a domain id from 0 to 232";
        return false;
    }
    domain = static_cast<uint32_t>(value);
    return true;
}

std::string DdsTopicName(const std::string& ros_topic) {
    // Drops every leading slash, so "/velka/points" and "velka/points" name the same topic.
    const std::size_t start = ros_topic.find_first_not_of('/');
    return "rt/" + (start == std::string::npos ? std::string() : ros_topic.substr(start));
}

std::string DdsTypeName(const std::string& ros_type) {
    // "pkg/msg/Type" -> "pkg::msg::dds_::Type_"
    const std::size_t last = ros_type.rfind('/');
    // Expects a '/' in the name: without one, both substr calls take the whole text.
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
                               const std::string& ros_type, TopicQos qos)
    : m_ros_topic(ros_topic) {
    QosHolder q;
    SetTopicQos(q.qos, qos);
    ddsi_sertype* type = NewRawCdrType(DdsTypeName(ros_type));
    // On success the DDS takes over the reference to the type and may point `type` at an equal one
    // it already holds. That is why it is freed here on failure alone, and why m_type is set after
    // the call.
    m_topic = dds_create_topic_sertype(participant.Handle(), DdsTopicName(ros_topic).c_str(), &type, q.qos,
                                       nullptr, nullptr);
    if (m_topic < 0) {
        ddsi_sertype_free(type);
        throw std::runtime_error(Failure("cannot create topic " + ros_topic, m_topic));
    }
    // Borrowed: the topic keeps the type alive, so m_type is valid as long as m_topic.
    m_type = type;
    m_writer = CreateWriter(participant, m_topic, ros_topic, ros_type, qos);
}

RawTopicWriter::~RawTopicWriter() {
    // The writer uses the topic, so it goes first.
    dds_delete(m_writer);
    dds_delete(m_topic);
}

bool RawTopicWriter::Write(std::string cdr, std::string& error) {
    // The sample is built on the type object the topic really uses, not on a new one of the same
    // name.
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
    // The result is dropped, so the caller is not told whether the time ran out.
    dds_wait_for_acks(m_writer, DDS_MSECS(timeout_ms));
}

void TypedTopicWriter::WaitForAcknowledgements(int timeout_ms) {
    dds_wait_for_acks(m_writer, DDS_MSECS(timeout_ms));
}

uint32_t RawTopicWriter::MatchedSubscriptions() const {
    dds_publication_matched_status_t status{};
    // A failed query reads as no subscriptions. The current count falls again when a reader
    // leaves, unlike the total the status also holds.
    if (dds_get_publication_matched_status(m_writer, &status) < 0) return 0;
    return status.current_count;
}

TypedTopicWriter::TypedTopicWriter(const DdsParticipant& participant, const std::string& ros_topic,
                                   const std::string& ros_type, const dds_topic_descriptor_t* descriptor,
                                   TopicQos qos)
    : m_ros_topic(ros_topic) {
    QosHolder q;
    SetTopicQos(q.qos, qos);
    // The DDS builds the type from the descriptor itself, so a failure leaves no type object to
    // free here.
    m_topic =
        dds_create_topic(participant.Handle(), descriptor, DdsTopicName(ros_topic).c_str(), q.qos, nullptr);
    if (m_topic < 0) throw std::runtime_error(Failure("cannot create topic " + ros_topic, m_topic));
    m_writer = CreateWriter(participant, m_topic, ros_topic, ros_type, qos);
}

TypedTopicWriter::~TypedTopicWriter() {
    dds_delete(m_writer);
    dds_delete(m_topic);
}

bool TypedTopicWriter::Write(const void* sample, std::string& error) {
    // The void pointer is not checked: `sample` must be laid out as the type of the constructor's
    // descriptor. It stays the caller's, as the DDS encodes it before returning.
    const dds_return_t rc = dds_write(m_writer, sample);
    if (rc < 0) {
        error = Failure("cannot publish on " + m_ros_topic, rc);
        return false;
    }
    return true;
}

}  // namespace rangix_ros2
