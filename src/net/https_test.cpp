// HTTPS peers are verified: a server whose certificate no trusted authority signed is refused before
// any request reaches it. The server here is real TLS on loopback with a certificate made for the test.
#include "net/http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include "tests/support/loopback.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>

namespace korvana::net {
namespace {

struct Free {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
    void operator()(SSL* p) const { SSL_free(p); }
};
template <typename T> using Owned = std::unique_ptr<T, Free>;

// A self-signed certificate for 127.0.0.1 and localhost, valid now.
std::pair<Owned<EVP_PKEY>, Owned<X509>> self_signed() {
    Owned<EVP_PKEY> key{EVP_EC_gen("P-256")};
    Owned<X509> cert{X509_new()};
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost")) {
        X509_add_ext(cert.get(), ext, -1);
        X509_EXTENSION_free(ext);
    }
    X509_sign(cert.get(), key.get(), EVP_sha256());
    return {std::move(key), std::move(cert)};
}

// Serves TLS connections on loopback until destroyed; answers any request that arrives with 200.
class TlsPeer {
public:
    TlsPeer() {
        auto [key, cert] = self_signed();
        ctx_.reset(SSL_CTX_new(TLS_server_method()));
        SSL_CTX_use_certificate(ctx_.get(), cert.get());
        SSL_CTX_use_PrivateKey(ctx_.get(), key.get());
        const auto listener = testing::listen_on();
        EXPECT_TRUE(listener.ok);
        listener_ = listener.fd;
        port_ = listener.port;
        thread_ = std::thread([this] {
            for (;;) {
                const int fd = ::accept(listener_, nullptr, nullptr);
                if (fd < 0) return;
                ++connections_;
                Owned<SSL> ssl{SSL_new(ctx_.get())};
                SSL_set_fd(ssl.get(), fd);
                if (SSL_accept(ssl.get()) == 1) {
                    ++handshakes_;
                    char buf[4096];
                    if (SSL_read(ssl.get(), buf, sizeof buf) > 0) {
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
    std::atomic<int> requests_{0}, handshakes_{0}, connections_{0};
    std::thread thread_;
};

// A client that checks nothing, to show the peer itself serves: what the product refuses is the
// certificate, not a broken server.
std::string unverified_get(int port) {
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
    ASSERT_EQ(peer.requests(), 1);

    for (const std::string host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        Request request;
        request.url = "https://" + host + ":" + std::to_string(peer.port()) + "/v1/x";
        request.headers = {{"Authorization", "Bearer secret-token"}};
        const auto response = fetch(request, 1024);
        ASSERT_FALSE(response) << "an unverified peer was accepted";
        EXPECT_EQ(response.error().code, ErrorCode::unavailable);
        EXPECT_NE(response.error().message.find("certificate"), std::string::npos) << response.error().message;
    }
    EXPECT_EQ(peer.requests(), 1) << "a request (and its token) reached the unverified peer";

    // Pinning a name to the peer's address takes nothing off the verification.
    for (const std::string host : {"localhost", "svc.invalid"}) {
        SCOPED_TRACE(host);
        Request request;
        request.url = "https://" + host + ":" + std::to_string(peer.port()) + "/v1/x";
        request.pinned_addresses = {"127.0.0.1"};
        request.headers = {{"Authorization", "Bearer secret-token"}};
        const auto response = fetch(request, 1024);
        ASSERT_FALSE(response) << "an unverified peer was accepted";
        EXPECT_NE(response.error().message.find("certificate"), std::string::npos) << response.error().message;
    }
    EXPECT_EQ(peer.connections(), 5) << "a pinned request did not reach the pinned peer";
    EXPECT_EQ(peer.requests(), 1) << "a request (and its token) reached the unverified peer";
}

}  // namespace
}  // namespace korvana::net
