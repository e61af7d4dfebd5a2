// HTTPS peers are verified: a server whose certificate no trusted authority signed is refused before
// any request reaches it. The server here is real TLS on loopback with a certificate made for the test.
#include "net/http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <unistd.h>

#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include "tests/support/loopback.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

namespace korvana::net {
namespace {

// One deleter for all the OpenSSL types used here: unique_ptr calls it with its own pointer type
// and overload resolution picks the matching free function. A further type needs an overload here
// before Owned can hold it.
struct Free {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
    void operator()(SSL* p) const { SSL_free(p); }
};
template <typename T> using Owned = std::unique_ptr<T, Free>;

// As in the application: a client that drops the connection mid-handshake must not end the peer.
const bool sigpipe_ignored = [] {
    ::signal(SIGPIPE, SIG_IGN);
    // The value is of no interest; the variable exists so that its initializer runs. With SIGPIPE
    // ignored, writing to a closed connection returns an error instead of killing the test
    // process.
    return true;
}();

// A self-signed certificate for 127.0.0.1 and localhost, valid now.
std::pair<Owned<EVP_PKEY>, Owned<X509>> self_signed() {
    Owned<EVP_PKEY> key{EVP_EC_gen("P-256")};
    Owned<X509> cert{X509_new()};
    // Version numbers count from zero, so 2 means X.509 v3, the version that allows the extensions
    // added below.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    // One hour back and one hour ahead, so the validity dates cannot be what makes the client
    // refuse it.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_set_pubkey(cert.get(), key.get());
    // Points into the certificate, which keeps ownership: it is edited in place and must not be
    // freed.
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    // The issuer equals the subject, and the signature below is made with the certificate's own
    // key, so no outside authority vouches for it.
    X509_set_issuer_name(cert.get(), name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    // Both the address and the name are listed, so a request to either one matches the certificate
    // and the missing trust is the only ground left for refusing it.
    if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost")) {
        // X509_add_ext stores a copy, so the extension made here still has to be freed.
        X509_add_ext(cert.get(), ext, -1);
        X509_EXTENSION_free(ext);
    }
    // Signing comes last because the signature covers all the fields set above; a change after it
    // would make the signature invalid.
    X509_sign(cert.get(), key.get(), EVP_sha256());
    return {std::move(key), std::move(cert)};
}

// Serves TLS connections on loopback until destroyed; answers any request that arrives with 200.
class TlsPeer {
public:
    TlsPeer() : TlsPeer(self_signed()) {}
    // The context takes its own references to the certificate and key, so the pair passed in can
    // go away when the constructor ends.
    explicit TlsPeer(std::pair<Owned<EVP_PKEY>, Owned<X509>> identity) {
        auto& [key, cert] = identity;
        ctx_.reset(SSL_CTX_new(TLS_server_method()));
        SSL_CTX_use_certificate(ctx_.get(), cert.get());
        SSL_CTX_use_PrivateKey(ctx_.get(), key.get());
        const auto listener = testing::listen_on();
        EXPECT_TRUE(listener.ok);
        listener_ = listener.fd;
        port_ = listener.port;
        thread_ = std::thread([this] {
            // Connections are served one after another, and a failed handshake only closes its own
            // connection before the loop accepts the next. The loop ends when accept fails, which
            // the destructor brings about by shutting the listener down.
            for (;;) {
                const int fd = ::accept(listener_, nullptr, nullptr);
                if (fd < 0) return;
                // The counters follow the stages of a connection: accepted, handshake finished,
                // request data received. A client that rejects the certificate raises the first
                // but must leave the last alone, which is what the tests check.
                ++connections_;
                Owned<SSL> ssl{SSL_new(ctx_.get())};
                SSL_set_fd(ssl.get(), fd);
                if (SSL_accept(ssl.get()) == 1) {
                    ++handshakes_;
                    char buf[4096];
                    if (SSL_read(ssl.get(), buf, sizeof buf) > 0) {
                        // Counted before the answer is written, so a client that has read the
                        // answer finds its request already in the count.
                        ++requests_;
                        const std::string_view ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
                        SSL_write(ssl.get(), ok.data(), static_cast<int>(ok.size()));
                    }
                    SSL_shutdown(ssl.get());
                }
                ::close(fd);
            }
        });
    }
    ~TlsPeer() {
        ::shutdown(listener_, SHUT_RDWR);
        // Waits for the loop to end before the listener is closed and before the context and
        // counters it uses are destroyed.
        thread_.join();
        ::close(listener_);
    }
    int port() const { return port_; }
    int requests() const { return requests_; }
    int handshakes() const { return handshakes_; }
    int connections() const { return connections_; }

private:
    Owned<SSL_CTX> ctx_;
    int listener_ = -1;
    int port_ = 0;
    // Atomic because the server thread raises them while the test thread reads them.
    std::atomic<int> requests_{0}, handshakes_{0}, connections_{0};
    std::thread thread_;
};

// A client that checks nothing, to show the peer itself serves: what the product refuses is the
// certificate, not a broken server.
std::string unverified_get(int port) {
    // Returns the raw answer, or an empty string when the connection or the handshake fails, so a
    // caller can simply search the result for the status.
    Owned<SSL_CTX> ctx{SSL_CTX_new(TLS_client_method())};
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    std::string out;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        Owned<SSL> ssl{SSL_new(ctx.get())};
        SSL_set_fd(ssl.get(), fd);
        if (SSL_connect(ssl.get()) == 1) {
            const std::string_view get = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
            SSL_write(ssl.get(), get.data(), static_cast<int>(get.size()));
            char buf[4096];
            // SSL_read gives zero or less once the peer shuts the session down, and that ends the
            // loop; the peer closes after a single answer.
            int n;
            while ((n = SSL_read(ssl.get(), buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return out;
}

TEST(Https, APeerWithAnUntrustedCertificateIsRefusedBeforeAnyRequest) {
    TlsPeer peer;
    ASSERT_NE(unverified_get(peer.port()).find("200 OK"), std::string::npos) << "the test peer does not serve";
    // This one request is the baseline: the count must still be 1 after all the refused calls
    // below.
    ASSERT_EQ(peer.requests(), 1);

    for (const std::string host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        Request request;
        request.url = "https://" + host + ":" + std::to_string(peer.port()) + "/v1/x";
        request.headers = {{"Authorization", "Bearer secret-token"}};
        const auto response = fetch(request, 1024);
        ASSERT_FALSE(response) << "an unverified peer was accepted";
        EXPECT_EQ(response.error().code, ErrorCode::unavailable);
        // The text must name the certificate, so that a refused connection or a time-out does not
        // pass for a verification failure.
        EXPECT_NE(response.error().message.find("certificate"), std::string::npos) << response.error().message;
    }
    EXPECT_EQ(peer.requests(), 1) << "a request (and its token) reached the unverified peer";

    // Pinning a name to the peer's address takes nothing off the verification.
    for (const std::string host : {"localhost", "svc.invalid"}) {
        SCOPED_TRACE(host);
        Request request;
        request.url = "https://" + host + ":" + std::to_string(peer.port()) + "/v1/x";
        // The pin lets even svc.invalid, which has no address of its own, reach the peer, so
        // verification is really put to the test there.
        request.pinned_addresses = {"127.0.0.1"};
        request.headers = {{"Authorization", "Bearer secret-token"}};
        const auto response = fetch(request, 1024);
        ASSERT_FALSE(response) << "an unverified peer was accepted";
        EXPECT_NE(response.error().message.find("certificate"), std::string::npos) << response.error().message;
    }
    // One connection from unverified_get, two from the first loop and two from the pinned loop
    // make 5. A case added to either loop changes this number.
    EXPECT_EQ(peer.connections(), 5) << "a pinned request did not reach the pinned peer";
    EXPECT_EQ(peer.requests(), 1) << "a request (and its token) reached the unverified peer";
}

// An authority made for the test, and a certificate it issued for `names` (a subjectAltName list).
struct TestAuthority {
    Owned<EVP_PKEY> key{EVP_EC_gen("P-256")};
    Owned<X509> cert{X509_new()};

    TestAuthority() {
        // The certificate is passed as its own issuer. This works because fill sets the subject
        // name before it copies the issuer's name from it.
        fill(cert.get(), key.get(), "Test Authority", cert.get(), "CA:TRUE", nullptr);
        X509_sign(cert.get(), key.get(), EVP_sha256());
    }
    std::pair<Owned<EVP_PKEY>, Owned<X509>> issue(const char* names) const {
        Owned<EVP_PKEY> leaf_key{EVP_EC_gen("P-256")};
        Owned<X509> leaf{X509_new()};
        fill(leaf.get(), leaf_key.get(), "leaf", cert.get(), "CA:FALSE", names);
        // Signed with the authority's key, not the leaf's own; this is what lets a client that
        // trusts the authority accept the leaf.
        X509_sign(leaf.get(), key.get(), EVP_sha256());
        return {std::move(leaf_key), std::move(leaf)};
    }
    // The authority as a PEM file for the client to trust.
    std::string write_pem(const std::string& path) const {
        if (FILE* f = std::fopen(path.c_str(), "w")) {
            // Only the certificate is written; the private key stays in memory.
            PEM_write_X509(f, cert.get());
            std::fclose(f);
        }
        return path;
    }

private:
    static void fill(X509* c, EVP_PKEY* k, const char* cn, X509* issuer, const char* constraints, const char* names) {
        // Shared by all certificates of the process and raised before use, so the first gets 11
        // and the next 12. An issuer must not give two certificates the same serial number.
        static int serial = 10;
        X509_set_version(c, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(c), ++serial);
        X509_gmtime_adj(X509_getm_notBefore(c), -3600);
        X509_gmtime_adj(X509_getm_notAfter(c), 3600);
        X509_set_pubkey(c, k);
        X509_NAME_add_entry_by_txt(X509_get_subject_name(c), "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
        // Must follow the subject entry above, since for the authority itself issuer and c are the
        // same object and the name would still be empty.
        X509_set_issuer_name(c, X509_get_subject_name(issuer));
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, issuer, c, nullptr, nullptr, 0);
        auto add = [&](int nid, const char* value) {
            if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value)) {
                X509_add_ext(c, ext, -1);
                X509_EXTENSION_free(ext);
            }
        };
        add(NID_basic_constraints, constraints);
        // The authority passes null and gets no names, as it only signs and never serves.
        if (names != nullptr) add(NID_subject_alt_name, names);
    }
};

TEST(Https, ACertificateFromATrustedAuthorityForAnotherNameIsRefused) {
    TestAuthority authority;
    // A writable array and not a pointer to a literal, because mkdtemp replaces the six X
    // characters in place.
    char dir_template[] = "/tmp/korvana-https-XXXXXX";
    ASSERT_NE(::mkdtemp(dir_template), nullptr);
    const std::string ca_file = authority.write_pem(std::string(dir_template) + "/ca.pem");
    TlsPeer peer(authority.issue("DNS:other.test"));
    const std::string port = std::to_string(peer.port());

    // Apart from the host and the pin, all calls are alike, so a different result can only come
    // from these two.
    auto get = [&](const std::string& host, bool pinned) {
        Request request;
        request.url = "https://" + host + ":" + port + "/v1/x";
        request.headers = {{"Authorization", "Bearer secret-token"}};
        request.trusted_authorities_file = ca_file;
        if (pinned) request.pinned_addresses = {"127.0.0.1"};
        return fetch(request, 1024);
    };
    // The authority is trusted: the name the certificate was issued for verifies.
    const auto right_name = get("other.test", true);
    ASSERT_TRUE(right_name) << right_name.error().message;
    EXPECT_EQ(right_name->body, "ok");
    ASSERT_EQ(peer.requests(), 1);

    // Any other name is refused after the handshake's certificate check, before the request goes out.
    for (const auto& [host, pinned] : {std::pair{"localhost", false}, std::pair{"localhost", true},
                                       std::pair{"svc.test", true}, std::pair{"127.0.0.1", false}}) {
        SCOPED_TRACE(host);
        const auto response = get(host, pinned);
        ASSERT_FALSE(response) << "a certificate for another name was accepted";
        EXPECT_EQ(response.error().code, ErrorCode::unavailable);
        // Looks for "match" rather than "certificate": the refusal must be about the name, and not
        // about an authority that is not trusted.
        EXPECT_NE(response.error().message.find("match"), std::string::npos) << response.error().message;
    }
    EXPECT_EQ(peer.requests(), 1) << "a request (and its token) reached a peer certified for another name";
    // The file goes first, since rmdir removes only an empty directory.
    std::remove(ca_file.c_str());
    ::rmdir(dir_template);
}

}  // namespace
}  // namespace korvana::net
