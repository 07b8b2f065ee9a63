#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QIODevice>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QNetworkRequest>
#include <vector>

/// A reply that stays open: nothing arrives and nothing fails. The engine's request stays in
/// flight until its time-out or until the test ends it.
class PendingReply : public QNetworkReply
{
public:
    PendingReply(
        QNetworkAccessManager::Operation operation, const QNetworkRequest& request, QObject* parent)
        : QNetworkReply(parent)
    {
        setOperation(operation);
        setRequest(request);
        setUrl(request.url());
        open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    }
    void abort() override { }
    bool isSequential() const override { return true; }

protected:
    qint64 readData(char*, qint64) override { return 0; }
};

/// A network access manager for the engine's tests: it records every request with its body and
/// answers each with a PendingReply, so that nothing leaves the process.
class FakeNetwork : public QNetworkAccessManager
{
public:
    struct Call
    {
        Operation operation = UnknownOperation;
        QNetworkRequest request;
        QByteArray body;
    };

    std::vector<Call> calls;

protected:
    QNetworkReply* createRequest(
        Operation operation, const QNetworkRequest& request, QIODevice* outgoingData) override
    {
        calls.push_back(
            Call { operation, request, outgoingData ? outgoingData->readAll() : QByteArray() });
        return new PendingReply(operation, request, this);
    }
};
