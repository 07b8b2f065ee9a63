#pragma once

#include <QtCore/QObject>
#include <QtCore/QWeakPointer>

class ZoAiChatClientImpl;

/// The process-wide push registration object. Lives on the application thread from its first use
/// until the application object goes away. Besides the push registration it keeps the weak
/// reference to the request engine that every client shares.
class ZoAiPushBizSdk : public QObject
{
    Q_OBJECT

public:
    /// The process-wide instance, created on the first call (application thread); null once the
    /// application object has been destroyed.
    static ZoAiPushBizSdk* instance();

    /// The engine that clients share, or null when none lives. Application thread only.
    QWeakPointer<ZoAiChatClientImpl> engine;

    explicit ZoAiPushBizSdk(QObject* parent);
    ~ZoAiPushBizSdk() override;
};
