#pragma once

#include <QtCore/QByteArray>
#include <curl/curl.h>

namespace perf {

/// Sets up easy for a bare libcurl POST of body (JSON) to url against the loopback servers of the
/// benchmarks: their test CA only, no proxy, TCP_NODELAY, the body's pieces to write(data). The
/// header list is the caller's, to free after the transfer; url and body must outlive it.
inline void prepareBarePost(CURL* easy, const QByteArray& url, const QByteArray& body,
    curl_slist* headers, curl_write_callback write, void* data)
{
    curl_easy_setopt(easy, CURLOPT_URL, url.constData());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.constData());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
    curl_easy_setopt(easy, CURLOPT_CAINFO, ZOAI_TEST_CERT_DIR "/ca.pem");
    curl_easy_setopt(easy, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, write);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, data);
}

} // namespace perf
