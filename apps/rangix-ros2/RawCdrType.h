#pragma once

#include <string>

struct ddsi_sertype;
struct ddsi_serdata;

namespace rangix_ros2 {

/// A DDS type whose samples are already CDR-encoded: the library's encoders make the bytes (encapsulation
/// header included) and the DDS sends them as they are, so a message is encoded once and never again by
/// the DDS. Only for writing: a reader of this type is never created.
///
/// The returned sertype is handed to dds_create_topic_sertype, which takes it over.
ddsi_sertype* NewRawCdrType(const std::string& dds_type_name);

/// A sample of a raw-CDR type holding `cdr` (taken over, not copied), with one reference for
/// dds_writecdr to consume.
ddsi_serdata* NewRawCdrSample(const ddsi_sertype* type, std::string cdr);

}  // namespace rangix_ros2
