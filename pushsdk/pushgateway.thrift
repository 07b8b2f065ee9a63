// Frames of the push connection between the push SDK plug-in and the push gateway.
// Every WebSocket binary message carries exactly one Frame, serialised with the compact protocol
// and no message envelope. docs/push-gateway-protocol.md describes the exchange.
namespace cpp zoai.pushgw

enum FrameKind {
  HELLO = 1,      // client -> gateway: authenticate the user
  HELLO_ACK = 2,  // gateway -> client: the user is connected
  DATA = 3,       // client -> gateway: a payload (kind 30: a request envelope)
  DATA_RESP = 4,  // gateway -> client: one answer to a DATA frame
  PUSH = 5,       // gateway -> client: a message the gateway sends on its own
  ERROR = 6,      // either way: a refused frame or a connection-level failure
}

struct Hello {
  1: required i32 protocol_version,   // 1
  2: required string user_id,
  3: required string session_id,
  4: optional string user_type,
  5: optional string client_version,
  6: optional string distrib_channel,
  7: optional string hdid2,
  8: optional string device_name,
  9: optional string device_id,
  10: optional string component,
  11: optional i32 auth_flag,
  12: optional string collect_detail,
}

struct HelloAck {
  1: required string connection_id,
  2: optional i32 ping_interval_ms,   // how often the client should ping; 0: its own default
  3: optional i64 max_frame_bytes,    // largest frame the gateway accepts
}

struct Message {
  1: required map<string, string> header,
  2: required binary body,
}

struct Data {
  1: required i64 id,          // chosen by the client, unique per connection, never 0
  2: required i32 kind,
  3: required i32 business_id,
  4: required binary payload,
  5: optional i32 flags,
}

struct DataResp {
  1: required i64 id,          // the DATA frame's id
  2: required Message item,
  3: optional bool last,       // no further DATA_RESP for this id follows
}

struct Push {
  1: required i32 business_id,
  2: required Message item,
}

struct Error {
  1: required i32 code,
  2: required string msg,
  3: optional i64 id,             // the refused DATA frame; 0 or absent: the whole connection
  4: optional bool fatal,         // the gateway closes the connection after this frame
  5: optional bool denied,        // the user is not admitted; the client must not retry on its own
  6: optional i32 retry_after_ms, // hint for the client's next attempt when not denied
}

struct Frame {
  // A FrameKind. Declared as its wire type (an enum is an i32 on the wire) so that a kind this
  // side does not know is held as a plain number, answered as unknown, and never read back as
  // an enum value it cannot hold.
  1: required i32 kind,
  2: optional Hello hello,
  3: optional HelloAck hello_ack,
  4: optional Data data,
  5: optional DataResp data_resp,
  6: optional Push push,
  7: optional Error error,
}
