// Signature headers of HTTP requests: the signed text, its digest and the header set, checked
// against values computed independently of this code (Python's hashlib/hmac).
#include "host/zohostprofile.h"
#include "http/httpsign.h"

#include <QtCore/QLocale>
#include <QtCore/QTimeZone>
#include <QtCore/QUrl>
#include <QtNetwork/QNetworkRequest>
#include <gtest/gtest.h>

namespace {

// Checks request signing at three levels: the signed text and its signature against known answers,
// the date format, and the headers placed on a real network request. The table test fills a
// signing context by hand with a fixed date, which makes its results repeatable. The header test
// reads the generated date back from the request and rebuilds the signature from it. The secret
// mixes upper and lower case, so a key lower-cased along with the signed text would give a
// different signature.
constexpr char kSecret[] = "0123456789abcdef0123456789ABCDEF";
// Has capitals too: it must appear unchanged in the Authorization value although the signed text
// is lower-cased.
constexpr char kAccessId[] = "AK0123456789abcd";

struct SignCase
{
    const char* name;
    const char* method;
    const char* path;
    const char* body;
    // Base64 of the MD5 in hex, in its original case; the lower-cased form occurs only inside
    // signedText.
    const char* contentMd5;
    const char* signedText;
    const char* signature;
};

class SignatureKnownAnswers : public ::testing::TestWithParam<SignCase>
{
};

} // namespace

TEST_P(SignatureKnownAnswers, SignedTextAndAuthorization)
{
    const SignCase& c = GetParam();
    HttpSignContext context;
    context.accessId = kAccessId;
    context.secretKey = kSecret;
    context.method = QString::fromLatin1(c.method);
    context.path = QString::fromLatin1(c.path);
    context.date = QStringLiteral("Tue, 05 Mar 2024 09:07:01 GMT");
    // The computed digest goes into the signed text and that into the signature, so one wrong
    // digest fails all three checks. The first failing check names the step at fault.
    context.contentMd5 = computeContentMd5(QByteArray(c.body));
    context.contentType = QStringLiteral("application/json");

    EXPECT_EQ(context.contentMd5, QByteArray(c.contentMd5));
    EXPECT_EQ(signatureText(context), QByteArray(c.signedText));
    EXPECT_EQ(buildAuthorization(context),
        QStringLiteral("QEL:%1:%2").arg(QLatin1String(kAccessId), QLatin1String(c.signature)));
}

// The text joins method, path, date, digest, content type and client type with "&" and lower-cases
// the result. Escapes are kept, not decoded: "%2Fa%20b" becomes "%2fa%20b". An empty path leaves
// its place empty, as in "get&&tue", and an empty body still has a digest.
INSTANTIATE_TEST_SUITE_P(WorkedForm, SignatureKnownAnswers,
    ::testing::Values(
        SignCase { "post_with_escapes", "post", "/api/v1/chat%2Fa%20b", R"({"q":"hi"})",
            "N2E4ZTU5NTM0Y2I4ODIxNTk2MTEwMDI5OTdmYmIxNmQ=",
            "post&/api/v1/chat%2fa%20b&tue, 05 mar 2024 09:07:01 "
            "gmt&n2e4ztu5ntm0y2i4odixntk2mtewmdi5otdmymixnmq=&application/json&qel-pc",
            "MjUwYWY2MGRlOTc1ZjM2NWRjMWNiODQ5YmMyYzU1ZDI1NWUyNzY0Ng==" },
        SignCase { "get_empty_path_empty_body", "get", "", "",
            "ZDQxZDhjZDk4ZjAwYjIwNGU5ODAwOTk4ZWNmODQyN2U=",
            "get&&tue, 05 mar 2024 09:07:01 "
            "gmt&zdqxzdhjzdk4zjawyjiwngu5odawotk4zwnmodqyn2u=&application/json&qel-pc",
            "NzU4NTZmMTA0NWU4ZjM3NmY4MjRmODE3MjU0YTJjNTllZjNiYTgzZg==" }),
    [](const ::testing::TestParamInfo<SignCase>& row) { return std::string(row.param.name); });

