#include "http/zohttpnetworkaccessmanager.h"

#include "host/zohosthttp.h"
#include "http/zocurlmulti.h"

#include <QtCore/QBuffer>
#include <QtCore/QLocale>
#include <QtCore/QThread>
#include <QtCore/QVector>
#include <QtNetwork/QAuthenticator>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QNetworkProxy>
#include <QtNetwork/QSslConfiguration>
#include <QtNetwork/QSslKey>

namespace {

using Fields = ZoHttpNetworkAccessManager::Fields;

int findField(const Fields& fields, const char* name)
{
    for (int i = 0; i < fields.size(); ++i)
        if (fields[i].first.compare(name, Qt::CaseInsensitive) == 0)
            return i;
    return -1;
}

void addIfMissing(Fields& fields, const char* name, const QByteArray& value)
{
    if (findField(fields, name) < 0)
        fields.append(qMakePair(QByteArray(name), value));
}

// A name or value that would end the header line early, or a name that would shift the colon,
// would send headers nobody set.
bool validField(const QByteArray& name, const QByteArray& value)
{
    if (name.isEmpty())
        return false;
    for (const char c : name)
        if (c == '\r' || c == '\n' || c == '\0' || c == ':')
            return false;
    for (const char c : value)
        if (c == '\r' || c == '\n' || c == '\0')
            return false;
    return true;
}

// Qt's HTTP layer announces the system's language, then any.
const QByteArray& acceptLanguage()
{
    static const QByteArray value = [] {
        const QString locale = QLocale::system().name().replace(QLatin1Char('_'), QLatin1Char('-'));
        if (locale == QLatin1String("C"))
            return QByteArray("en,*");
        if (locale.startsWith(QLatin1String("en-")))
            return QString(locale + QLatin1String(",*")).toLatin1();
        return QString(locale + QLatin1String(",en,*")).toLatin1();
    }();
    return value;
}

// The Host field as Qt's HTTP layer writes it: the port only when the URL names one.
QByteArray hostField(const QUrl& url)
{
    const QString name = url.host();
    QByteArray host;
    QHostAddress address;
    if (address.setAddress(name))
        host = address.protocol() == QAbstractSocket::IPv6Protocol ? '[' + name.toLatin1() + ']'
                                                                   : name.toLatin1();
    else
        host = QUrl::toAce(name);
    if (url.port() != -1)
        host += ':' + QByteArray::number(url.port());
    return host;
}

// The request target as Qt's HTTP layer writes it in the request line.
QByteArray requestTarget(const QUrl& url)
{
    QUrl copy = url;
    QUrl::FormattingOptions format = QUrl::RemoveFragment | QUrl::RemoveUserInfo
        | QUrl::FullyEncoded | QUrl::RemoveScheme | QUrl::RemoveAuthority;
    if (copy.path().isEmpty())
        copy.setPath(QStringLiteral("/"));
    else
        format |= QUrl::NormalizePathSegments;
    return copy.toEncoded(format);
}

long tlsVersionOf(QSsl::SslProtocol protocol, bool* supported)
{
    *supported = true;
    switch (protocol) {
    case QSsl::SecureProtocols:
    case QSsl::AnyProtocol:
    case QSsl::TlsV1_0OrLater:
        return CURL_SSLVERSION_DEFAULT;
    case QSsl::TlsV1_1OrLater:
        return CURL_SSLVERSION_TLSv1_1;
    case QSsl::TlsV1_2OrLater:
        return CURL_SSLVERSION_TLSv1_2;
    case QSsl::TlsV1_3OrLater:
        return CURL_SSLVERSION_TLSv1_3;
    default:
        *supported = false;
        return CURL_SSLVERSION_DEFAULT;
    }
}

} // namespace

/// Qt's own transport with one proxy for every request it is handed.
class ZoHttpNetworkAccessManager::QtTransport : public QNetworkAccessManager
{
public:
    using QNetworkAccessManager::QNetworkAccessManager;
    QNetworkReply* open(Operation operation, const QNetworkRequest& request, QIODevice* data)
    {
        return createRequest(operation, request, data);
    }
};

