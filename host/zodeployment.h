#pragma once

#include "host/zoaihost_global.h"

#include <QtCore/QString>

/// The deployment's credentials and test endpoints, read from the host profile's [credentials]
/// and [endpoints] sections at every call. All of them are empty unless the profile sets them.
/// These are secrets: neither the host nor any caller may log, show or store them in the clear.
class ZOAIHOST_EXPORT ZoDeployment
{
public:
    /// Long-connection access id and signing key ([credentials] tcp_access_id, tcp_sign_key).
    static QString tcpAccessId();
    static QString tcpSignKey();
    /// HTTP signing pair: production ([credentials] http_access_id, http_secret_key) or test
    /// (http_test_access_id, http_test_secret_key).
    static QString httpAccessId(bool test);
    static QString httpSecretKey(bool test);
    /// Fixed AES-256-CBC material: the key as 44 Base64 characters ([credentials] aes_key or
    /// aes_test_key) and the IV as 16 characters (aes_iv or aes_test_iv).
    static QString aesKey(bool test);
    static QString aesIv(bool test);
    /// https base URLs of the service's test deployment ([endpoints] test_api, test_login).
    static QString testApiEndpoint();
    static QString testLoginEndpoint();
};
