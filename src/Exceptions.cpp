/*
 * Stores error text for three separate exception families, file, network and device, where each
 * base holds the message and its derived types only pass theirs up.
 */
#include "Exceptions.h"

namespace tovan::lidar {

IOIssue::IOIssue(const std::string& msg) : m_msg(msg) {}
IOIssue::~IOIssue() = default;
// The pointer leads into m_msg, so it is valid only while this exception object lives.
const char* IOIssue::what() const noexcept { return m_msg.c_str(); }

BadFile::BadFile(const std::string& msg) : IOIssue(msg) {}
NonexistentFile::NonexistentFile(const std::string& msg) : IOIssue(msg) {}
UnsupportedFile::UnsupportedFile(const std::string& msg) : IOIssue(msg) {}

NetworkIssue::NetworkIssue(const std::string& msg) : m_msg(msg) {}
NetworkIssue::~NetworkIssue() = default;
const char* NetworkIssue::what() const noexcept { return m_msg.c_str(); }

Timeout::Timeout(const std::string& msg) : NetworkIssue(msg) {}
SendFailure::SendFailure(const std::string& msg) : NetworkIssue(msg) {}
RecvFailure::RecvFailure(const std::string& msg) : NetworkIssue(msg) {}

// Shares only std::exception with the other two bases, so handlers for IOIssue or NetworkIssue do
// not catch it.
DeviceIssue::DeviceIssue(const std::string& msg) : m_msg(msg) {}
DeviceIssue::~DeviceIssue() = default;
const char* DeviceIssue::what() const noexcept { return m_msg.c_str(); }

InvalidParameter::InvalidParameter(const std::string& msg) : DeviceIssue(msg) {}
InvalidOperation::InvalidOperation(const std::string& msg) : DeviceIssue(msg) {}

}  // namespace tovan::lidar
