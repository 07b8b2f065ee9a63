/*
 * Merges the PEM certificates of the file named by the profile key tls/ca_file into Qt's default
 * TLS configuration; ZoHostRuntime::attachToApplication() runs this right after installing the
 * services.
 */
#include "host/zohosttls.h"

#include "host/zohostprofile.h"
#include "host/zoxlogger.h"

#include <QtCore/QFile>
#include <QtNetwork/QSslCertificate>
#include <QtNetwork/QSslConfiguration>

QString ZoHostTls::trustedCaFile()
{
    return ZoHostProfile::instance().filePath(QStringLiteral("tls/ca_file"));
}

int ZoHostTls::applyToDefaultConfiguration()
{
    const QString file = trustedCaFile();
    if (file.isEmpty())
        return 0;
    QFile f(file);
    // A file that cannot be opened yields an empty list, so it ends in the same warning and -1 as
    // a file without certificates.
    const QList<QSslCertificate> certs = f.open(QIODevice::ReadOnly)
        ? QSslCertificate::fromData(f.readAll(), QSsl::Pem)
        : QList<QSslCertificate>();
    if (certs.isEmpty()) {
        ZoxLogger::writeWarning(QStringLiteral("zoaihost"),
            QStringLiteral("ZoHostTls::applyToDefaultConfiguration no certificate in: [") + file
                + QLatin1Char(']'));
        return -1;
    }
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    QList<QSslCertificate> cas = config.caCertificates();
    int added = 0;
    for (const QSslCertificate& cert : certs) {
        // cas grows during the loop, so a certificate that appears twice in the file is added and
        // counted once.
        if (cert.isNull() || cas.contains(cert))
            continue;
        cas.append(cert);
        ++added;
    }
    if (added > 0) {
        config.setCaCertificates(cas);
        QSslConfiguration::setDefaultConfiguration(config);
    }
    return added;
}
