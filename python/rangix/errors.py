"""Exceptions raised by rangix.

The library's error families keep their names and their message text; each class also derives from the
built-in exception a Python caller would catch for that kind of failure.

    RangixError
    ├── IOIssue (OSError)                  file errors
    │   ├── BadFile                        cannot be opened, incomplete, corrupt or of the wrong data type
    │   │   └── FileMissing (NonexistentFile, FileNotFoundError)  the file to read does not exist
    │   ├── NonexistentFile                a missing file or an empty file name
    │   └── UnsupportedFile                a file name with the wrong extension
    ├── ParameterFileError (OSError)       a parameter file cannot be read or written
    ├── NetworkIssue (ConnectionError)     the command exchange with a scanner failed
    │   ├── Timeout (TimeoutError)         no answer within the reply time
    │   ├── SendFailure                    a command datagram was not sent completely
    │   └── RecvFailure                    an answer did not match what was expected
    └── DeviceIssue                        a device operation was refused
        ├── InvalidParameter (ValueError)  a setting outside its permitted range
        └── InvalidOperation (RuntimeError) not allowed in the device's state

    RecordingLossWarning (RuntimeWarning)  stop() or stop_saving() ended a recording that lost records
"""

__all__ = [
    "RangixError",
    "IOIssue",
    "BadFile",
    "FileMissing",
    "NonexistentFile",
    "UnsupportedFile",
    "ParameterFileError",
    "NetworkIssue",
    "Timeout",
    "SendFailure",
    "RecvFailure",
    "DeviceIssue",
    "InvalidParameter",
    "InvalidOperation",
    "RecordingLossWarning",
]


class RangixError(Exception):
    """Base of every error raised by rangix."""


class IOIssue(RangixError, OSError):
    """A point-cloud or recording file cannot be used."""


class BadFile(IOIssue):
    """The file cannot be opened, is incomplete or corrupt, or holds the wrong data type."""


class NonexistentFile(IOIssue):
    """The file does not exist, or its name is empty."""


class FileMissing(BadFile, NonexistentFile, FileNotFoundError):
    """The file to read does not exist: caught as a BadFile, a NonexistentFile and a FileNotFoundError."""


class UnsupportedFile(IOIssue):
    """The file name has the wrong extension."""


class ParameterFileError(RangixError, OSError):
    """A parameter file cannot be read or written; the message is the library's reason."""


class NetworkIssue(RangixError, ConnectionError):
    """The command exchange with a scanner failed."""


class Timeout(NetworkIssue, TimeoutError):
    """The scanner did not answer within the reply time."""


class SendFailure(NetworkIssue):
    """A command datagram was not sent completely."""


class RecvFailure(NetworkIssue):
    """An answer arrived but did not match what was expected."""


class DeviceIssue(RangixError):
    """A device operation was refused."""


class InvalidParameter(DeviceIssue, ValueError):
    """A setting outside its permitted range."""


class InvalidOperation(DeviceIssue, RuntimeError):
    """An operation that the device's state does not allow."""


class RecordingLossWarning(RuntimeWarning):
    """A recording lost records (a slow, stalled or full disk) or a file of it failed; warned by stop() and
    stop_saving(). Turn it into an error with ``warnings.simplefilter("error", RecordingLossWarning)``."""
