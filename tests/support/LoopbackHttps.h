// The scripted loopback server (LoopbackHttp.h) over TLS: each connection is accepted with
// OpenSSL using a certificate, its key and the chain sent along, so a test sees every request a
// client makes over https (method, headers, body) and answers as it likes.
#pragma once

#include "tests/support/LoopbackHttp.h"

#include <memory>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>

class LoopbackHttpsServer {
public:
    // ready() is false when the certificate, key or chain cannot be used.
    LoopbackHttpsServer(const std::string& cert, const std::string& key, const std::string& chain,
                        LoopbackHttpServer::Handler handler)
        : m_ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free)
    {
        SSL_CTX* ctx = m_ctx.get();
        m_ready = ctx != nullptr &&
                  SSL_CTX_use_certificate_file(ctx, cert.c_str(), SSL_FILETYPE_PEM) == 1 &&
                  SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) == 1 &&
                  (chain.empty() || AddChain(ctx, chain));
        if (!m_ready) return;
        m_server = std::make_unique<LoopbackHttpServer>(std::move(handler), Transport(ctx));
    }

    bool Ready() const { return m_ready && m_server && m_server->Port() != 0; }
    unsigned short Port() const { return m_server ? m_server->Port() : 0; }
    std::string Url(const std::string& path = "/") const
    {
        return "https://127.0.0.1:" + std::to_string(Port()) + path;
    }
    std::vector<LoopbackRequest> Requests()
    {
        return m_server ? m_server->Requests() : std::vector<LoopbackRequest>{};
    }

private:
    static bool AddChain(SSL_CTX* ctx, const std::string& chain)
    {
        BIO* in = BIO_new_file(chain.c_str(), "r");
        if (in == nullptr) return false;
        bool any = false;
        while (X509* cert = PEM_read_bio_X509(in, nullptr, nullptr, nullptr)) {
            // The context owns what it is given.
            if (SSL_CTX_add_extra_chain_cert(ctx, cert) != 1) {
                X509_free(cert);
                break;
            }
            any = true;
        }
        ERR_clear_error();
        BIO_free(in);
        return any;
    }

    static LoopbackTransport Transport(SSL_CTX* ctx)
    {
        LoopbackTransport t;
        t.open = [ctx](int fd) -> void* {
            // A client that never finishes the handshake does not hold the server for ever.
            timeval limit{5, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            SSL* ssl = SSL_new(ctx);
            if (ssl == nullptr) return nullptr;
            if (SSL_set_fd(ssl, fd) != 1 || SSL_accept(ssl) != 1) {
                ERR_clear_error();
                SSL_free(ssl);
                return nullptr;
            }
            return ssl;
        };
        t.receive = [](void* conn, int fd, char* buf, size_t size) -> long {
            SSL* ssl = static_cast<SSL*>(conn);
            pollfd p{fd, POLLIN, 0};
            if (SSL_pending(ssl) == 0 && poll(&p, 1, 50) != 1) return LoopbackTransport::kSilence;
            const int n = SSL_read(ssl, buf, static_cast<int>(std::min<size_t>(size, 1 << 20)));
            if (n > 0) return n;
            const int error = SSL_get_error(ssl, n);
            ERR_clear_error();
            // A record that brought no data yet (a ticket, a partial record).
            if (error == SSL_ERROR_WANT_READ) return LoopbackTransport::kSilence;
            return error == SSL_ERROR_ZERO_RETURN ? 0 : -1;
        };
        t.send = [](void* conn, int, const char* data, size_t size) -> long {
            const int n = SSL_write(static_cast<SSL*>(conn), data,
                                    static_cast<int>(std::min<size_t>(size, 1 << 20)));
            if (n <= 0) ERR_clear_error();
            return n;
        };
        t.close = [](void* conn) {
            SSL* ssl = static_cast<SSL*>(conn);
            SSL_shutdown(ssl);
            ERR_clear_error();
            SSL_free(ssl);
        };
        return t;
    }

    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> m_ctx;
    bool m_ready = false;
    std::unique_ptr<LoopbackHttpServer> m_server;
};