ZoHttpNetworkAccessManager::ZoHttpNetworkAccessManager(QObject* parent)
    : QNetworkAccessManager(parent)
{ }

ZoHttpNetworkAccessManager::~ZoHttpNetworkAccessManager()
{
    // Before the replies, which are children too: each of them finds its transfer gone.
    delete multi;
    multi = nullptr;
}

ZoCurlMulti* ZoHttpNetworkAccessManager::curl()
{
    if (!multi)
        multi = new ZoCurlMulti(this);
    return multi->isValid() ? multi : nullptr;
}

QNetworkReply* ZoHttpNetworkAccessManager::createRequest(
    Operation operation, const QNetworkRequest& request, QIODevice* outgoingData)
{
    Q_ASSERT(QThread::currentThread() == thread());
    // Qt would read a file: URL from the disk, or fetch an ftp: one, and hand it over as the
    // answer: neither is a request of this client.
    const QString scheme = request.url().scheme();
    if (scheme != QLatin1String("https") && scheme != QLatin1String("http"))
        return new ZoCurlReply(operation, request, QNetworkReply::ProtocolUnknownError,
            QStringLiteral("Protocol \"%1\" is unknown").arg(scheme.left(32)), this);
    Fields fields;
    const QList<QByteArray> names = request.rawHeaderList();
    fields.reserve(names.size() + 6);
    for (const QByteArray& name : names) {
        fields.append(qMakePair(name, request.rawHeader(name)));
        if (!validField(name, fields.last().second))
            return new ZoCurlReply(operation, request, QNetworkReply::ProtocolInvalidOperationError,
                QStringLiteral("Header field %1 is not valid")
                    .arg(QString::fromLatin1(name.toPercentEncoding())),
                this);
    }

    ZoCurlReply::Setup setup;
    if (ZoHostHttp::transport() == ZoHostHttp::Transport::Curl && curl()
        && prepare(operation, request, std::move(fields), outgoingData, setup))
        return new ZoCurlReply(operation, request, std::move(setup), multi, this);

    // The engine sets the login cookie of every request itself. A cookie that an answer set must
    // not replace it on the next request, as Qt's default cookie handling would. (The curl
    // transport has no cookie handling of its own.)
    QNetworkRequest forQt(request);
    if (!forQt.attribute(QNetworkRequest::CookieLoadControlAttribute).isValid())
        forQt.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    if (!forQt.attribute(QNetworkRequest::CookieSaveControlAttribute).isValid())
        forQt.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    return createForQt(operation, forQt, outgoingData);
}

QNetworkReply* ZoHttpNetworkAccessManager::createForQt(
    Operation operation, const QNetworkRequest& request, QIODevice* outgoingData)
{
    const auto automatic = [&request](QNetworkRequest::Attribute attribute) {
        return request.attribute(attribute).toInt() == QNetworkRequest::Automatic;
    };
    if (cache() || isStrictTransportSecurityEnabled()
        || automatic(QNetworkRequest::CookieLoadControlAttribute)
        || automatic(QNetworkRequest::CookieSaveControlAttribute))
        return QNetworkAccessManager::createRequest(operation, request, outgoingData);

    const QNetworkProxy proxy = proxyFor(request.url());
    QtTransport* transport = nullptr;
    for (const auto& entry : qAsConst(qtTransports))
        if (entry.first == proxy)
            transport = entry.second;
    if (!transport) {
        transport = new QtTransport(this);
        transport->setProxy(proxy);
        // Qt asks the manager that made the reply; callers listen to this one.
        connect(transport, &QNetworkAccessManager::authenticationRequired, this,
            &QNetworkAccessManager::authenticationRequired);
        connect(transport, &QNetworkAccessManager::proxyAuthenticationRequired, this,
            &QNetworkAccessManager::proxyAuthenticationRequired);
        qtTransports.append(qMakePair(proxy, transport));
    }
    transport->setRedirectPolicy(redirectPolicy());
    transport->setTransferTimeout(transferTimeout());
    return transport->open(operation, request, outgoingData);
}

