// zoai-refservice: the local reference service (push gateway, connector endpoint, key service
// and chat API) as a process, optionally with a language model answering chat turns. Secrets
// (access ids, signing and secret keys, session ids, AES key and IV, RSA key, the upstream's API
// key) are read from arguments or files and never printed.
#include "zorefhttpapi.h"
#include "zorefserver.h"
#include "zorefupstream.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

using zoai::refservice::ZoRefServer;
using zoai::refservice::ZoRefServiceConfig;

namespace {

// Goes to stdout for --help, and to stderr after an unknown option or when the certificate or key
// is not given. The defaults named here are plain text, not taken from the configuration, so a
// changed default has to be changed here too.
const char kUsage[]
    = "usage: zoai-refservice --cert FILE --key FILE [options]\n"
      "  --listen HOST:PORT      address to listen on (default 127.0.0.1:0, port 0: any free "
      "port)\n"
      "  --public-host HOST      host name put into gateway URLs (default: the listen host)\n"
      "  --cert FILE             PEM server certificate chain\n"
      "  --key FILE              PEM private key\n"
      "  --users FILE            INI file: [users] user_id = session_id, [denied] user_id = 1\n"
      "  --user ID:SESSION       admit one user (repeatable)\n"
      "  --deny ID               refuse this user (repeatable)\n"
      "  --access-id TEXT        access id that payloads must carry\n"
      "  --access-id-file FILE   the same, read from the file's first line\n"
      "  --sign-key TEXT         signing key of the payload signatures\n"
      "  --sign-key-file FILE    the same, read from the file's first line\n"
      "  --ping-interval-ms N    ping interval asked of the clients (default 15000)\n"
      "  --shuffle | --duplicate | --delay-ms N | --drop-after N | --as-push\n"
      "                          reply options for every request of the run\n"
      "  --port-file FILE        write the bound port into FILE once listening\n"
      "HTTP API (key service and chat API paths):\n"
      "  --http-access-id-file FILE   access id of signed HTTP requests (first line)\n"
      "  --http-secret-key-file FILE  HMAC key of signed HTTP requests (first line)\n"
      "  --aes-key-file FILE     fixed AES-256 key, 44 Base64 characters (first line)\n"
      "  --aes-iv-file FILE      fixed AES IV, 16 characters (first line)\n"
      "  --rsa-key-file FILE     PEM RSA private key of the key service (default: made on first "
      "need)\n"
      "  --encryption on|off     fixed-key payload encryption (default on)\n"
      "  --key-ttl-ms N          \"ttl\" of the key service (default 3600000)\n"
      "  --encryption-ttl N      X-Encryption-TTL of answers in seconds (default: the key's time "
      "left)\n"
      "  --key-fault NAME        none|code|ttl0|ttl_string|http500|empty|rotate\n"
      "  --api-path SUFFIX       chat API paths end with SUFFIX (repeatable; default "
      "/api/v1/chat)\n"
      "Upstream model (chat turns of both roads go to an OpenAI-compatible server):\n"
      "  --upstream URL          base URL (POST URL/chat/completions) or the full endpoint; "
      "plain\n"
      "                          http only to loopback (default: the built-in assistant)\n"
      "  --model NAME            \"model\" of every request (default: none sent)\n"
      "  --api-key-file FILE     bearer token for the upstream (first line)\n"
      "  --system-prompt-file FILE  first message of every request (the whole file)\n"
      "  --upstream-ca-file FILE PEM CAs trusted for an https upstream besides the system's\n"
      "  --upstream-timeout-ms N longest silence of the upstream (default 60000)\n"
      "  --upstream-connect-timeout-ms N  connection, TLS handshake and request, and the body of\n"
      "                          a refusal (default 10000)\n"
      "  --upstream-retry-max-ms N  longest wait a rate-limited turn accepts before it asks\n"
      "                          again (default 10000)\n"
      "  --upstream-merge-ms N   text within N ms goes out as one section (default 20; 0: one\n"
      "                          section per chunk)\n"
      "  --history-turns N       exchanges kept per chat_sess_id (default 16)\n"
      "  --history-bytes N       text kept per chat_sess_id (default 8192, for a 4k-token\n"
      "                          context; about 4 bytes a token)\n";

// True says only that the file could be opened: an empty file gives an empty string and still
// succeeds. Carriage returns and blanks at the end are removed, so a file with Windows line ends
// yields the same value, while blanks at the start are kept.
bool readFirstLine(const std::string& path, std::string& out)
{
    std::ifstream in(path);
    if (!in)
        return false;
    std::getline(in, out);
    while (!out.empty() && (out.back() == '\r' || out.back() == ' '))
        out.pop_back();
    return true;
}

// Line ends are removed only at the very end; those inside the text stay, as a prompt of several
// lines needs them. An empty file succeeds with an empty string.
bool readWholeFile(const std::string& path, std::string& out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream text;
    text << in.rdbuf();
    out = text.str();
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return true;
}

/// A non-negative decimal number that fits an int.
bool parseCount(const std::string& text, int& out)
{
    try {
        std::size_t used = 0;
        const long value = std::stol(text, &used);
        // stol() stops at the first character it cannot use, and used tells where: "20ms" gives 20
        // with used 2 of 4 characters and is refused. Text without a number, or one too large for
        // a long, throws and ends in the handler. In each failing case out keeps its value.
        if (used != text.size() || value < 0 || value > INT32_MAX)
            return false;
        out = static_cast<int>(value);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool parseListen(const std::string& text, ZoRefServiceConfig& config)
{
    // The last colon separates the port, because an IPv6 address has colons of its own.
    // "[::1]:8080" splits into "[::1]" and "8080", and the brackets are then taken off, leaving
    // "::1".
    const auto colon = text.rfind(':');
    if (colon == std::string::npos)
        return false;
    std::string host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    try {
        const unsigned long port = std::stoul(text.substr(colon + 1));
        // Must come before the cast: 65536 would become 0 in 16 bits, and port 0 asks for any free
        // port. A missing port, as in "localhost:", makes stoul() throw and is refused as well.
        if (port > 65535)
            return false;
        config.port = static_cast<std::uint16_t>(port);
    } catch (const std::exception&) {
        return false;
    }
    config.listenHost = host;
    return true;
}

} // namespace

// Reads the options from left to right into one configuration, starts the server with it,
// announces the port and then waits. The exit status is 2 for wrong usage, 1 when the server
// cannot start or the port file cannot be put in place, and 0 after a normal end or --help.
int main(int argc, char** argv)
{
    ZoRefServiceConfig config;
    std::string portFile;
    bool apiPathGiven = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Moves i on to the value, so the loop's own step then goes to the next option. The
        // argument after the option is taken as its value whatever it looks like, even if it
        // starts with dashes. A missing value is reported here, and the check after the chain adds
        // its general message and exits.
        auto next = [&](std::string& out) {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "zoai-refservice: %s needs a value\n", arg.c_str());
                return false;
            }
            out = argv[++i];
            return true;
        };
        std::string value;
        // Each branch that takes a value puts its outcome here, and plain switches leave it true.
        // The && chains matter: a parser or file reader runs only once next() has delivered a
        // value.
        bool ok = true;
        // Acts as soon as it is reached, so a wrong option further left still ends the run with
        // status 2 before the help is printed.
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (arg == "--listen") {
            ok = next(value) && parseListen(value, config);
        } else if (arg == "--public-host") {
            ok = next(config.publicHost);
        } else if (arg == "--cert") {
            ok = next(config.certFile);
        } else if (arg == "--key") {
            ok = next(config.keyFile);
        } else if (arg == "--users") {
            std::string error;
            ok = next(value) && zoai::refservice::loadUsersFile(value, config, error);
            // The loader's text is printed whenever there is one, independently of ok. If loading
            // failed, the general message about the option follows it.
            if (!error.empty())
                std::fprintf(stderr, "zoai-refservice: %s\n", error.c_str());
        } else if (arg == "--user") {
            ok = next(value) && value.find(':') != std::string::npos;
            // Split at the first colon, so a session may contain colons: "7:a:b" admits user "7"
            // with session "a:b". Giving the same ID again replaces its session.
            if (ok)
                config.users[value.substr(0, value.find(':'))] = value.substr(value.find(':') + 1);
        } else if (arg == "--deny") {
            ok = next(value);
            if (ok)
                config.denied.insert(value);
        } else if (arg == "--access-id") {
            ok = next(config.accessId);
        } else if (arg == "--access-id-file") {
            // Writes the same field as --access-id, so when both are given the one further right
            // wins. The signing key's two options behave alike.
            ok = next(value) && readFirstLine(value, config.accessId);
        } else if (arg == "--sign-key") {
            ok = next(config.signKey);
        } else if (arg == "--sign-key-file") {
            ok = next(value) && readFirstLine(value, config.signKey);
        } else if (arg == "--ping-interval-ms") {
            ok = next(value);
            if (ok)
                config.pingIntervalMs = std::atoi(value.c_str());
        } else if (arg == "--shuffle") {
            config.reply.shuffle = true;
        } else if (arg == "--duplicate") {
            config.reply.duplicate = true;
        } else if (arg == "--as-push") {
            config.reply.asPush = true;
        } else if (arg == "--delay-ms") {
            ok = next(value);
            if (ok)
                config.reply.delayMs = std::atoi(value.c_str());
        } else if (arg == "--drop-after") {
            ok = next(value);
            if (ok)
                config.reply.dropAfter = std::atoi(value.c_str());
        } else if (arg == "--http-access-id-file") {
            ok = next(value) && readFirstLine(value, config.http.accessId);
        } else if (arg == "--http-secret-key-file") {
            ok = next(value) && readFirstLine(value, config.http.secretKey);
        } else if (arg == "--aes-key-file") {
            ok = next(value) && readFirstLine(value, config.http.aesKeyBase64);
        } else if (arg == "--aes-iv-file") {
            ok = next(value) && readFirstLine(value, config.http.aesIv);
        } else if (arg == "--rsa-key-file") {
            ok = next(config.http.rsaKeyFile);
        } else if (arg == "--encryption") {
            // Only the two exact words are accepted. The next line stores false for any other
            // word, which has no effect because the run ends at the check below.
            ok = next(value) && (value == "on" || value == "off");
            config.http.encryption = value == "on";
        } else if (arg == "--key-ttl-ms") {
            ok = next(value);
            if (ok)
                config.http.keyTtlMs = std::atoll(value.c_str());
        } else if (arg == "--encryption-ttl") {
            ok = next(value);
            if (ok)
                config.http.encryptionTtlSeconds = std::atoi(value.c_str());
        } else if (arg == "--key-fault") {
            ok = next(value) && zoai::refservice::parseKeyFault(value, config.http.keyFault);
        } else if (arg == "--api-path") {
            ok = next(value) && !value.empty();
            if (ok) {
                // The first --api-path replaces the default list and later ones add to it:
                // --api-path /a --api-path /b leaves exactly /a and /b. To keep the default path
                // beside a new one, it has to be named too.
                if (!apiPathGiven)
                    config.http.apiPathSuffixes.clear();
                apiPathGiven = true;
                config.http.apiPathSuffixes.push_back(value);
            }
        } else if (arg == "--upstream") {
            // An empty URL is refused here because further down it stands for "no upstream"; the
            // option would otherwise be accepted and do nothing.
            ok = next(config.upstream.url) && !config.upstream.url.empty();
        } else if (arg == "--model") {
            ok = next(config.upstream.model);
        } else if (arg == "--api-key-file") {
            ok = next(value) && readFirstLine(value, config.upstream.apiKey);
        } else if (arg == "--system-prompt-file") {
            ok = next(value) && readWholeFile(value, config.upstream.systemPrompt);
        } else if (arg == "--upstream-ca-file") {
            ok = next(config.upstream.caFile);
        } else if (arg == "--upstream-timeout-ms") {
            // parseCount() lets 0 through, so the time-outs need a test of their own. The retry,
            // merge and history options below have no such test and accept 0.
            ok = next(value) && parseCount(value, config.upstream.timeoutMs)
                && config.upstream.timeoutMs > 0;
        } else if (arg == "--upstream-connect-timeout-ms") {
            ok = next(value) && parseCount(value, config.upstream.connectTimeoutMs)
                && config.upstream.connectTimeoutMs > 0;
        } else if (arg == "--upstream-retry-max-ms") {
            ok = next(value) && parseCount(value, config.upstream.retryMaxWaitMs);
        } else if (arg == "--upstream-merge-ms") {
            ok = next(value) && parseCount(value, config.upstream.mergeMs);
        } else if (arg == "--history-turns") {
            ok = next(value) && parseCount(value, config.upstream.historyTurns);
        } else if (arg == "--history-bytes") {
            // parseCount() works on an int, so the value takes a detour through one and cannot
            // exceed 2147483647. It is never negative, which the conversion to the unsigned size
            // relies on; after a failed parse it is still 0.
            int bytes = 0;
            ok = next(value) && parseCount(value, bytes);
            config.upstream.historyBytes = static_cast<std::size_t>(bytes);
        } else if (arg == "--port-file") {
            ok = next(portFile);
        } else {
            std::fprintf(stderr, "zoai-refservice: unknown option %s\n%s", arg.c_str(), kUsage);
            return 2;
        }
        // The common exit for all options with a value. Nothing has been started yet, so returning
        // needs no clean-up.
        if (!ok) {
            std::fprintf(stderr, "zoai-refservice: bad value for %s\n", arg.c_str());
            return 2;
        }
    }
    // These two are the only options that must be given, and they can be checked only after the
    // loop because options come in any order.
    if (config.certFile.empty() || config.keyFile.empty()) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    // A warning and not an exit: the HTTP API takes its access id and secret key from options of
    // its own.
    if (config.accessId.empty() || config.signKey.empty())
        std::fprintf(stderr,
            "zoai-refservice: no access id or signing key: every payload will be refused\n");

    // Has to be set before the server is built from the configuration. The function captures
    // nothing, so it does not depend on the lifetime of any variable here.
    if (!config.upstream.url.empty())
        config.upstream.log = [](const std::string& line) {
            std::fprintf(stderr, "zoai-refservice: %s\n", line.c_str());
        };

    ZoRefServer server(config);
    server.handleSignals();
    std::string error;
    if (!server.start(error)) {
        std::fprintf(stderr, "zoai-refservice: %s\n", error.c_str());
        return 1;
    }
    // Waits for a successful start, because with port 0 the number is known only once the server
    // is listening. The file's appearance can therefore serve another process as the sign that it
    // may connect.
    if (!portFile.empty()) {
        // Written to a temporary name and renamed, so a reader never sees a partial number.
        const std::string tmp = portFile + ".tmp";
        {
            // The inner block closes the stream, and so flushes it, before the rename. With the
            // stream still open, the renamed file could be seen empty.
            std::ofstream out(tmp, std::ios::trunc);
            out << server.port() << "\n";
        }
        // The temporary file lies beside the target, so both are on one file system and the rename
        // replaces an older port file in a single step. On failure the server is already running
        // and is stopped before leaving.
        if (std::rename(tmp.c_str(), portFile.c_str()) != 0) {
            std::fprintf(stderr, "zoai-refservice: cannot write %s\n", portFile.c_str());
            server.stop();
            return 1;
        }
    }
    // Status lines go to stderr like the errors; in this program only the text of --help is
    // written to stdout.
    std::fprintf(stderr, "zoai-refservice: listening, connector %s, %zu users\n",
        server.connectorUrl().c_str(), config.users.size());
    std::fprintf(stderr, "zoai-refservice: key service %s%s, payload encryption %s\n",
        server.baseUrl().c_str(), zoai::refservice::ZoRefHttpApi::kKeyPath,
        config.http.encryption ? "on" : "off");
    // Tested before use, as there may be no upstream to report. The model is appended only when
    // one was named, as in ", model NAME"; otherwise both its parts are empty strings and the line
    // ends after the target.
    if (const auto upstream = server.upstream())
        std::fprintf(stderr, "zoai-refservice: chat turns go to %s%s%s\n",
            upstream->target().display().c_str(), config.upstream.model.empty() ? "" : ", model ",
            config.upstream.model.c_str());
    // The main thread stays here while the service runs, and coming back counts as a normal end.
    server.wait();
    return 0;
}
