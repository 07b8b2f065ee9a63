#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QString>

/// What the key service answered to a fetch of its RSA public key: {"code": 0, "data": {"ttl",
/// "id", "public_key"}}. A "code" that is no number counts as success.
struct KeyServiceAnswer
{
    /// The answer was a success and had a non-empty "data" object; the three values are its own.
    bool hasData = false;
    /// The key's lifetime in milliseconds: a number or decimal text; a number beyond the 64-bit
    /// range saturates.
    qint64 ttl = 0;
    QString rsaId;
    /// Base64 text of a PEM document.
    QString publicKey;
    /// Why the answer holds no usable key, as the parked requests' error text; empty when it does.
    QString failure;

    /// A key to use: a lifetime of at least 1 ms, an id and a key.
    bool isValid() const { return failure.isEmpty(); }
};

KeyServiceAnswer readKeyServiceAnswer(const QByteArray& body);