TEST(HttpDate, EnglishUtcWithTwentyFourHourClockWhateverTheLocale)
{
    // Copies the current default locale so that it can be put back at the end; the default applies
    // to the whole process.
    const QLocale previous;
    // German day and month names differ from "Tue" and "Mar", so formatting through the default
    // locale would fail the comparisons.
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    // 10:07:01 in UTC+1 is 09:07:01 UTC; an afternoon hour must not turn into 12-hour form.
    const QDateTime morning(QDate(2024, 3, 5), QTime(10, 7, 1), QTimeZone(3600));
    const QDateTime evening(QDate(2024, 12, 29), QTime(23, 59, 59), Qt::UTC);
    EXPECT_EQ(httpDate(morning), QStringLiteral("Tue, 05 Mar 2024 09:07:01 GMT"));
    EXPECT_EQ(httpDate(evening), QStringLiteral("Sun, 29 Dec 2024 23:59:59 GMT"));
    // Without an argument the current time is used, so only the fixed ending can be checked.
    EXPECT_TRUE(httpDate().endsWith(QLatin1String(" GMT")));
    QLocale::setDefault(previous);
}

TEST(SignatureHeaders, SetOnTheRequestConsistentWithTheSignature)
{
    ZoHostProfile& profile = ZoHostProfile::instance();
    // The profile is shared by the whole process. It is cleared here and again at the end, so that
    // neither leftover values nor these credentials reach another test.
    profile.clear();
    profile.setValue(QStringLiteral("credentials/http_access_id"), QLatin1String(kAccessId));
    profile.setValue(QStringLiteral("credentials/http_secret_key"), QLatin1String(kSecret));

    QNetworkRequest request(
        QUrl(QStringLiteral("https://127.0.0.1:1/api/v1/chat a?x=1#frag"), QUrl::TolerantMode));
    // Values already on the request must be replaced, or the headers sent would disagree with what
    // was signed.
    request.setRawHeader("Date", "stale");
    request.setRawHeader("Content-Type", "text/plain");
    const QByteArray body = R"({"q":"hi"})";
    addSignatureHeaders(request, QStringLiteral("post"), QStringLiteral("application/json"), body);

    // The digest keeps its mixed case on the wire; only the signed text is lower-cased.
    EXPECT_EQ(request.rawHeader("Content-MD5"),
        QByteArray("N2E4ZTU5NTM0Y2I4ODIxNTk2MTEwMDI5OTdmYmIxNmQ="));
    EXPECT_EQ(request.rawHeader("Content-Type"), QByteArray("application/json"));
    EXPECT_EQ(request.rawHeader("X-Client-Type"), QByteArray("qel-pc"));
    // Generated during the call and therefore not known beforehand; it is read back to rebuild the
    // expected signature.
    const QByteArray date = request.rawHeader("Date");
    EXPECT_NE(date, QByteArray("stale"));
    EXPECT_EQ(QDateTime::fromString(QString::fromLatin1(date), Qt::RFC2822Date).isValid(), true)
        << date.constData();

    // The same date enters the signature; the path is signed percent-encoded, without query and
    // fragment.
    HttpSignContext expected;
    expected.accessId = kAccessId;
    expected.secretKey = kSecret;
    expected.method = QStringLiteral("post");
    expected.path = QStringLiteral("/api/v1/chat%20a");
    expected.date = QString::fromLatin1(date);
    expected.contentMd5 = request.rawHeader("Content-MD5");
    expected.contentType = QStringLiteral("application/json");
    EXPECT_EQ(request.rawHeader("Authorization"), buildAuthorization(expected).toUtf8());
    EXPECT_TRUE(
        request.rawHeader("Authorization").startsWith(QByteArray("QEL:") + kAccessId + ":"));
    // Date, Content-Type, Content-MD5, X-Client-Type, Authorization: each once.
    int dates = 0;
    // Header names are compared without regard to case, so a second date header spelled "date"
    // would be counted as well.
    for (const QByteArray& name : request.rawHeaderList())
        dates += name.compare("Date", Qt::CaseInsensitive) == 0;
    EXPECT_EQ(dates, 1);
    profile.clear();
}
