#pragma once

#include "zorefhttpconfig.h"
#include "zorefupstreamconfig.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>

namespace zoai::refservice {

/// How the gateway answers, per run; a request's data members override them one by one.
struct ZoRefReplyOptions
{
    bool shuffle = false; ///< send the sections in a shuffled (seeded, repeatable) order
    bool duplicate = false; ///< send every section twice
    int delayMs = 0; ///< pause before each section
    int dropAfter = 0; ///< close the connection abruptly after this many sections (0: never)
    bool asPush = false; ///< send the sections as PUSH frames instead of DATA_RESP
    int freezeMs = 0; ///< stop reading the connection for this long (no pongs either)
    bool notJson = false; ///< the sections' bodies are text that is not JSON (status still "200")
};

/// Configuration of one reference service run. Access id, signing key and session ids are
/// secrets of the deployment: nothing here is ever logged.
struct ZoRefServiceConfig
{
    std::string listenHost = "127.0.0.1";
    std::uint16_t port = 0; ///< 0: any free port (see ZoRefServer::port())
    std::string publicHost; ///< host put into gateway URLs; empty: listenHost
    std::string certFile; ///< PEM server certificate (chain)
    std::string keyFile; ///< PEM private key
    std::map<std::string, std::string> users; ///< user id -> session id
    std::set<std::string> denied; ///< user ids that are refused even with a valid session
    std::string accessId;
    std::string signKey;
    ZoRefReplyOptions reply;
    int pingIntervalMs = 15000; ///< what HELLO_ACK asks the clients to use
    int idleTimeoutMs = 60000; ///< a connection silent this long is closed
    std::size_t maxFrameBytes = std::size_t { 32 } * 1024 * 1024;
    ZoRefHttpConfig http; ///< the key service and the chat API
    /// The model that answers chat turns on both roads; url empty: the built-in assistant.
    ZoRefUpstreamConfig upstream;
};

/// Reads users from an INI file: section [users] holds "user id = session id" lines, section
/// [denied] lists user ids (with any value) that are refused. Returns false with a reason in
/// error when the file cannot be read.
bool loadUsersFile(const std::string& path, ZoRefServiceConfig& config, std::string& error);

} // namespace zoai::refservice
