#pragma once

/// Connection status values of the push SDK, as CloudNotifyManager::status() and
/// sigStatusChanged report them. 0 and 1 are the states in which the caller registers again.
namespace ZoPushStatus {
enum Value : int {
    NotRegistered = 0, ///< no registration (initial state, after unregisterAuth)
    Failed = 1, ///< given up for good: user denied, unusable record or URL
    Resolving = 2, ///< asking the connector endpoint for gateway addresses
    Connecting = 3, ///< TCP, TLS and WebSocket handshakes with a gateway
    Authenticating = 4, ///< HELLO sent, waiting for HELLO_ACK
    Connected = 5, ///< payloads can be sent
    WaitingToReconnect = 6, ///< the connection failed or dropped; the next attempt is scheduled
};
}

/// Types of ai_notify::protocol::ErrorInfo that the push SDK emits.
namespace ZoPushErrorType {
enum Value : int {
    ConnectorFailed = 1, ///< connector endpoint unreachable or its answer unusable; retrying
    ConnectionFailed
    = 2, ///< gateway unreachable, TLS failure, handshake time-out or drop; retrying
    RequestRefused = 3, ///< the gateway refused one DATA frame (channel signal; code = its code)
    ProtocolError = 4, ///< malformed or unexpected frame, or a fatal gateway error; retrying
    InsecureUrl = 5, ///< a URL without TLS that is not a loopback address; status 1
    InvalidRegistration = 6, ///< no record, or no connector URL, user id or session id; status 1
    PeerUnresponsive = 7, ///< no pong within the dead-peer time-out; retrying
    UserDenied = 16, ///< the gateway denied the user; detail {"code":..,"msg":..}; status 1
};
}

/// The plug-in's own failing answers: a send it took but cannot get answered is answered by the
/// plug-in itself, on the channel, as a final DATA_RESP would be: headers "request_id", "status"
/// and "response_finished" "true", body {"code": code, "msg": text}.
namespace ZoPushAnswerCode {
enum Value : int {
    FrameTooLarge = 41301, ///< status "413": the frame exceeds the gateway's max_frame_bytes
    NotConnected = 50301, ///< status "503": no connection was up to take the frame
    ConnectionLost = 50302, ///< status "503": the connection went before the last answer came
};
}