bool ZoHttpNetworkAccessManager::prepare(Operation operation, const QNetworkRequest& request,
    Fields fields, QIODevice* outgoingData, ZoCurlReply::Setup& setup)
{
    if (operation != GetOperation && operation != PostOperation)
        return false;
    const QUrl url = request.url();
    const bool https = url.scheme() == QLatin1String("https");
    if ((!https && url.scheme() != QLatin1String("http")) || url.host().isEmpty()
        || !url.userInfo().isEmpty())
        return false;
    // Features of Qt's transport that this one leaves to it.
    const QVariant policy = request.attribute(QNetworkRequest::RedirectPolicyAttribute);
    QT_WARNING_PUSH
    QT_WARNING_DISABLE_DEPRECATED
    // Callers may still ask for redirects the old way.
    const bool follow = request.attribute(QNetworkRequest::FollowRedirectsAttribute).toBool();
    QT_WARNING_POP
    if (follow || redirectPolicy() != QNetworkRequest::ManualRedirectPolicy
        || (policy.isValid() && policy.toInt() != QNetworkRequest::ManualRedirectPolicy)
        || request.attribute(QNetworkRequest::Http2DirectAttribute).toBool()
        || transferTimeout() > 0 || request.transferTimeout() > 0 || cache())
        return false;
    const bool post = operation == PostOperation;
    if (post && outgoingData && outgoingData->isSequential()
        && !qobject_cast<QBuffer*>(outgoingData))
        return false;
    if (https) {
        const QSslConfiguration tls = request.sslConfiguration();
        bool supported = false;
        setup.tlsVersion = tlsVersionOf(tls.protocol(), &supported);
        if (!supported || !tls.localCertificate().isNull() || !tls.privateKey().isNull()
            || !tls.localCertificateChain().isEmpty()
            || (tls.peerVerifyMode() != QSslSocket::AutoVerifyPeer
                && tls.peerVerifyMode() != QSslSocket::VerifyPeer))
            return false;
        setup.trustedCertificates = tls.caCertificates();
        if (!setup.trustedCertificates.isEmpty() && !multi->canAddTrustedCertificates())
            return false;
    }
    if (!chooseProxy(url, setup))
        return false;

    // From here on the request is curl's: the body is taken from where the device stands.
    if (post && outgoingData) {
        if (auto* buffer = qobject_cast<QBuffer*>(outgoingData))
            setup.body = buffer->data().mid(int(buffer->pos()));
        else
            setup.body = outgoingData->readAll();
    }

    // The fields in the order Qt's HTTP layer sends them: Host, the request's own fields,
    // Content-Length, then what Qt adds when the request did not set it.
    if (post && outgoingData) {
        const int at = findField(fields, "content-length");
        if (at < 0) {
            fields.append(
                qMakePair(QByteArray("Content-Length"), QByteArray::number(setup.body.size())));
        } else {
            // Qt sends no more than the request's own length, and never more than the body.
            bool ok = false;
            const qint64 given = fields[at].second.trimmed().toLongLong(&ok);
            if (ok && given >= 0 && given < setup.body.size())
                setup.body.truncate(int(given));
            fields[at].second = QByteArray::number(setup.body.size());
        }
    }
    if (findField(fields, "host") < 0)
        fields.prepend(qMakePair(QByteArray("Host"), hostField(url)));
    addIfMissing(fields, "Connection", "Keep-Alive");
    if (findField(fields, "accept-encoding") < 0) {
        fields.append(qMakePair(QByteArray("Accept-Encoding"), QByteArray("gzip, deflate")));
        setup.decode = true;
    }
    addIfMissing(fields, "Accept-Language", acceptLanguage());
    addIfMissing(fields, "User-Agent", "Mozilla/5.0");
    const bool typed = findField(fields, "content-type") >= 0;
    if (post && !typed && (!outgoingData || !setup.body.isEmpty()))
        fields.append(
            qMakePair(QByteArray("Content-Type"), QByteArray("application/x-www-form-urlencoded")));
    if (post && !outgoingData && findField(fields, "content-length") < 0)
        fields.append(qMakePair(QByteArray("Content-Length"), QByteArray("0")));

    int size = 64;
    for (const auto& field : qAsConst(fields))
        size += field.first.size() + field.second.size() + 3;
    setup.headers.reserve(size);
    for (const auto& field : qAsConst(fields)) {
        setup.headers += field.first;
        // curl drops a field written "Name:" with nothing after it; "Name;" sends it empty.
        if (field.second.trimmed().isEmpty())
            setup.headers += ';';
        else
            setup.headers += ": " + field.second;
        setup.headers += '\0';
    }
    // curl would add these of its own; Qt's transport does not send them.
    for (const char* name : { "Accept", "Expect", "Proxy-Connection", "Content-Type" })
        if (findField(fields, name) < 0) {
            setup.headers += name;
            setup.headers += ":";
            setup.headers += '\0';
        }

    setup.url = url.toEncoded(QUrl::RemoveUserInfo | QUrl::RemovePath | QUrl::RemoveQuery
                    | QUrl::RemoveFragment | QUrl::FullyEncoded)
        + requestTarget(url);
    return true;
}

