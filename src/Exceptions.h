#pragma once

#include <exception>
#include <string>

#include "Export.h"

namespace tovan::lidar {

/// Base of file errors.
class RANGIX_API IOIssue : public std::exception {
  public:
    /// An error whose what() is `msg`, the text that was logged with it.
    explicit IOIssue(const std::string& msg);
    ~IOIssue() override;
    /// The error's message.
    const char* what() const noexcept override;

  protected:
    std::string m_msg;  ///< the message what() returns
};

/// A file cannot be opened, is incomplete or corrupt, or holds the wrong data type.
class RANGIX_API BadFile : public IOIssue {
  public:
    /// An error whose what() is `msg`, the text that was logged with it.
    explicit BadFile(const std::string& msg);
};

/// An empty file name.
class RANGIX_API NonexistentFile : public IOIssue {
  public:
    /// An error whose what() is `msg`, the text that was logged with it.
    explicit NonexistentFile(const std::string& msg);
};

/// A file name with the wrong extension.
class RANGIX_API UnsupportedFile : public IOIssue {
  public:
    /// An error whose what() is `msg`, the text that was logged with it.
    explicit UnsupportedFile(const std::string& msg);
};

/// Base of errors of the command exchange with a scanner.
class RANGIX_API NetworkIssue : public std::exception {
  public:
    /// An error whose what() is `msg`, the text that was logged with it.
    explicit NetworkIssue(const std::string& msg);
    ~NetworkIssue() override;
    /// The error's message.
    const char* what() const noexcept override;

  protected:
    std::string m_msg;  ///< the message what() returns
};

/// No answer within the reply time.
class RANGIX_API Timeout : public NetworkIssue {
  public:
    /// An error whose what() is `msg`, the text that was logged with it.
    explicit Timeout(const std::string& msg);
};

/// A command datagram was not sent completely.
class RANGIX_API SendFailure : public NetworkIssue {
  public:
    /// An error whose what() is `msg`, the text that was logged with it.
    explicit SendFailure(const std::string& msg);
};

/// An answer arrived but did not match what was expected.
class RANGIX_API RecvFailure : public NetworkIssue {
  public:
    /// An error whose what() is `msg`, the text that was logged with it.
    explicit RecvFailure(const std::string& msg);
};

/// Base of errors of device operations.
class RANGIX_API DeviceIssue : public std::exception {
  public:
    /// An error whose what() is `msg`, the text that was logged with it.
    explicit DeviceIssue(const std::string& msg);
    ~DeviceIssue() override;
    /// The error's message.
    const char* what() const noexcept override;

  protected:
    std::string m_msg;  ///< the message what() returns
};

/// A setting outside its permitted range.
class RANGIX_API InvalidParameter : public DeviceIssue {
  public:
    /// An error whose what() is `msg`, the text that was logged with it.
    explicit InvalidParameter(const std::string& msg);
};

/// An operation that the device's state does not allow.
class RANGIX_API InvalidOperation : public DeviceIssue {
  public:
    /// An error whose what() is `msg`, the text that was logged with it.
    explicit InvalidOperation(const std::string& msg);
};

}  // namespace tovan::lidar
