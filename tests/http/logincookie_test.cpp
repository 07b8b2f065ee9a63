// Which URLs the user's login cookie goes to: only those on the deployment's base URL.
#include "env/logincookie.h"

#include <QtCore/QUrl>
#include <gtest/gtest.h>

namespace {

struct CookieCase
{
    const char* name;
    const char* base;
    const char* url;
    bool carriesCookie;
};

class LoginCookieDestination : public ::testing::TestWithParam<CookieCase>
{
};

TEST_P(LoginCookieDestination, OnlyTheBaseUrlsOriginGetsIt)
{
    const CookieCase& c = GetParam();
    EXPECT_EQ(
        staysOnBase(QString::fromUtf8(c.base), QUrl(QString::fromUtf8(c.url), QUrl::TolerantMode)),
        c.carriesCookie);
}

INSTANTIATE_TEST_SUITE_P(Table, LoginCookieDestination,
    ::testing::Values(CookieCase { "same_origin", "https://ai.example.com",
                          "https://ai.example.com/api/v1/chat", true },
        CookieCase { "base_with_path", "https://ai.example.com/wevdesk",
            "https://ai.example.com/wevdesk/api/v1/chat", true },
        CookieCase {
            "base_with_slash", "https://ai.example.com/", "https://ai.example.com/api", true },
        CookieCase { "same_explicit_port", "https://ai.example.com:8443",
            "https://ai.example.com:8443/api", true },
        // Host names compare as URLs hold them, in lower case.
        CookieCase {
            "host_in_capitals", "https://AI.example.com", "https://ai.example.com/api", true },
        CookieCase {
            "other_host", "https://ai.example.com", "https://evil.example.org/api", false },
        CookieCase { "host_as_prefix", "https://ai.example.com",
            "https://ai.example.com.evil.org/api", false },
        CookieCase { "other_scheme", "https://ai.example.com", "http://ai.example.com/api", false },
        CookieCase {
            "other_port", "https://ai.example.com:8443", "https://ai.example.com:9443/api", false },
        CookieCase {
            "port_added", "https://ai.example.com", "https://ai.example.com:8443/api", false },
        CookieCase {
            "user_info", "https://ai.example.com", "https://me@ai.example.com/api", false },
        CookieCase { "user_and_password", "https://ai.example.com",
            "https://me:secret@ai.example.com/api", false },
        // Without a base the request goes nowhere real, and never with the session.
        CookieCase { "empty_base", "", "https://ai.example.com/api", false },
        CookieCase { "path_alone", "", "/api/v1/chat", false },
        CookieCase { "invalid_base", "https://[::1", "https://[::1]/api", false },
        CookieCase {
            "invalid_url", "https://ai.example.com", "https://ai.example.com:99999/api", false }),
    [](const ::testing::TestParamInfo<CookieCase>& row) { return std::string(row.param.name); });

} // namespace