QNetworkProxy ZoHttpNetworkAccessManager::proxyFor(const QUrl& url)
{
    QList<QNetworkProxy> proxies;
    if (QNetworkProxyFactory* factory = proxyFactory())
        proxies = factory->queryProxy(QNetworkProxyQuery(url));
    else if (proxy().type() == QNetworkProxy::DefaultProxy)
        proxies = QNetworkProxyFactory::proxyForQuery(QNetworkProxyQuery(url));
    else
        proxies.append(proxy());
    QNetworkProxy chosen = proxies.value(0, QNetworkProxy(QNetworkProxy::NoProxy));
    // A factory's "default" is the application's proxy.
    if (chosen.type() == QNetworkProxy::DefaultProxy)
        chosen = QNetworkProxyFactory::proxyForQuery(QNetworkProxyQuery(url))
                     .value(0, QNetworkProxy(QNetworkProxy::NoProxy));
    return chosen;
}

bool ZoHttpNetworkAccessManager::chooseProxy(const QUrl& url, ZoCurlReply::Setup& setup)
{
    // The proxy Qt's transport would take for this request, at this moment.
    const QNetworkProxy chosen = proxyFor(url);
    if (chosen.type() == QNetworkProxy::NoProxy) {
        setup.proxy.clear();
        return true;
    }
    // Through a proxy curl only tunnels TLS; Qt speaks plain HTTP to a proxy in ways of its own.
    if (url.scheme() != QLatin1String("https") || chosen.hostName().isEmpty()
        || !(chosen.capabilities() & QNetworkProxy::TunnelingCapability))
        return false;
    QByteArray scheme;
    if (chosen.type() == QNetworkProxy::HttpProxy)
        scheme = "http://";
    else if (chosen.type() == QNetworkProxy::Socks5Proxy)
        scheme = chosen.capabilities() & QNetworkProxy::HostNameLookupCapability ? "socks5h://"
                                                                                 : "socks5://";
    else
        return false;
    QHostAddress address;
    const QByteArray host = address.setAddress(chosen.hostName())
            && address.protocol() == QAbstractSocket::IPv6Protocol
        ? '[' + chosen.hostName().toLatin1() + ']'
        : QUrl::toAce(chosen.hostName());
    setup.proxy = scheme + host + ':' + QByteArray::number(chosen.port());
    setup.proxyUser = chosen.user().toUtf8();
    setup.proxyPassword = chosen.password().toUtf8();
    return true;
}
