// A time-stamp authority on 127.0.0.1 for the time-stamp client: it answers a POSTed query by
// running `openssl ts -reply` with the test authority made by make-tsa.sh, or misbehaves as
// the test asks.
#pragma once

#include "tests/support/CommandRun.h"
#include "tests/support/LoopbackHttp.h"
#include "tests/support/TempDir.h"

#include <fstream>
#include <iterator>

class LoopbackTsa {
public:
    enum class Mode {
        Grant,
        NotFound,        // 404
        ServerError,     // 500
        Reject,          // a configuration without the query's digest: PKIStatus rejection
        GrantedWithMods, // a granted answer with status 1
        OtherImprint,    // a token over another digest
        OtherNonce,      // a token for another nonce
        BadSignature,    // a token whose signature value was altered
        Cut,             // half the answer, then the connection drops
        Noise,           // 2 MiB of noise
        Silent,          // takes the query and never answers
        Chain,           // a token with three certificates: the authority's, an intermediate's
                         // and the CA's (4096-bit keys)
    };

    explicit LoopbackTsa(std::string folder)
        : m_folder(std::move(folder)),
          m_server([this](const LoopbackRequest& r) { return Answer(r); })
    {
        std::ofstream(m_dir.Path() + "/serial") << "01\n";
    }

    void SetMode(Mode mode) { m_mode = mode; }
    std::string Url() const { return m_server.Url("/tsa"); }
    std::string Folder() const { return m_folder; }

private:
    HttpReply Answer(const LoopbackRequest& request)
    {
        HttpReply reply;
        reply.headers.push_back("Content-Type: application/timestamp-reply");
        switch (m_mode) {
        case Mode::NotFound: reply.status = 404; return reply;
        case Mode::ServerError: reply.status = 500; return reply;
        case Mode::Silent: reply.hang = true; return reply;
        case Mode::Noise: reply.body.assign(2 * 1024 * 1024, '\x5a'); return reply;
        default: break;
        }
        std::string query = request.body;
        // Short-form lengths: SEQUENCE { INTEGER 1, imprint SEQUENCE {...}, nonce, certReq }.
        if (m_mode == Mode::OtherImprint && query.size() > 7)
            query[6 + static_cast<unsigned char>(query[6])] ^= 1;
        if (m_mode == Mode::OtherNonce && query.size() > 4) query[query.size() - 4] ^= 1;
        const std::string in = m_dir.Path() + "/query.der";
        const std::string out = m_dir.Path() + "/reply.der";
        std::ofstream(in, std::ios::binary) << query;
        std::remove(out.c_str());
        RunCommandLine("TSA_SERIAL='" + m_dir.Path() + "/serial' openssl ts -reply -config '" +
                       m_folder + "/tsa.cnf'" + Section() + " -queryfile '" + in + "' -out '" +
                       out + "' 2>/dev/null");
        std::ifstream answer(out, std::ios::binary);
        reply.body.assign(std::istreambuf_iterator<char>(answer), {});
        // 30 82 LL LL, then the status: 30 03 02 01 00.
        if (m_mode == Mode::GrantedWithMods && reply.body.size() > 8) reply.body[8] = 1;
        if (m_mode == Mode::Cut) reply.cutAfter = 200;
        // The signer's signature value closes the answer.
        if (m_mode == Mode::BadSignature && reply.body.size() > 8)
            reply.body[reply.body.size() - 5] ^= 1;
        return reply;
    }

    std::string Section() const
    {
        if (m_mode == Mode::Reject) return " -section strict";
        return m_mode == Mode::Chain ? " -section chained" : "";
    }

    std::string m_folder;
    TempDir m_dir;
    Mode m_mode = Mode::Grant;
    LoopbackHttpServer m_server;
};
