#pragma once

#include <QtCore/QJsonObject>

/// The exit status of zoai-chat, and the status a request's final result stands for.
namespace ZoCliExitCode {

enum Code {
    Success = 0,
    ServiceError = 1, ///< the service answered with an error
    Usage = 2, ///< options, their values, the request's parameters
    Configuration = 3, ///< the host profile: missing, unreadable, a key missing
    Transport = 4, ///< not connected, network or TLS failure, undecodable answer, no key
    Timeout = 5, ///< no (final) answer in time
    Interrupted = 130, ///< Ctrl-C (SIGINT)
    /// The answer could not be written: its reader went away (a closed pipe, as with | head) or
    /// the output failed. The status a shell shows for a program ended by SIGPIPE.
    OutputClosed = 141,
    Terminated = 143, ///< SIGTERM
};

/// The status of a final result whose "data" member is data: an error object of the client (its
/// codes tell the cause) or of the service, or an answer.
Code forResult(const QJsonObject& data);
/// Whether data is an error object rather than an answer.
bool isError(const QJsonObject& data);

} // namespace ZoCliExitCode
