#pragma once

#include <QtNetwork/QHostAddress>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>

namespace zoai::test {

/// A loopback listener that only counts who connects to it, standing for a place a request must
/// never reach. Thread: the one that creates it, inside its event loop.
class CountingListener : public QTcpServer
{
public:
    CountingListener()
    {
        listen(QHostAddress::LocalHost, 0);
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = nextPendingConnection()) {
                ++contacted;
                delete socket;
            }
        });
    }
    int contacted = 0;
};

} // namespace zoai::test
