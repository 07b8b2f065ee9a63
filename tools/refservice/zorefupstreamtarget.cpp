/*
 * Splits the configured upstream URL into the pieces a connection and an HTTP request need, or
 * refuses it with a reason. parse() checks the URL's form first, then fills a local target, and
 * applies the loopback rule last because it needs the scheme and host taken from the URL.
 * display() rebuilds a printable URL from those pieces.
 */
#include "zorefupstreamtarget.h"

#include <QtCore/QUrl>
#include <boost/asio/ip/address.hpp>

namespace zoai::refservice {

namespace {

constexpr char kEndpoint[] = "/chat/completions";

bool isLoopbackHost(const std::string& host)
{
    if (QString::fromStdString(host).compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(host, ec);
    return !ec && address.is_loopback();
}

} // namespace

std::string ZoRefUpstreamTarget::display() const
{
    const std::string path = target.substr(0, target.find('?'));
    return (tls ? "https://" : "http://") + hostHeader + path;
}

bool ZoRefUpstreamTarget::parse(
    const std::string& url, ZoRefUpstreamTarget& out, std::string& error)
{
    const QUrl parsed(QString::fromStdString(url), QUrl::StrictMode);
    const QString scheme = parsed.scheme().toLower();
    if (!parsed.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        || parsed.host().isEmpty()) {
        error = "the upstream must be an http:// or https:// URL with a host";
        return false;
    }
    if (!parsed.userInfo().isEmpty()) {
        error = "the upstream URL must not carry user info (the API key comes from its file)";
        return false;
    }
    if (parsed.hasFragment()) {
        error = "the upstream URL must not carry a fragment";
        return false;
    }
    ZoRefUpstreamTarget target;
    target.tls = scheme == QLatin1String("https");
    target.host = parsed.host(QUrl::FullyEncoded).toStdString();
    const int defaultPort = target.tls ? 443 : 80;
    const int port = parsed.port(defaultPort);
    target.port = std::to_string(port);
    // A colon marks an IPv6 literal, whose brackets must return so that the port stays separable:
    // ::1 gives [::1]:8443 on port 8443, but just [::1] on the scheme's default port.
    const bool v6 = target.host.find(':') != std::string::npos;
    target.hostHeader = (v6 ? "[" + target.host + "]" : target.host)
        + (port == defaultPort ? std::string() : ":" + target.port);

    std::string path = parsed.path(QUrl::FullyEncoded).toStdString();
    while (!path.empty() && path.back() == '/')
        path.pop_back();
    const std::string endpoint = kEndpoint;
    // The size test comes first because the unsigned subtraction would wrap for a short path: /v1
    // has 3 characters, the endpoint 17.
    if (path.size() < endpoint.size()
        || path.compare(path.size() - endpoint.size(), endpoint.size(), endpoint) != 0)
        path += endpoint;
    target.target = path;
    if (parsed.hasQuery())
        target.target += "?" + parsed.query(QUrl::FullyEncoded).toStdString();

    target.loopbackOnly = !target.tls;
    if (target.loopbackOnly && !isLoopbackHost(target.host)) {
        error = "plain http is allowed only to a loopback upstream (localhost, 127.0.0.0/8, ::1); "
                "use https";
        return false;
    }
    // Written only on success, so a refused URL leaves out as it was.
    out = std::move(target);
    return true;
}

} // namespace zoai::refservice
