#pragma once

#include <QtCore/QByteArray>

/// The AES-256-CBC key and IV that the client shares with the service for requests without
/// enable_v5. Secrets: never log them.
struct AesKeyMaterial
{
    QByteArray key; ///< 32 bytes when the deployment is configured
    QByteArray iv; ///< 16 bytes when the deployment is configured
};

/// The deployment's fixed key material: the test set under either test switch (isCopilotTest,
/// isCopilotApiBTest), the production set otherwise. The key is stored as Base64 text, the IV as
/// 16 characters used as they are. Unconfigured material is empty, and the ciphers refuse it.
AesKeyMaterial fixedAesKeyMaterial();
