/*
 * Maps each credential or endpoint to a profile key and reads it through one helper. Nothing is
 * cached, so a changed profile takes effect at the next call, and the test flag picks a separate
 * key with no fallback to the production one.
 */
#include "host/zodeployment.h"

#include "host/zohostprofile.h"

namespace {
QString read(const char* key)
{
    // Trimmed because a stray space around a key or id would change it.
    return ZoHostProfile::instance().text(QLatin1String(key)).trimmed();
}
} // namespace

QString ZoDeployment::tcpAccessId()
{
    return read("credentials/tcp_access_id");
}
QString ZoDeployment::tcpSignKey()
{
    return read("credentials/tcp_sign_key");
}

QString ZoDeployment::httpAccessId(bool test)
{
    return read(test ? "credentials/http_test_access_id" : "credentials/http_access_id");
}

QString ZoDeployment::httpSecretKey(bool test)
{
    return read(test ? "credentials/http_test_secret_key" : "credentials/http_secret_key");
}

QString ZoDeployment::aesKey(bool test)
{
    return read(test ? "credentials/aes_test_key" : "credentials/aes_key");
}
QString ZoDeployment::aesIv(bool test)
{
    return read(test ? "credentials/aes_test_iv" : "credentials/aes_iv");
}
QString ZoDeployment::testApiEndpoint()
{
    return read("endpoints/test_api");
}
QString ZoDeployment::testLoginEndpoint()
{
    return read("endpoints/test_login");
}
