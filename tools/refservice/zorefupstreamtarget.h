#pragma once

#include <string>

namespace zoai::refservice {

/// Where the chat-completions requests of a run go, taken apart once at start.
struct ZoRefUpstreamTarget
{
    bool tls = false; ///< https
    std::string host; ///< name or address, IPv6 without brackets
    std::string port; ///< decimal, the scheme's default when the URL names none
    std::string hostHeader; ///< "host[:port]" as the Host header wants it
    std::string target; ///< request target: path (ending with "/chat/completions") and query
    /// Plain http: the connection may only go to loopback addresses, whatever the name resolves
    /// to.
    bool loopbackOnly = false;

    /// The URL without its query (which may carry a secret), for log lines.
    std::string display() const;

    /// Parses url: http or https, no user info, no fragment. A path that ends with
    /// "/chat/completions" is taken as it is; any other gets "/chat/completions" appended. Plain
    /// http is refused unless the host is "localhost" or a loopback address. False with a
    /// reason (which never repeats the URL's query) in error.
    static bool parse(const std::string& url, ZoRefUpstreamTarget& out, std::string& error);
};

} // namespace zoai::refservice
