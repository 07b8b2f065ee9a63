// What travels on the push connection for one request: the signed envelope's header set and its
// body bytes, serialised with the compact protocol and no message envelope around the struct.
namespace cpp cloudnotify.proto.clouddisk

struct EventPayload {
  1: required map<string, string> header,
  2: required binary event_data,
}
