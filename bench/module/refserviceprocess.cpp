/*
 * Runs the reference service as a child process on the loopback address. start() writes the
 * credentials into files of a temporary folder, passes their paths as arguments and waits until
 * the service reports its port through a file. baseUrl() is built from that port, so it is of use
 * only after start() has returned true. The port is also kept for the whole process, and later
 * starts ask for it again.
 */
#include "refserviceprocess.h"

#include "moduleprofile.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QThread>

namespace perf {

namespace {

quint16 processPort = 0; // the port every start after the first listens on

} // namespace

// The permissions are narrowed to the owner before the text is written, so the secrets are not
// exposed in between. A short write counts as failure: a key of 32 characters has to give 33 with
// its newline.
bool RefServiceProcess::writeFile(const QString& name, const QByteArray& text, QString& path)
{
    path = dir.filePath(name);
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        && file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)
        && file.write(text + '\n') == text.size() + 1;
}

bool RefServiceProcess::start(QString& error, const QStringList& extraArguments)
{
    // A service that already runs is kept as it is, and extraArguments have no effect on it.
    if (process.state() != QProcess::NotRunning)
        return true;
    if (!dir.isValid()) {
        error = QStringLiteral("no temporary folder");
        return false;
    }
    QString users, accessId, signKey, httpId, httpSecret, aesKey, aesIv;
    const bool written = writeFile(QStringLiteral("users.ini"),
                             QByteArray("[users]\n") + kUser + " = " + kSession, users)
        && writeFile(QStringLiteral("access-id"), kTcpAccessId, accessId)
        && writeFile(QStringLiteral("sign-key"), kTcpSignKey, signKey)
        && writeFile(QStringLiteral("http-access-id"), kHttpAccessId, httpId)
        && writeFile(QStringLiteral("http-secret-key"), kHttpSecretKey, httpSecret)
        && writeFile(QStringLiteral("aes-key"), kAesKey, aesKey)
        && writeFile(QStringLiteral("aes-iv"), kAesIv, aesIv);
    if (!written) {
        error = QStringLiteral("cannot write the service's files");
        return false;
    }
    const QString portFile = dir.filePath(QStringLiteral("port"));
    // A port file left by an earlier start of this object would end the wait below at once, with
    // the old port.
    QFile::remove(portFile);
    const QString certDir = QStringLiteral(ZOAI_TEST_CERT_DIR);
    QStringList arguments { QStringLiteral("--listen"),
        QStringLiteral("127.0.0.1:%1").arg(processPort), QStringLiteral("--cert"),
        certDir + QStringLiteral("/server.pem"), QStringLiteral("--key"),
        certDir + QStringLiteral("/server.key"), QStringLiteral("--users"), users,
        QStringLiteral("--access-id-file"), accessId, QStringLiteral("--sign-key-file"), signKey,
        QStringLiteral("--http-access-id-file"), httpId, QStringLiteral("--http-secret-key-file"),
        httpSecret, QStringLiteral("--aes-key-file"), aesKey, QStringLiteral("--aes-iv-file"),
        aesIv, QStringLiteral("--port-file"), portFile };
    arguments += extraArguments;
    process.setProgram(QStringLiteral(ZOAI_REFSERVICE_EXE));
    process.setArguments(arguments);
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(dir.filePath(QStringLiteral("service.log")));
    process.start();
    if (!process.waitForStarted(10000)) {
        error = QStringLiteral("cannot start %1: %2")
                    .arg(QStringLiteral(ZOAI_REFSERVICE_EXE), process.errorString());
        return false;
    }
    // A bound on the wait for the port file, never a measurement.
    QElapsedTimer clock;
    clock.start();
    QFile port(portFile);
    while (!port.exists() && process.state() == QProcess::Running && clock.elapsed() < 20000)
        QThread::msleep(10);
    // The wait can end without a port file; opening it tells the two cases apart. On failure the
    // service's stderr, collected in service.log, becomes part of the error text.
    if (!port.open(QIODevice::ReadOnly)) {
        QFile log(dir.filePath(QStringLiteral("service.log")));
        error = QStringLiteral("the service did not start listening: ")
            + QString::fromUtf8(log.open(QIODevice::ReadOnly) ? log.readAll() : QByteArray());
        stop();
        return false;
    }
    servicePort = quint16(port.readAll().trimmed().toUInt());
    processPort = servicePort;
    return servicePort != 0;
}

// Asks the service to end first and kills it only after 10 seconds, so the call can block for
// about 15 seconds at worst.
void RefServiceProcess::stop()
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(10000)) {
        process.kill();
        process.waitForFinished(5000);
    }
}

QString RefServiceProcess::baseUrl() const
{
    return QStringLiteral("https://127.0.0.1:%1").arg(servicePort);
}

} // namespace perf
