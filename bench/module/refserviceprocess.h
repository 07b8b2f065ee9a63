#pragma once

#include <QtCore/QProcess>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QTemporaryDir>

namespace perf {

/// The reference service (push gateway, connector endpoint, key service, chat API) as a process of
/// its own, so that neither its CPU time nor its memory is counted as the client's. Its
/// credentials are the ones ModuleProfile gives the module, written to files of a private
/// temporary folder. The first start of a process picks a free port; every later start (of any
/// instance) listens on that same port, so a push registration made earlier reconnects to it.
///
/// Thread: the application thread.
class RefServiceProcess
{
public:
    RefServiceProcess() = default;
    ~RefServiceProcess() { stop(); }
    RefServiceProcess(const RefServiceProcess&) = delete;
    RefServiceProcess& operator=(const RefServiceProcess&) = delete;

    /// Starts the service and waits until it listens; false with a reason in error.
    bool start(QString& error, const QStringList& extraArguments = {});
    /// Ends the service (every connection drops) and waits for it.
    void stop();

    quint16 port() const { return servicePort; }
    /// "https://127.0.0.1:<port>"
    QString baseUrl() const;

private:
    bool writeFile(const QString& name, const QByteArray& text, QString& path);

    QTemporaryDir dir;
    QProcess process;
    quint16 servicePort = 0;
};

} // namespace perf
